#!/usr/bin/env bash
# Builds the PBF fuzz target (CMake with RELAY_FUZZ: clang-14's libFuzzer) and
# runs it.
#   fuzz/pbf_fuzz.sh [SECONDS]     (default 600; from anywhere)
# Seeds: the kept inputs in fuzz/corpus/pbf/ plus, when the real extracts are
# at hand (../shared/data, via osmium-tool), small cuts of them in zlib and raw
# form. A failing input is kept in fuzz/corpus/pbf/, where the tests replay it
# (fuzz_replay_pbf).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
secs=${1:-600}
kept=$root/fuzz/corpus/pbf
cmake -S "$root" -B "$out" -G Ninja -DRELAY_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$out" --target pbf_fuzz
mkdir -p "$out/corpus-pbf"
data=${RELAY_DATA_DIR:-$root/../shared/data}
if [[ -f $data/Helsinki.osm.pbf ]] && command -v osmium >/dev/null; then
  osmium extract -O -b 24.940,60.168,24.942,60.169 "$data/Helsinki.osm.pbf" -o "$out/corpus-pbf/seed-zlib.osm.pbf"
  osmium cat -O "$out/corpus-pbf/seed-zlib.osm.pbf" -o "$out/corpus-pbf/seed-raw.osm.pbf" -f pbf,pbf_compression=none
  osmium extract -O -b -76.61,39.28,-76.605,39.285 "$data/baltimore-sorted-zlib.osm.pbf" -o "$out/corpus-pbf/seed-b.osm.pbf"
fi
"$out/fuzz/pbf_fuzz" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$kept/crash-" "$out/corpus-pbf" "$kept"
