#!/usr/bin/env bash
# Makes the matcher benchmark's drives with drivegen, from fixed seeds, so
# every run measures the same drives.
#
#   bench/make_drives.sh [OUT=build/drives] [DATA=../shared/data]
#
# OUT/cat/<category>: one folder per kind of place that is hard for the
# matcher, 8 drives each; offsets 0–1000 m in any direction, drift 2.5 m/km,
# noise σ 1 to 3 m (from the seed):
#   b-main     baltimore, main line with its parallel tracks and crossovers, 5–8 km
#   b-yard     baltimore, starts among 5 or more tracks within 30 m (yards,
#              station throats: parallel tracks and switches), 5 km
#   h-tram     Helsinki trams, 3 km
#   h-station  Helsinki rail, starts among 6 or more tracks within 30 m (the
#              main station's tracks and throat, the yards), 3 km
#   straight   baltimore, 2 km or more of straight track (direction within
#              10°) before the first curve, 5 km; the extract's longest such
#              run is 6.4 km, so every drive has its 2 km
#   stops      baltimore main line, stops every 1 km on average and two
#              turn-backs (stand, drive back 100–600 m on the same track, then
#              forward again or on the other way), 5 km
#   offmap     baltimore main line after 1 to 3 km driven where OSM has no
#              track (a line missing from the data), 5 km of track
# OUT/set: the earlier set of 31 drives, unchanged (offsets 0–500 m): 23 on
#   baltimore (main line, yards, any track, the subway), 8 on Helsinki (trams,
#   rail); bench/matcher_speed.js and matcher_browser.js run on it.
#
# Needs build/release/tools/drivegen/drivegen (cmake --build build/release
# --target drivegen). Then: node bench/match_eval.js OUT/cat (figures per
# category), or one category's folder.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/drives}
data=${2:-../shared/data}
gen=build/release/tools/drivegen/drivegen
[[ -x $gen ]] || { echo "$gen missing: cmake --build build/release --target drivegen" >&2; exit 1; }
rm -rf "$out/set" "$out/offmap" "$out/cat"
mkdir -p "$out/set"

# drive FOLDER NAME PBF SEED KM MAXOFFSET [drivegen options...]; σ from the
# seed: 1, 1.5, … 3 m.
drive() {
  local folder=$1 name=$2 pbf=$3 seed=$4 km=$5 off=$6
  shift 6
  local sigma
  sigma=$(awk -v s="$seed" 'BEGIN { printf "%.1f", 1 + (s * 7 % 5) / 2 }')
  mkdir -p "$out/$folder"
  "$gen" --pbf="$data/$pbf" --out="$out/$folder/$name.jsonl" --seed="$seed" --length="$km" \
    --offset=0-"$off" --noise="$sigma" "$@" 2>&1 | tail -n 1 | sed 's/^[0-9:]* //'
}

# The categories.
for s in 1 2 3 4 5 6 7 8; do
  drive cat/b-main "b-main-$s" baltimore.osm.pbf "$s" $((5 + s % 4)) 1000 --kinds=rail --start=main
done
for s in 11 12 13 14 15 16 17 18; do
  drive cat/b-yard "b-yard-$s" baltimore.osm.pbf "$s" 5 1000 --kinds=rail --start=dense:5
done
for s in 31 32 33 34 35 36 37 38; do
  drive cat/h-tram "h-tram-$s" Helsinki.osm.pbf "$s" 3 1000 --kinds=tram
done
for s in 41 42 43 44 45 46 47 48; do
  drive cat/h-station "h-station-$s" Helsinki.osm.pbf "$s" 3 1000 --kinds=rail --start=dense:6
done
for s in 51 52 53 54 55 56 57 58; do
  drive cat/straight "straight-$s" baltimore.osm.pbf "$s" 5 1000 --kinds=rail --start=straight:2000
done
for s in 61 62 63 64 65 66 67 68; do
  drive cat/stops "stops-$s" baltimore.osm.pbf "$s" 5 1000 --kinds=rail --start=main --stops=1 --turn-backs=2
done
for s in 71 72 73 74 75 76 77 78; do
  drive cat/offmap "offmap-$s" baltimore.osm.pbf "$s" 5 1000 --kinds=rail --start=main \
    --lead-in=$((1000 + (s - 71) / 3 * 1000))
done

# The earlier set.
for s in 1 2 3 4 5 6 7 8 9 10; do
  drive set "b-main-$(printf %02d "$s")" baltimore.osm.pbf "$s" $((5 + s % 4)) 500 --kinds=rail --start=main
done
for s in 11 12 13 14 15 16 17 18; do
  drive set "b-yard-$s" baltimore.osm.pbf "$s" 5 500 --kinds=rail --start=yard
done
for s in 19 20 21 22; do
  drive set "b-any-$s" baltimore.osm.pbf "$s" 6 500
done
drive set b-subway-23 baltimore.osm.pbf 23 5 500 --kinds=subway
for s in 31 32 33 34 35 36; do
  drive set "h-tram-$s" Helsinki.osm.pbf "$s" 3 500 --kinds=tram
done
for s in 37 38; do
  drive set "h-rail-$s" Helsinki.osm.pbf "$s" 3 500 --kinds=rail
done

# What was made: per folder the drives, km on track and off it, stops and
# changes of direction, from the drives' header lines.
echo
printf '%-18s %6s %8s %8s %6s %10s %10s\n' folder drives 'km' 'lead-in' stops reversals turn-backs
for dir in "$out"/cat/* "$out/set"; do
  awk -v name="${dir#"$out"/}" 'FNR == 1 && /^# drivegen / {
      n++
      match($0, /"lengthKm":[0-9.]+/); km += substr($0, RSTART + 11, RLENGTH - 11)
      match($0, /"leadIn":[0-9.]+/); lead += substr($0, RSTART + 9, RLENGTH - 9) / 1000
      match($0, /"stops":[0-9]+/); st += substr($0, RSTART + 8, RLENGTH - 8)
      match($0, /"reversals":[0-9]+/); rev += substr($0, RSTART + 12, RLENGTH - 12)
      match($0, /"turnBacks":[0-9]+/); tb += substr($0, RSTART + 12, RLENGTH - 12)
    }
    END { printf "%-18s %6d %8.1f %8.1f %6d %10d %10d\n", name, n, km, lead, st, rev, tb }' "$dir"/*.jsonl
done
echo "drives in $out/cat/<category> and $out/set"
