#!/usr/bin/env bash
# Builds the rail file fuzz target (CMake with RELAY_FUZZ: clang-14's
# libFuzzer) and runs it.
#   fuzz/railfile_fuzz.sh [SECONDS]     (default 600; from anywhere)
# Seeds: rail files written by the relay's own writer (a small network, an
# empty one, one without ways) and the kept inputs in fuzz/corpus/railfile/. A
# failing input is kept there, where the tests replay it (fuzz_replay_railfile).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/fuzz
secs=${1:-600}
kept=$root/fuzz/corpus/railfile
cmake -S "$root" -B "$out" -G Ninja -DRELAY_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$out" --target railfile_fuzz railfile_seeds
mkdir -p "$out/corpus-railfile"
"$out/fuzz/railfile_seeds" "$out/corpus-railfile"
"$out/fuzz/railfile_fuzz" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$kept/crash-" "$out/corpus-railfile" "$kept"
