#!/usr/bin/env bash
# Builds the PBF fuzz target with clang-14's libFuzzer and runs it.
#   fuzz/pbf_fuzz.sh [SECONDS]     (default 600; from anywhere)
# Seeds: small cuts of the real extracts (../shared/data, when present, via
# osmium-tool) in zlib and raw form, plus the regression cases. A crashing
# input is kept under tests/rail/regress/ to be replayed by the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz-pbf
secs=${1:-600}
mkdir -p "$out/corpus" "$root/tests/rail/regress"
clang++-14 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/fuzz/compat" -I"$root/src" \
  "$root/fuzz/pbf_fuzz.cpp" "$root/src/rail/pbf_file.cpp" "$root/src/rail/pbf_block.cpp" "$root/src/rail/tags.cpp" \
  "$root/src/console/format.cpp" "$root/src/console/log.cpp" "$root/src/console/clock.cpp" \
  "$root/src/platform/platform_posix.cpp" -lz -lpthread -o "$out/pbf_fuzz"
data=${RELAY_DATA_DIR:-$root/../shared/data}
if [[ -f $data/Helsinki.osm.pbf ]] && command -v osmium >/dev/null; then
  osmium extract -O -b 24.940,60.168,24.942,60.169 "$data/Helsinki.osm.pbf" -o "$out/corpus/seed-zlib.osm.pbf"
  osmium cat -O "$out/corpus/seed-zlib.osm.pbf" -o "$out/corpus/seed-raw.osm.pbf" -f pbf,pbf_compression=none
  osmium extract -O -b -76.61,39.28,-76.605,39.285 "$data/baltimore-sorted-zlib.osm.pbf" -o "$out/corpus/seed-b.osm.pbf"
fi
"$out/pbf_fuzz" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$root/tests/rail/regress/pbf-" "$out/corpus" "$root/tests/rail/regress"
