#!/usr/bin/env bash
# Installs what is missing, builds the relay and starts it. Arguments are
# passed to the relay, e.g.  tools/run.sh -ip=192.168.2.3 -no-open
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh build
cmake --preset release >/dev/null
cmake --build build/release --target Orvek_TSC_Trassenblick
exec build/release/Orvek_TSC_Trassenblick "$@"
