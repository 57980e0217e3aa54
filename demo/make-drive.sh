#!/usr/bin/env bash
# Makes the demo drive once: 4 km on the main line through Baltimore, the
# game's positions shifted 200 m against the real tracks (seed 8 gives 200 m to
# the south-west). The result, demo/baltimore-fahrt.jsonl, is kept in the
# repository; running this again gives the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build build/release --target drivegen
build/release/tools/drivegen/drivegen --pbf=demo/baltimore.osm.pbf --seed=8 --length=4 --offset=200-200 \
  --start=main --kinds=rail --out=demo/baltimore-fahrt.jsonl
