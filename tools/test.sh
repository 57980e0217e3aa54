#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# tests (ctest) in the release build and again under AddressSanitizer and
# UBSan and under ThreadSanitizer, every fuzz target for a minute, the
# Windows .exe under Wine and the release archive made of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
jobs=$(nproc)

# Every C++ file is as clang-format writes it (.clang-format).
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
  echo "Formatierung weicht ab: clang-format -i auf die genannten Dateien anwenden"
  exit 1
fi

cmake --preset release >/dev/null
cmake --build build/release -j "$jobs"
cmake --preset asan >/dev/null
cmake --build build/asan -j "$jobs"
# ThreadSanitizer; asio's fenced blocks are left out there (TSan cannot see
# a fence; the scheduler's locks order the handlers all the same).
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs"
cmake --preset windows >/dev/null
cmake --build build/windows -j "$jobs" --target Orvek_TSC_Trassenblick

status=0
(cd build/release && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 300) || status=1
(cd build/asan && ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 300) || status=1
# Under TSan every test runs, the relay they start included; a report of a
# started relay goes to a file of its own, and any such file fails the run.
rm -rf build/tsan/reports && mkdir -p build/tsan/reports
(cd build/tsan && TSAN_OPTIONS="log_path=$PWD/reports/tsan second_deadlock_stack=1" \
  ctest --no-tests=error --output-on-failure -j "$jobs" --timeout 300) || status=1
if compgen -G "build/tsan/reports/tsan*" >/dev/null; then
  echo "ThreadSanitizer hat gemeldet:"
  cat build/tsan/reports/tsan*
  status=1
fi
FUZZ_PARALLEL=$jobs bash fuzz/run.sh all 60 || status=1
bash tests/windows/wine_test.sh build/windows/Orvek_TSC_Trassenblick.exe || status=1
bash tests/link/wine_session.sh build/windows/Orvek_TSC_Trassenblick.exe build/release/tools/tsc-sim/tsc-sim || status=1
# The release archive, built from the windows build above and tried under
# Wine from a fresh folder (about half a minute).
bash tests/windows/release_test.sh build/windows || status=1

# JavaScript: unit tests of the page scripts in Node, then the page in a real
# browser (Debian's chromium driven by playwright-core from package-lock.json).
if [[ -f package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# A folder without test files (moved, renamed) fails rather than passes.
nodeTests() {
  local dir=$1
  shift
  if ! compgen -G "$dir/*.test.js" >/dev/null; then
    echo "keine Testdateien in $dir"
    return 1
  fi
  node --test "$@" "$dir"/
}
nodeTests tests/js || status=1
nodeTests tests/browser --test-concurrency=2 || status=1

# Two minutes of the soak with faults (bench/soak.sh; its figures must meet
# their targets).
bash bench/soak.sh 120 || status=1
exit $status
