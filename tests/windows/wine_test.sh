#!/usr/bin/env bash
# Runs the Windows .exe under Wine: the usage, a bad option, and serving
# "/state" to a client on the Linux side.
set -uo pipefail
exe=${1:?usage: wine_test.sh path/to/Orvek_TSC_Trassenblick.exe}
source "$(dirname "$0")/wine_lib.sh"

out=$(timeout 120 wine "$exe" -h </dev/null 2>/dev/null); rc=$?
[[ $rc == 0 && $out == *"Aufruf:  Orvek_TSC_Trassenblick.exe [Optionen]"* && $out == *"-lan=NETZ"* ]]
check "-h prints the usage, status 0" $?

out=$(timeout 120 wine "$exe" -gibtsnicht </dev/null 2>/dev/null); rc=$?
[[ $rc == 1 && $out == *'unbekannte Option "-gibtsnicht"'* && $out == *"Zum Beenden Enter drücken."* ]]
check "a bad option ends with status 1" $?

# Serving, started in a folder where the page files' names are taken by
# folders: those are passed over for the built-in copies.
port=$(randomPort)
log=$(mktemp)
cwd=$(mktemp -d)
mkdir "$cwd/index.html" "$cwd/matcher.js"
exe_abs=$(realpath "$exe")
(cd "$cwd" && exec timeout 120 wine "$exe_abs" -no-open -http-port=$port -port=1 </dev/null >"$log" 2>/dev/null) &
pid=$!
waitBody "http://127.0.0.1:$port/state" '{"relay":"ok",*' 120
check "serves /state to a Linux client" $?
head=$(curl -si --max-time 5 "http://127.0.0.1:$port//%0d%0aSet-Cookie:%20evil=1" | tr -d '\r')
[[ $head == "HTTP/1.1 301"* && $head == *$'\nLocation: /%0D%0ASet-Cookie:%20evil=1\n'* && $head != *$'\nSet-Cookie'* ]]
check "a redirect keeps an encoded CR LF encoded" $?
curl -s --max-time 5 "http://127.0.0.1:$port/" -o "$cwd/page"
cmp -s "$cwd/page" "$(dirname "$0")/../../web/index.html"
check "a folder named index.html is passed over for the built-in page" $?
events=$(exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /events HTTP/1.0\r\n\r\n' >&3 && timeout 3 cat <&3)
[[ $events == *$'\r\n\r\nretry: 2000\ndata: {"relay":"ok",'* && $events != *Transfer-Encoding* ]]
check "an HTTP/1.0 client gets the state stream without chunks" $?
kill $pid 2>/dev/null; wait $pid 2>/dev/null
grep -q "Karte: http://localhost:$port/  (Modus: push)" "$log"
check "logs the map line" $?
rm -rf "$log" "$cwd"

# Rail data: extract a small real extract, then answer "/rail" exactly as the
# Linux build does.
linux=${RELAY_LINUX_BIN:-build/release/Orvek_TSC_Trassenblick}
pbf=${RELAY_SHARED_DATA:-../shared/data}/Helsinki.osm.pbf
if [[ -f $pbf && -x $linux ]]; then
  bbox="24.94,60.165,24.95,60.175"
  fetch_rail() {  # port -> prints the /rail answer once the data is there
    waitBody "http://127.0.0.1:$1/rail/info" '*"available":true*' 240
    curl -s --max-time 10 "http://127.0.0.1:$1/rail?bbox=$bbox"
  }
  for side in linux windows; do
    dir=$(mktemp -d)
    cp "$pbf" "$dir/"
    port=$(randomPort)
    if [[ $side == windows ]]; then
      (cd "$dir" && exec timeout 300 wine "$OLDPWD/$exe" -no-open -http-port=$port -port=1 -osm=Helsinki.osm.pbf </dev/null >"$dir/log" 2>/dev/null) &
    else
      (cd "$dir" && exec timeout 300 "$OLDPWD/$linux" -no-open -http-port=$port -port=1 -osm=Helsinki.osm.pbf </dev/null >"$dir/log" 2>&1) &
    fi
    pid=$!
    answer=$(fetch_rail $port)
    # The rail file is written after the data is served: wait until it has
    # been there, at one size, for a second.
    waitSettled "$dir/Helsinki.orvekrail" 120
    kill $pid 2>/dev/null; wait $pid 2>/dev/null
    [[ -s $dir/Helsinki.orvekrail ]]; cached=$?
    eval "rail_$side=\$answer cache_$side=\$cached"
    if [[ $answer != '{"w":['* || $cached != 0 ]]; then
      echo "--- $side relay log:"; cat "$dir/log"; ls -la "$dir"; echo "--- answer: ${answer:0:300}"
    fi
    rm -rf "$dir"
  done
  [[ $rail_windows == '{"w":['* && $rail_windows == "$rail_linux" ]]
  check "extracts a real extract and answers /rail like the Linux build" $?
  [[ $cache_windows == 0 ]]
  check "writes the rail file beside the extract" $?
else
  echo "skip rail checks: $pbf or $linux missing"
fi

summary wine
