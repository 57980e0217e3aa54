#!/usr/bin/env bash
# The Windows .exe under Wine holds a session with tsc-sim (Linux build):
# positions reach "/state", and after tsc-sim drops the connection the relay
# connects again and takes up the values.
#
#   tests/link/wine_session.sh path/to/Orvek_TSC_Trassenblick.exe path/to/tsc-sim
set -uo pipefail
exe=${1:?usage: wine_session.sh Orvek_TSC_Trassenblick.exe tsc-sim}
sim=${2:?usage: wine_session.sh Orvek_TSC_Trassenblick.exe tsc-sim}
source "$(dirname "$0")/../windows/wine_lib.sh"

state() { curl -s --max-time 2 "http://127.0.0.1:$http/state" || true; }
waitState() { waitBody "http://127.0.0.1:$http/state" "*$1*" "$2"; }  # pattern, tries of 0.5 s

tsc=$(randomPort)
http=$((tsc + 1))
simlog=$(mktemp) relaylog=$(mktemp)
"$sim" --port=$tsc --drop-every=8 >"$simlog" 2>&1 &
simpid=$!
timeout 180 wine "$exe" -no-open -http-port=$http -port=$tsc </dev/null >"$relaylog" 2>/dev/null &
relaypid=$!

waitState '"tsc":"connected"' 120
check "the .exe connects to tsc-sim" $?
waitState '"lat":5' 40
check "positions reach /state" $?
[[ $body == *'"loco":"DB.:.BR 218.:.RE 5 Köln"'* ]]
check "the locomotive name arrives in ISO 8859-1 and leaves as UTF-8" $?

for _ in $(seq 1 60); do
  [[ $(grep -c "Verbunden\." "$relaylog") -ge 2 ]] && break
  sleep 0.5
done
[[ $(grep -c "Verbunden\." "$relaylog") -ge 2 ]]
check "after a dropped connection the relay connects again" $?
before=$(state | sed -n 's/.*"lastData":\([0-9]*\).*/\1/p')
sleep 3
after=$(state | sed -n 's/.*"lastData":\([0-9]*\).*/\1/p')
[[ -n $before && -n $after && $after -gt $before ]]
check "values flow again on the new connection" $?

kill "$relaypid" "$simpid" 2>/dev/null
wait "$relaypid" "$simpid" 2>/dev/null
if [[ $failed != 0 ]]; then
  echo "--- relay log"; cat "$relaylog"; echo "--- tsc-sim log"; cat "$simlog"
fi
rm -f "$simlog" "$relaylog"
summary "wine session"
