#!/usr/bin/env bash
# How soon the rail data of a new .osm.pbf file is there: from the start of
# the relay's process (without a rail file beside the source) until
# "/rail/info" says available, against osmium tags-filter for the railway
# ways of the same file, alternating in one run. Prints each run, the ratio
# of the medians and the median of the ratios within each round (steadier on
# a machine whose load changes while the rounds run).
#   bench/rail_ready.sh RELAY [FILE] [ROUNDS] [BASELINE]
#   e.g. bench/rail_ready.sh build/release/Orvek_TSC_Trassenblick /tmp/big.osm.pbf 3
# With BASELINE (another build of the relay) each round also times that one,
# for a before-and-after comparison in the same run.
# Make the big input first (about 1.2 GB):
#   ../shared/bench/make-big-pbf.sh ../shared/data/baltimore.osm.pbf /tmp/big.osm.pbf 11
# Needs curl and osmium-tool.
set -euo pipefail
relay=${1:?usage: $0 RELAY [FILE] [ROUNDS] [BASELINE]}
file=${2:-/tmp/big.osm.pbf}
rounds=${3:-3}
baseline=${4:-}
[[ -x $relay ]] || { echo "missing $relay" >&2; exit 1; }
command -v osmium >/dev/null || { echo "needs osmium-tool" >&2; exit 1; }
here=$(dirname "$0")
. "$here/rail_lib.sh"
rail_setup "$file"
now() { date +%s.%N; }

ready() {  # one run of relay $1: $r = seconds from process start to "available"
  rm -f "$cache"
  local t0 t1
  t0=$(now)
  rail_start "$1"
  t1=$(now)
  # The rail file is written after the data is served; let it finish, so the
  # next contender does not share the machine with it.
  rail_wait_written || echo "  (rail file not written within a minute)" >&2
  rail_stop
  r=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

filter() {  # one osmium run: $f = seconds
  local t0 t1
  t0=$(now)
  osmium tags-filter -O -o "$tmp/rail.osm.pbf" "$src" w/railway=rail,light_rail,subway,narrow_gauge,tram,funicular \
    > /dev/null 2>&1
  t1=$(now)
  f=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

for ((i = 1; i <= rounds; i++)); do
  ready "$relay"
  filter
  echo "$r" >> "$tmp/ready"
  echo "$f" >> "$tmp/filter"
  load=$(cut -d' ' -f1 /proc/loadavg)
  awk -v r="$r" -v f="$f" -v i="$i" -v l="$load" 'BEGIN { printf "round %d: relay start to available %6.2f s, tags-filter %6.2f s, load %5.2f, ratio %.3f\n", i, r, f, l, r / f }' |
    tee -a "$tmp/rounds"
  if [[ -n $baseline ]]; then
    ready "$baseline"
    echo "$r" >> "$tmp/base"
    awk -v r="$r" -v f="$f" -v i="$i" 'BEGIN { printf "round %d: baseline start to available %6.2f s, ratio to tags-filter %.3f\n", i, r, r / f }' |
      tee -a "$tmp/baserounds"
  fi
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rm_=$(median "$tmp/ready") fm=$(median "$tmp/filter")
awk -v r="$rm_" -v f="$fm" 'BEGIN { printf "medians: available after %.2f s, tags-filter %.2f s; ratio %.3f (target <= 0.40)\n", r, f, r / f }'
awk '{ print $NF }' "$tmp/rounds" | sort -n | awk '{ v[NR] = $1 } END { printf "median of the ratios within each round (%d rounds): %.3f\n", NR, v[int((NR + 1) / 2)] }'
if [[ -n $baseline ]]; then
  bm=$(median "$tmp/base")
  awk -v b="$bm" -v f="$fm" 'BEGIN { printf "baseline: available after %.2f s; ratio of the medians %.3f\n", b, b / f }'
  awk '{ print $NF }' "$tmp/baserounds" | sort -n | awk '{ v[NR] = $1 } END { printf "baseline: median of the ratios within each round: %.3f\n", v[int((NR + 1) / 2)] }'
fi
grep -E "OSM-Daten" "$tmp/relay.log" | sed 's/^/last relay log: /'
