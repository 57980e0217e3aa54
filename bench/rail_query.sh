#!/usr/bin/env bash
# "/rail" for one tile against "/state", both under wrk with 64 connections,
# alternating in one run against one relay process.
#
#   bench/rail_query.sh RELAY DATAFILE BBOX [seconds=10] [rounds=3]
#
# RELAY is the relay's binary, DATAFILE an .osm.pbf or .orvekrail file, BBOX
# the tile "west,south,east,north" (rail_query prints one of 0.02° × 0.03° in
# the middle of the data). Needs wrk and curl.
set -euo pipefail
if [[ $# -lt 3 ]]; then echo "usage: $0 RELAY DATAFILE BBOX [seconds] [rounds]" >&2; exit 2; fi
relay=$1 data=$2 bbox=$3 secs=${4:-10} rounds=${5:-3}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The data file is linked into a folder of our own, so the rail file the relay
# writes beside an .osm.pbf never lands beside the original.
tmp=$(mktemp -d)
ln -s "$(realpath "$data")" "$tmp/$(basename "$data")"
"$relay" -osm="$tmp/$(basename "$data")" -http-port="$port" -no-open >"$tmp/relay.log" 2>&1 </dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 1 600); do
  if curl -s "http://127.0.0.1:$port/rail/info" | grep -q '"available":true'; then break; fi
  sleep 0.5
done
curl -s "http://127.0.0.1:$port/rail/info"
size=$(curl -s "http://127.0.0.1:$port/rail?bbox=$bbox" | wc -c)
ways=$(curl -s "http://127.0.0.1:$port/rail?bbox=$bbox" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(len(j["w"]), "ways,", len(j["n"]), "nodes")')
echo "tile $bbox: $size bytes, $ways"
rps() { wrk -t4 -c64 -d"${secs}s" "$1" | awk '/Requests\/sec/ { print $2 }'; }
state_all=() rail_all=()
for r in $(seq 1 "$rounds"); do
  s=$(rps "http://127.0.0.1:$port/state")
  t=$(rps "http://127.0.0.1:$port/rail?bbox=$bbox")
  state_all+=("$s") rail_all+=("$t")
  echo "round $r: /state $s req/s, /rail $t req/s, ratio $(python3 -c "print(round($t/$s, 3))")"
done
python3 - "${state_all[@]}" -- "${rail_all[@]}" <<'PY'
import statistics, sys
a = sys.argv[1:]; i = a.index("--")
s = statistics.median(map(float, a[:i])); r = statistics.median(map(float, a[i+1:]))
print(f"median: /state {s:.0f} req/s, /rail {r:.0f} req/s, ratio /rail : /state = {r/s:.3f} (target >= 0.5)")
PY
