#!/usr/bin/env bash
# "/rail" for one tile against "/state", both under wrk with 64 connections,
# alternating in one run against one relay process.
#
#   bench/rail_query.sh RELAY DATAFILE BBOX [seconds=10] [rounds=3] [spread=0]
#
# RELAY is the relay's binary, DATAFILE an .osm.pbf or .orvekrail file, BBOX
# the tile "west,south,east,north" (rail_query prints one of 0.02° × 0.03° in
# the middle of the data). With spread N > 0 each round also measures "/rail"
# over N × N tiles of the same size, half a tile apart around BBOX, each wrk thread
# walking through all of them from its own starting tile, so with N × N well
# above the relay's 64 kept answers nearly every answer is built afresh.
# "/rail" refuses an answer over 16 MB with 413: a BBOX refused ends the
# script, and the spread keeps only the tiles that are answered (it says how
# many were refused); any answer not 2xx under wrk is counted beside its rate.
# Needs wrk and curl.
set -euo pipefail
if [[ $# -lt 3 ]]; then echo "usage: $0 RELAY DATAFILE BBOX [seconds] [rounds]" >&2; exit 2; fi
relay=$1 data=$2 bbox=$3 secs=${4:-10} rounds=${5:-3} spread=${6:-0}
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
status() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$1"; }
code=$(status "/rail?bbox=$bbox")
if [[ $code != 200 ]]; then
  echo "tile $bbox: answered $code$([[ $code == 413 ]] && echo " (over 16 MB)"), not measured; choose a smaller BBOX" >&2
  exit 1
fi
size=$(curl -s "http://127.0.0.1:$port/rail?bbox=$bbox" | wc -c)
ways=$(curl -s "http://127.0.0.1:$port/rail?bbox=$bbox" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(len(j["w"]), "ways,", len(j["n"]), "nodes")')
echo "tile $bbox: $size bytes, $ways"
# Requests per second, and how many answers were not 2xx (on stderr).
rps() {
  wrk -t4 -c64 -d"${secs}s" "$@" >"$tmp/wrk.out"
  local bad
  bad=$(awk '/Non-2xx or 3xx responses/ { print $5 }' "$tmp/wrk.out")
  [[ -n $bad ]] && echo "  ($bad answers not 2xx: ${*: -1})" >&2
  awk '/Requests\/sec/ { print $2 }' "$tmp/wrk.out"
}
if [[ $spread -gt 0 ]]; then
  # A wrk script whose connections each start at another tile and step on.
  python3 - "$bbox" "$spread" >"$tmp/tiles.lua" <<'PY'
import sys
w, s, e, n = map(float, sys.argv[1].split(",")); k = int(sys.argv[2])
dx, dy = (e - w) / 2, (n - s) / 2  # half a tile apart: other cells, near the middle
tiles = [f"/rail?bbox={w + (i - k // 2) * dx:.5f},{s + (j - k // 2) * dy:.5f},{e + (i - k // 2) * dx:.5f},{n + (j - k // 2) * dy:.5f}"
         for i in range(k) for j in range(k)]
print("\n".join(tiles))
PY
  # Only the tiles that are answered: one refused as over 16 MB is no answer built.
  answered=()
  while read -r t; do [[ $(status "$t") == 200 ]] && answered+=("$t"); done <"$tmp/tiles.lua"
  echo "spread: ${#answered[@]} of $((spread * spread)) tiles answered, $((spread * spread - ${#answered[@]})) refused"
  if [[ ${#answered[@]} -eq 0 ]]; then echo "no tile of the spread is answered; choose a smaller BBOX" >&2; exit 1; fi
  python3 - "${answered[@]}" >"$tmp/tiles.lua" <<'PY'
import sys
tiles = sys.argv[1:]
print("local tiles = {" + ",".join(f'"{t}"' for t in tiles) + "}")
# The threads start a quarter of the walk apart, so no two ask for one tile
# within the relay's 64 kept answers while they keep pace.
print("local next, threads = 0, 0")
print("function setup(thread) thread:set('start', math.floor(threads * #tiles / 4)); threads = threads + 1 end")
print("function init(args) next = start or 0 end")
print("function request() next = next % #tiles + 1; return wrk.format(nil, tiles[next]) end")
PY
fi
state_all=() rail_all=() spread_all=()
for r in $(seq 1 "$rounds"); do
  s=$(rps "http://127.0.0.1:$port/state")
  t=$(rps "http://127.0.0.1:$port/rail?bbox=$bbox")
  state_all+=("$s") rail_all+=("$t")
  echo "round $r: /state $s req/s, /rail $t req/s, ratio $(python3 -c "print(round($t/$s, 3))")"
  if [[ $spread -gt 0 ]]; then
    m=$(rps -s "$tmp/tiles.lua" "http://127.0.0.1:$port/")
    spread_all+=("$m")
    echo "round $r: /rail over ${#answered[@]} tiles $m req/s, ratio to /state $(python3 -c "print(round($m/$s, 3))")"
  fi
done
python3 - "${state_all[@]}" -- "${rail_all[@]}" -- "${spread_all[@]}" <<'PY'
import statistics, sys
a = sys.argv[1:]; i = a.index("--"); j = a.index("--", i + 1)
s = statistics.median(map(float, a[:i])); r = statistics.median(map(float, a[i+1:j]))
print(f"median: /state {s:.0f} req/s, /rail {r:.0f} req/s, ratio /rail : /state = {r/s:.3f} (target >= 0.5)")
if a[j+1:]:
    m = statistics.median(map(float, a[j+1:]))
    print(f"median: /rail over many tiles {m:.0f} req/s, ratio to /state = {m/s:.3f}")
PY
