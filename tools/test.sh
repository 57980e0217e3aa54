#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# tests (ctest) in the release build and again under AddressSanitizer and
# UBSan, and the Windows .exe under Wine.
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
cmake --preset windows >/dev/null
cmake --build build/windows -j "$jobs" --target Orvek_TSC_Trassenblick

status=0
(cd build/release && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
bash tests/windows/wine_test.sh build/windows/Orvek_TSC_Trassenblick.exe || status=1
bash tests/link/wine_session.sh build/windows/Orvek_TSC_Trassenblick.exe build/release/tools/tsc-sim/tsc-sim || status=1

# JavaScript: unit tests of the page scripts in Node, then the page in a real
# browser (Debian's chromium driven by playwright-core from package-lock.json).
if [[ -f package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
if [[ -d tests/js ]]; then
  node --test tests/js/ || status=1
fi
if [[ -d tests/browser ]]; then
  node --test --test-concurrency=2 tests/browser/ || status=1
fi
exit $status
