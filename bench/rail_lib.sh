# Shared by the rail benchmarks (sourced): a folder of their own holding a
# link to the source, a free port, and the relay started on the source.
#   rail_setup FILE        sets tmp, src, port and cache (the rail file the relay writes)
#   rail_start RELAY       starts the relay (pid) and waits until "/rail/info" says available
#   rail_wait_written      waits (up to a minute) until the rail file is written and closed
#   rail_stop              ends the relay
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }
pid=
rail_setup() {
  # The source is linked into a folder of our own, so the rail file the relay
  # writes beside it never lands beside the original.
  tmp=$(mktemp -d)
  trap '[[ -n $pid ]] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
  src=$tmp/$(basename "$1")
  ln -s "$(realpath "$1")" "$src"
  cat "$1" > /dev/null  # into the page cache for every contender alike
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cache=${src%.pbf}
  cache=${cache%.osm}.orvekrail
}
rail_start() {
  "$1" -osm="$src" -http-port="$port" -no-open > "$tmp/relay.log" 2>&1 < /dev/null &
  pid=$!
  until curl -s "http://127.0.0.1:$port/rail/info" 2>/dev/null | grep -q '"available":true'; do
    kill -0 $pid 2>/dev/null || { echo "the relay ended:" >&2; cat "$tmp/relay.log" >&2; exit 1; }
    sleep 0.02
  done
}
rail_wait_written() {
  for _ in $(seq 1 600); do
    [[ -f $cache && -z $(find /proc/$pid/fd -lname '*.orvekrail*' 2>/dev/null) ]] && return 0
    sleep 0.1
  done
  return 1
}
rail_stop() {
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  pid=
}
