#!/usr/bin/env bash
# Extraction against osmium-tool on one file, alternating the commands in one
# run, on all cores; prints wall time and peak memory of each run, the ratios
# of the medians, and the median of the ratios within each round (steadier on
# a machine whose load changes while the rounds run).
#   bench/rail_extract.sh BUILD_DIR [FILE] [ROUNDS]
#   e.g. bench/rail_extract.sh build/release /tmp/big.osm.pbf 3
# Make the big input first (about 1.2 GB):
#   ../shared/bench/make-big-pbf.sh ../shared/data/baltimore.osm.pbf /tmp/big.osm.pbf 11
# and, for the same data in blocks of nodes and then ways (older writers):
#   build/release/pbf_mix /tmp/big.osm.pbf /tmp/bigmix.osm.pbf
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [FILE] [ROUNDS]}
file=${2:-/tmp/big.osm.pbf}
rounds=${3:-3}
relay=$build/rail_extract
[[ -x $relay ]] || { echo "missing $relay (cmake --build $build --target rail_extract)" >&2; exit 1; }
command -v osmium >/dev/null || { echo "needs osmium-tool" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat "$file" > /dev/null  # into the page cache for every contender alike

measure() {  # name, command...: appends "seconds kbytes" to $tmp/name
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$tmp/t" "$@" > /dev/null 2>&1
  cat "$tmp/t" >> "$tmp/$name"
  printf '%-12s %6.2f s %8.0f MB\n' "$name" $(awk '{print $1, $2 / 1024}' "$tmp/t")
}

for ((i = 1; i <= rounds; i++)); do
  measure relay "$relay" "$file"
  measure tagsfilter osmium tags-filter -O -o "$tmp/rail.osm.pbf" "$file" \
    w/railway=rail,light_rail,subway,narrow_gauge,tram,funicular
  measure fileinfo osmium fileinfo -e "$file"
done

median() { sort -n -k"$2" "$tmp/$1" | awk -v c="$2" '{v[NR] = $c} END {print v[int((NR + 1) / 2)]}'; }
rt=$(median relay 1) rm_=$(median relay 2)
tt=$(median tagsfilter 1) tm=$(median tagsfilter 2)
ft=$(median fileinfo 1)
echo "medians: relay ${rt}s $((rm_ / 1024))MB, tags-filter ${tt}s $((tm / 1024))MB, fileinfo -e ${ft}s"
awk -v rt="$rt" -v tt="$tt" -v ft="$ft" -v rm="$rm_" -v tm="$tm" 'BEGIN {
  printf "ratios of the medians:\n"
  printf "  relay / tags-filter time:   %.2f  (target <= 0.50)\n", rt / tt
  printf "  relay / fileinfo -e time:   %.2f  (target <= 0.80)\n", rt / ft
  printf "  relay / tags-filter memory: %.2f  (target <= 2.50)\n", rm / tm
}'
# Per round: relay time over each contender's time in the same round.
ratio() { paste "$tmp/relay" "$tmp/$1" | awk '{ printf "%.3f\n", $1 / $3 }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "medians of the ratios within each round ($rounds rounds):"
echo "  relay / tags-filter time:   $(ratio tagsfilter)"
echo "  relay / fileinfo -e time:   $(ratio fileinfo)"
