#!/usr/bin/env bash
# Builds a large, sorted, zlib-compressed .osm.pbf for extraction benchmarks:
# 2^DOUBLINGS renumbered copies of SRC (same geometry, distinct ids), the same
# file as ../shared/bench/make-big-pbf.sh makes, but each copy is renumbered by
# tools/pbf-shift (block by block, a few hundred MB at most) instead of
# `osmium renumber -s`, whose id map outgrows the memory on the last doublings.
# osmium sorts and renumbers SRC once, while it is small; `osmium merge`
# streams.
#   make_big_pbf.sh SRC OUT DOUBLINGS              e.g. ../shared/data/baltimore.osm.pbf /tmp/big13.osm.pbf 13
#   make_big_pbf.sh --continue FILE OUT DOUBLINGS  DOUBLINGS more of a file this script (or the shared one) made:
#                                                  /tmp/big.osm.pbf (11) /tmp/big13.osm.pbf 2
# PBF_SHIFT names the tool (default: build/release/tools/pbf-shift/pbf-shift).
# Needs osmium-tool. Writes its intermediate files beside OUT (about 4 x the
# size of OUT free there).
set -euo pipefail
cd "$(dirname "$0")/.."
cont=0
if [[ ${1:-} == --continue ]]; then cont=1; shift; fi
if [[ $# -ne 3 ]]; then echo "usage: $0 [--continue] SRC OUT DOUBLINGS" >&2; exit 2; fi
src=$1 out=$2 n=$3
shift_tool=${PBF_SHIFT:-build/release/tools/pbf-shift/pbf-shift}
command -v osmium >/dev/null || { echo "osmium-tool is missing: apt-get install -y osmium-tool" >&2; exit 1; }
[[ -x $shift_tool ]] || { echo "$shift_tool is missing: cmake --build build/release --target pbf-shift" >&2; exit 1; }
tmp=$(mktemp -d -p "$(dirname "$out")")
trap 'rm -rf "$tmp"' EXIT
if ((cont)); then
  cur=$src  # read in place; the first doubling writes the first file of our own
else
  osmium sort -O -o "$tmp/sorted.osm.pbf" "$src"
  osmium renumber -O -o "$tmp/cur.osm.pbf" "$tmp/sorted.osm.pbf"
  rm "$tmp/sorted.osm.pbf"
  cur=$tmp/cur.osm.pbf
fi
for ((i = 0; i < n; i++)); do
  # The copy numbered from one past the largest id on, as `osmium renumber -s`.
  "$shift_tool" "$cur" "$tmp/shift.osm.pbf"
  osmium merge -O -o "$tmp/next.osm.pbf" "$cur" "$tmp/shift.osm.pbf"
  rm "$tmp/shift.osm.pbf"
  mv "$tmp/next.osm.pbf" "$tmp/cur.osm.pbf"
  cur=$tmp/cur.osm.pbf
  echo "$((i + 1)) of $n: $(stat -c %s "$cur") bytes"
done
if [[ $cur == "$src" ]]; then cp "$src" "$out"; else mv "$cur" "$out"; fi
echo "$out: $(stat -c %s "$out") bytes"
