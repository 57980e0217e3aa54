#!/usr/bin/env bash
# Builds the fuzzers (CMake with RELAY_FUZZ: clang-14's libFuzzer, in
# build/fuzz or $FUZZ_BUILD) and runs them.
#   fuzz/run.sh TARGET [SECONDS]   one target, default 600 s (from anywhere)
#   fuzz/run.sh all [SECONDS]      every target, $FUZZ_PARALLEL (default 2) at once
# Targets: pbf railfile link args http railanswer (fuzz/<target>_fuzz.cpp).
# A run starts from the kept inputs in fuzz/corpus/TARGET/ and its own working
# corpus (build/fuzz/corpus-TARGET, kept between runs). An input it finds
# failing is kept in fuzz/corpus/TARGET/ as crash-*, where the tests replay it
# (fuzz_replay_TARGET); the script then fails. Logs: build/fuzz/TARGET.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD:-$root/build/fuzz}
targets=(pbf railfile link args http railanswer)
what=${1:?"Aufruf: fuzz/run.sh ZIEL|all [SEKUNDEN] (Ziele: ${targets[*]})"}
secs=${2:-600}
if [[ $what == all ]]; then
  run=("${targets[@]}")
elif [[ " ${targets[*]} " == *" $what "* ]]; then
  run=("$what")
else
  echo "unbekanntes Fuzz-Ziel $what (Ziele: ${targets[*]})" >&2
  exit 2
fi

cmake -S "$root" -B "$out" -G Ninja -DRELAY_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$out" --target "${run[@]/%/_fuzz}" railfile_seeds

# Seeds that are made rather than kept: rail files from the relay's own
# writer, and small cuts of the real extracts when they are at hand.
mkdir -p "$out/corpus-railfile"
"$out/fuzz/railfile_seeds" "$out/corpus-railfile"
data=${RELAY_DATA_DIR:-$root/../shared/data}
if [[ " ${run[*]} " == *" pbf "* && -f $data/Helsinki.osm.pbf ]] && command -v osmium >/dev/null; then
  mkdir -p "$out/corpus-pbf"
  osmium extract -O -b 24.940,60.168,24.942,60.169 "$data/Helsinki.osm.pbf" -o "$out/corpus-pbf/seed-zlib.osm.pbf"
  osmium cat -O "$out/corpus-pbf/seed-zlib.osm.pbf" -o "$out/corpus-pbf/seed-raw.osm.pbf" -f pbf,pbf_compression=none
fi

one() {
  local t=$1 kept=$root/fuzz/corpus/$1 max=4096
  [[ $t == pbf ]] && max=65536
  mkdir -p "$out/corpus-$t"
  "$out/fuzz/${t}_fuzz" -max_total_time="$secs" -max_len=$max -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$kept/crash-" "$out/corpus-$t" "$kept" >"$out/$t.log" 2>&1
}

status=0
pids=()
names=()
for t in "${run[@]}"; do
  while (($(jobs -rp | wc -l) >= ${FUZZ_PARALLEL:-2})); do sleep 1; done
  one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: $secs s ohne Befund ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$') Läufe)"
  else
    echo "$t: Befund – siehe $out/$t.log und fuzz/corpus/$t/crash-*" >&2
    tail -n 40 "$out/$t.log" >&2
    status=1
  fi
done
exit $status
