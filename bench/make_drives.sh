#!/usr/bin/env bash
# Makes the matcher benchmark's drive set with drivegen, from fixed seeds, so
# every run measures the same drives.
#
#   bench/make_drives.sh [OUT=build/drives] [DATA=../shared/data]
#
# OUT/set:    23 drives of 5 to 8 km on baltimore.osm.pbf (main line with its
#             parallel tracks and crossovers, yards and industrial spurs, the
#             subway in its tunnel) and 8 drives of 3 km on Helsinki.osm.pbf
#             (trams, and the station's parallel tracks); offsets 0–500 m in
#             any direction, drift 2.5 m/km, noise σ 1 to 3 m.
# OUT/offmap: 4 drives that start with 1 to 3 km driven where OSM has no
#             track (a line missing from the data) before reaching mapped
#             track.
#
# Needs build/release/tools/drivegen/drivegen (cmake --build build/release
# --target drivegen). Then: node bench/match_eval.js OUT/set
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/drives}
data=${2:-../shared/data}
gen=build/release/tools/drivegen/drivegen
[[ -x $gen ]] || { echo "$gen missing: cmake --build build/release --target drivegen" >&2; exit 1; }
rm -rf "$out/set" "$out/offmap"
mkdir -p "$out/set" "$out/offmap"

# drive FOLDER NAME PBF SEED KM [drivegen options...]; σ from the seed: 1, 1.5, … 3 m.
drive() {
  local folder=$1 name=$2 pbf=$3 seed=$4 km=$5
  shift 5
  local sigma
  sigma=$(awk -v s="$seed" 'BEGIN { printf "%.1f", 1 + (s * 7 % 5) / 2 }')
  "$gen" --pbf="$data/$pbf" --out="$out/$folder/$name.jsonl" --seed="$seed" --length="$km" \
    --offset=0-500 --noise="$sigma" "$@" | tail -n 1
}

for s in 1 2 3 4 5 6 7 8 9 10; do
  drive set "b-main-$(printf %02d "$s")" baltimore.osm.pbf "$s" $((5 + s % 4)) --kinds=rail --start=main
done
for s in 11 12 13 14 15 16 17 18; do
  drive set "b-yard-$s" baltimore.osm.pbf "$s" 5 --kinds=rail --start=yard
done
for s in 19 20 21 22; do
  drive set "b-any-$s" baltimore.osm.pbf "$s" 6
done
drive set b-subway-23 baltimore.osm.pbf 23 5 --kinds=subway
for s in 31 32 33 34 35 36; do
  drive set "h-tram-$s" Helsinki.osm.pbf "$s" 3 --kinds=tram
done
for s in 37 38; do
  drive set "h-rail-$s" Helsinki.osm.pbf "$s" 3 --kinds=rail
done

for s in 41 42 43; do
  drive offmap "b-leadin-$s" baltimore.osm.pbf "$s" 5 --kinds=rail --start=main --lead-in=1000
done
drive offmap b-leadin-44 baltimore.osm.pbf 44 5 --kinds=rail --start=main --lead-in=3000
echo "drives in $out/set and $out/offmap"
