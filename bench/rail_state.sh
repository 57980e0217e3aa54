#!/usr/bin/env bash
# "/state" while "/rail" is hammered: a probe asks "/state" every 20 ms on a
# new connection (from a process of its own, nice -10 as root) while another
# process asks "/rail" RATE times a second over random boxes of the data,
# keep-alive on 24 connections (as the page and the soak do), at most 200
# waiting. Each round times "/state" without the load and with it; with
# BASELINE (another build) each round does the same against that one, so
# old and new are compared side by side in one run.
#   bench/rail_state.sh RELAY DATAFILE [SECONDS=15] [ROUNDS=2] [RATE=500] [MAXBOX=0.05] [BASELINE]
#   e.g. bench/rail_state.sh build/release/Orvek_TSC_Trassenblick demo/baltimore.osm.pbf
#        bench/rail_state.sh build/release/Orvek_TSC_Trassenblick /tmp/big.osm.pbf 15 2 500 0.05
# Boxes are MAXBOX/10 to MAXBOX on a side within the demo extract's bounds
# (Baltimore; /tmp/big.osm.pbf holds 2048 copies of it in the same place, so
# there each answer is 2048 times larger). "/rail" refuses an answer over
# 16 MB with 413, and on the stacked copies most boxes of any size are over
# it (any way in a box comes 2048 times): so the load asks only boxes that
# are answered, a pool drawn before the rounds (random boxes at fixed places,
# up to 2048 tried, until 512 are answered; the pool, the refused share and
# the answers' sizes are printed). Prints per phase "/state" p50, p99 and max
# (ms, less the probe's own stalls), and "/rail" answered with their p99,
# refused as too large (413) or busy (503), and failed, and the machine's
# load.
# Needs node and curl.
set -euo pipefail
relay=${1:?usage: $0 RELAY DATAFILE [SECONDS] [ROUNDS] [RATE] [MAXBOX] [BASELINE]}
data=${2:?usage: $0 RELAY DATAFILE [SECONDS] [ROUNDS] [RATE] [MAXBOX] [BASELINE]}
secs=${3:-15} rounds=${4:-2} rate=${5:-500} maxbox=${6:-0.05} baseline=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/rail_lib.sh"
rail_setup "$data"
js=$tmp/load.js
cat >"$js" <<'JS'
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const [mode, port, secs, rate, maxbox, poolFile] = process.argv.slice(2);
const BOUNDS = [-76.6081, 39.2586, -76.5288, 39.3065];
let seed = 7;  // the same pool in every run
const random = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
const pick = (a, b) => a + random() * (b - a);
const q = (xs, p) => {
  if (!xs.length) return NaN;
  const s = Float64Array.from(xs).sort();
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const end = Date.now() + Number(secs) * 1000;
if (mode === 'pool') {
  const ask = (bbox) =>
    new Promise((done) => {
      let bytes = 0;
      http.get(`http://127.0.0.1:${port}/rail?bbox=${bbox}`, { agent: false }, (res) => {
        res.on('data', (d) => (bytes += d.length));
        res.on('end', () => done([res.statusCode, bytes]));
      }).on('error', () => done([0, 0]));
    });
  (async () => {
    const pool = [], sizes = [];
    let tried = 0, tooLarge = 0;
    for (; tried < 2048 && pool.length < 512; tried++) {
      const w = pick(Number(maxbox) / 10, Number(maxbox)), h = pick(Number(maxbox) / 10, Number(maxbox));
      const x = pick(BOUNDS[0], BOUNDS[2] - w), y = pick(BOUNDS[1], BOUNDS[3] - h);
      const bbox = `${x},${y},${x + w},${y + h}`;
      const [status, bytes] = await ask(bbox);
      if (status === 200) {
        pool.push(bbox);
        sizes.push(bytes);
      } else if (status === 413) tooLarge++;
      else throw new Error(`/rail answered ${status} for ${bbox}`);
    }
    if (pool.length < 64) throw new Error(`only ${pool.length} of ${tried} boxes answered; ask smaller ones`);
    fs.writeFileSync(poolFile, pool.join('\n'));
    console.log(`pool of ${pool.length} answered boxes of ${tried} tried (${tooLarge} too large, 413); ` +
      `answers p50 ${(q(sizes, 0.5) / 1048576).toFixed(2)} MB, max ${(Math.max(...sizes) / 1048576).toFixed(2)} MB`);
  })().catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
} else if (mode === 'probe') {
  // A 5 ms timer that comes late shows this process stood still; that time
  // is taken off the answer it waited for.
  let last = Date.now(), stalled = 0;
  setInterval(() => {
    const now = Date.now(), late = now - last - 5;
    if (late > 5) stalled += late;
    last = now;
  }, 5);
  const ms = [];
  let bad = 0;
  const timer = setInterval(() => {
    const at = process.hrtime.bigint(), st = stalled;
    const req = http.get(`http://127.0.0.1:${port}/state`, { agent: false, timeout: 5000 }, (res) => {
      res.resume();
      res.on('end', () => ms.push(Math.max(0, Number(process.hrtime.bigint() - at) / 1e6 - (stalled - st))));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => bad++);
  }, 20);
  setTimeout(() => {
    clearInterval(timer);
    setTimeout(() => {
      console.log(`/state ${ms.length} answers, ${bad} failed: p50 ${q(ms, 0.5).toFixed(1)} ms, ` +
        `p99 ${q(ms, 0.99).toFixed(1)} ms, max ${Math.max(...ms).toFixed(1)} ms`);
      process.exit(0);
    }, 500);
  }, Number(secs) * 1000);
} else {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 24 });
  const start = Date.now();
  const pool = fs.readFileSync(poolFile, 'utf8').split('\n');
  let sent = 0, outstanding = 0, ok = 0, tooLarge = 0, busy = 0, failed = 0, skipped = 0, bytes = 0;
  const ms = [];
  const timer = setInterval(() => {
    const due = Math.floor(((Date.now() - start) / 1000) * Number(rate)) - sent;
    for (let k = 0; k < due && Date.now() < end; k++) {
      sent++;
      if (outstanding >= 200) {
        skipped++;
        continue;
      }
      const at = Date.now();
      outstanding++;
      http.get(`http://127.0.0.1:${port}/rail?bbox=${pool[Math.floor(Math.random() * pool.length)]}`, { agent }, (res) => {
        res.on('data', (d) => (bytes += d.length));
        res.on('end', () => {
          outstanding--;
          if (res.statusCode === 200) {
            ok++;
            ms.push(Date.now() - at);
          } else if (res.statusCode === 413) tooLarge++;
          else if (res.statusCode === 503) busy++;
          else failed++;
        });
      }).on('error', () => {
        outstanding--;
        failed++;
      });
    }
  }, 5);
  setTimeout(() => {
    clearInterval(timer);
    const wait = setInterval(() => {
      if (outstanding > 0 && Date.now() < end + 10000) return;
      clearInterval(wait);
      console.log(`/rail ${ok} ok (${(ok / Number(secs)).toFixed(0)}/s, ${(bytes / 1048576 / Number(secs)).toFixed(0)} MB/s), ` +
        `p99 ${q(ms, 0.99).toFixed(0)} ms; ${tooLarge} too large 413, ${busy} busy 503, ${failed} failed, ` +
        `${skipped} skipped`);
      process.exit(0);
    }, 50);
  }, Number(secs) * 1000);
}
JS
probe() {
  if [[ $(id -u) -eq 0 ]]; then nice -n -10 node "$js" probe "$@"; else node "$js" probe "$@"; fi
}
phase() {  # relay binary, label
  rail_start "$1"
  echo "  $2, quiet:    $(probe "$port" "$secs" 0 0)"
  node "$js" load "$port" "$secs" "$rate" "$maxbox" "$tmp/pool" >"$tmp/load.out" &
  local lp=$!
  local p
  p=$(probe "$port" "$secs" 0 0)
  wait $lp
  echo "  $2, /rail $rate/s: $p; $(cat "$tmp/load.out")"
  rail_stop
}
# The rail file is made once, so every start after it loads the same data.
rail_start "$relay"
rail_wait_written || true
echo "data $data, $secs s per phase, /rail $rate/s over boxes $(python3 -c "print(f'{$maxbox / 10:.3g}')")–$maxbox°"
node "$js" pool "$port" 0 0 "$maxbox" "$tmp/pool"
rail_stop
for r in $(seq 1 "$rounds"); do
  echo "round $r (load $(cut -d' ' -f1-3 /proc/loadavg))"
  phase "$relay" "new"
  [[ -n $baseline ]] && phase "$baseline" "old"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
