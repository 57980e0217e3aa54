#!/usr/bin/env bash
# Builds the rail file fuzz target with clang-14's libFuzzer and runs it.
#   fuzz/railfile_fuzz.sh [SECONDS]     (default 600; from anywhere)
# Seeds: rail files written by the relay's own writer (a small network, an
# empty one, one without ways), plus the regression cases. A crashing input
# is kept under tests/rail/regress/ as a regression case.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz-railfile
secs=${1:-600}
mkdir -p "$out/corpus" "$root/tests/rail/regress"
srcs=("$root/src/rail/railfile.cpp" "$root/src/rail/rail_data.cpp" "$root/src/console/format.cpp" "$root/src/platform/platform_posix.cpp")
clang++-14 -std=c++2b -O1 -g -DRAILFILE_SEEDS -I"$root/fuzz/compat" -I"$root/src" \
  "$root/fuzz/railfile_fuzz.cpp" "${srcs[@]}" -o "$out/seeds"
"$out/seeds" "$out/corpus"
clang++-14 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/fuzz/compat" -I"$root/src" "$root/fuzz/railfile_fuzz.cpp" "${srcs[@]}" -o "$out/railfile_fuzz"
"$out/railfile_fuzz" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$root/tests/rail/regress/railfile-" "$out/corpus" "$root/tests/rail/regress"
