#!/usr/bin/env bash
# Peak memory of the relay's extraction against the memory of the data it
# serves: one start without a rail file beside the source (extraction, then
# writing the rail file), then a start that loads that rail file. Prints the
# peak RSS (VmHWM) of the first, the RSS (VmRSS) of the second once "/rail/info"
# says available, and their ratio, per round and as the median.
#   bench/rail_memory.sh RELAY [FILE] [ROUNDS] [KEEP]
#   e.g. bench/rail_memory.sh build/release/Orvek_TSC_Trassenblick /tmp/big.osm.pbf 3 /tmp/big.orvekrail
# With KEEP the rail file of the last extraction is copied there, to compare
# builds byte for byte (cmp).
# Make the big input first (about 1.2 GB):
#   ../shared/bench/make-big-pbf.sh ../shared/data/baltimore.osm.pbf /tmp/big.osm.pbf 11
# Needs curl.
set -euo pipefail
relay=${1:?usage: $0 RELAY [FILE] [ROUNDS] [KEEP]}
file=${2:-/tmp/big.osm.pbf}
rounds=${3:-3}
keep=${4:-}
[[ -x $relay ]] || { echo "missing $relay" >&2; exit 1; }
here=$(dirname "$0")
. "$here/rail_lib.sh"
rail_setup "$file"
status() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }  # kB

for ((i = 1; i <= rounds; i++)); do
  rm -f "$cache"
  rail_start "$relay"
  # The peak is taken once the rail file is written and closed.
  rail_wait_written || { echo "rail file not written within a minute" >&2; exit 1; }
  peak=$(status $pid VmHWM)
  rail_stop
  rail_start "$relay"
  sleep 1  # the loader's helpers have ended; the data and its grid are in place
  loaded=$(status $pid VmRSS)
  rail_stop
  echo "$peak $loaded" >> "$tmp/mem"
  awk -v p="$peak" -v l="$loaded" -v i="$i" \
    'BEGIN { printf "round %d: extraction peak %6.0f MB, loaded from the rail file %6.0f MB, ratio %.3f\n", i, p / 1024, l / 1024, p / l }'
done
awk '{ print $1 / $2, $1, $2 }' "$tmp/mem" | sort -n |
  awk '{ v[NR] = $0 } END { split(v[int((NR + 1) / 2)], m, " ");
    printf "median: extraction peak %.0f MB / loaded %.0f MB = %.3f (target <= 1.50)\n", m[2] / 1024, m[3] / 1024, m[1] }'
[[ -n $keep ]] && cp "$cache" "$keep"
grep -E "OSM-Daten" "$tmp/relay.log" | sed 's/^/last relay log: /'
