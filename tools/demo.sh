#!/usr/bin/env bash
# Shows the map without the game: installs what is missing, builds the relay
# and tsc-sim, starts tsc-sim replaying a drive along real tracks in Baltimore
# (demo/baltimore-fahrt.jsonl, the game's positions 200 m off the tracks) and
# the relay against it with the OpenStreetMap extract demo/baltimore.osm.pbf,
# and opens the map in the browser (or prints its address where there is no
# desktop). Within a minute the route snaps onto the real line and "Gleis" and
# "Versatz" are filled in. Ctrl-C stops both.
#   tools/demo.sh [MAP-PORT]     map port, 8080 unless given
set -euo pipefail
cd "$(dirname "$0")/.."
http_port=${1:-8080}
sim_port=47899   # not TSConductor's 47811, so a real one beside it is left alone

bash tools/deps.sh build
cmake --preset release >/dev/null
cmake --build build/release --target Orvek_TSC_Trassenblick tsc-sim

sim_log=$(mktemp)
pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$sim_log"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

build/release/tools/tsc-sim/tsc-sim --host=127.0.0.1 --port="$sim_port" --drive=demo/baltimore-fahrt.jsonl --speedup=2 \
  >"$sim_log" 2>&1 &
pids+=($!)

open=()
[[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]] || open=(-no-open)
echo "Karte: http://localhost:$http_port/   (Strg+C beendet Relay und tsc-sim)"
build/release/Orvek_TSC_Trassenblick -ip=127.0.0.1 -port="$sim_port" -http-port="$http_port" -osm=demo/baltimore.osm.pbf \
  "${open[@]}" &
pids+=($!)
wait -n "${pids[@]}" || true
echo "tsc-sim oder das Relay hat sich beendet."
cat "$sim_log"
