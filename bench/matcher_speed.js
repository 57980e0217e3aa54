#!/usr/bin/env node
// Two versions of the matcher script side by side on the same drives, in one
// run: the time the matcher takes after each point (steps, the warm-up fit
// with its re-pass, recoveries), of the warm-up fits, and of the single
// process() calls the page makes (the longest is how long the page is
// blocked), as quantiles and as ratios B ÷ A, and whether both gave the same
// outputs. Then every offset fit B made (warm-up fits and recoveries'
// re-fits), on the same points, through both versions' fitOffset: times and
// whether the fits agree.
//
//   node bench/matcher_speed.js A.js B.js DRIVE_OR_FOLDER... [--data=DIR] [--relay=FILE] [--slice=MS]
//
// e.g. an earlier version against the current one:
//   git worktree add --detach /tmp/old d7d88b7~1
//   node bench/matcher_speed.js /tmp/old/web/matcher.js web/matcher.js build/drives/set
//
// The rail tiles around every point of a drive are fetched from the relay
// (started on the drive's extract as bench/match_eval.js does) before the
// drive runs, and both versions get the same answers; the drive then runs
// through A and B in turn, points recorded as the page records them (5 m
// apart, `stopped` after a speed below 1 km/h). After each point the page's
// calls are made: process(MS) while hasWork() (--slice, 12 ms as the page
// does; --slice=0: one unlimited process()). Times are wall-clock; the two
// versions alternate drive by drive, so load on the machine falls on both
// alike.

'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const { collect, startRelay } = require('./match_eval.js');

const ROOT = path.resolve(__dirname, '..');
const TILE_LAT = 0.02, TILE_LON = 0.03, MIN_STEP_M = 5;

function get(port, p) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: p, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(res.statusCode === 200 ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : null));
    }).on('error', () => resolve(null));
  });
}

function distM(aLat, aLon, bLat, bLon) {
  const r = Math.PI / 180, dLat = (bLat - aLat) * r, dLon = (bLon - aLon) * r;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(aLat * r) * Math.cos(bLat * r) * Math.sin(dLon / 2) ** 2;
  return 2 * 6371000 * Math.asin(Math.sqrt(h));
}

/** The drive's points as the page records them. */
function points(drive) {
  const out = [];
  let last = null, stopped = false;
  for (const s of drive.samples) {
    if (s.speed < 1) stopped = true;
    if (last && distM(last.lat, last.lon, s.lat, s.lon) < MIN_STEP_M) continue;
    out.push({ lat: s.lat, lon: s.lon, heading: s.heading, kmh: s.speed, tunnel: s.tunnel, stopped: stopped && !!last });
    stopped = false;
    last = s;
  }
  return out;
}

/** The 3 × 3 rail tiles around a point as the page asks them: [key, bbox]. */
function tileKeys(p) {
  const out = [], i0 = Math.floor(p.lat / TILE_LAT), j0 = Math.floor(p.lon / TILE_LON);
  for (let i = i0 - 1; i <= i0 + 1; i++) {
    for (let j = j0 - 1; j <= j0 + 1; j++) {
      const w = j * TILE_LON, s = i * TILE_LAT;
      out.push([i + ',' + j, [w, s, w + TILE_LON, s + TILE_LAT].map((v) => v.toFixed(5)).join(',')]);
    }
  }
  return out;
}

async function tilesFor(pts, port, cache) {
  const answers = [];
  for (const p of pts) {
    for (const [key, bbox] of tileKeys(p)) {
      if (!cache.has(key)) cache.set(key, await get(port, `/rail?bbox=${bbox}`));
      if (!answers.includes(cache.get(key))) answers.push(cache.get(key));
    }
  }
  return answers.filter(Boolean);
}

// One drive through a fresh matcher of version M; the times go into t:
// per point, per warm-up fit (with its re-pass), per process() call.
function run(M, answers, pts, slice, t, fits) {
  const g = new M.RailGraph();
  for (const a of answers) g.addData(a);
  const m = new M.Matcher(g);
  // The inputs of each fit, from a matcher that starts its fits as jobs.
  if (fits && typeof m._fitJob === 'function') {
    const fitJob = m._fitJob;
    m._fitJob = function (kind, points, hint, opts, done) {
      fits.push({ kind, pts: points.map((p) => ({ x: p._x, y: p._y })), hint: hint && { x: hint.x, y: hint.y }, opts });
      return fitJob.call(this, kind, points, hint, opts, done);
    };
  }
  const obs = pts.map((p) => ({ ...p }));
  for (const o of obs) {
    m.push(o);
    const before = m.phase;
    let total = 0;
    for (;;) {
      const t0 = performance.now();
      const did = slice > 0 ? m.process(slice) : m.process();
      const dt = performance.now() - t0;
      total += dt;
      t.calls.push(dt);
      if (!did || !(slice > 0) || typeof m.hasWork !== 'function' || !m.hasWork()) break;
    }
    if (before !== 'tracking' && m.phase === 'tracking') t.fits.push(total);
    else t.points.push(total);
  }
  m.flush();
  return JSON.stringify(obs.map((o) => [o.m, o.w ? o.w.wid : null, o.o, o.out, o.re, o.c]));
}

// The fits of a drive through both versions' fitOffset, in turn; times into
// t.warm or t.refit as [A, B]; returns how many agree.
function fitBoth(A, B, answers, fits, t) {
  const ga = new A.RailGraph(), gb = new B.RailGraph();
  for (const a of answers) {
    ga.addData(a);
    gb.addData(a);
  }
  let same = 0;
  fits.forEach((f, i) => {
    const res = {}, dt = {};
    for (const [k, M, g] of i % 2 ? [['b', B, gb], ['a', A, ga]] : [['a', A, ga], ['b', B, gb]]) {
      const t0 = performance.now();
      res[k] = JSON.stringify(M.fitOffset(g, f.pts, f.hint, f.opts || undefined));
      dt[k] = performance.now() - t0;
    }
    const into = f.kind === 'warmup' ? t.warm : t.refit;
    into.a.push(dt.a);
    into.b.push(dt.b);
    if (res.a === res.b) same++;
  });
  return same;
}

function q(a, p) {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
}

async function main() {
  const opts = { relay: path.join(ROOT, 'build/release/Orvek_TSC_Trassenblick'), data: [path.join(ROOT, '../shared/data')], slice: 12 };
  const args = [];
  for (const a of process.argv.slice(2)) {
    if (a.startsWith('--relay=')) opts.relay = a.slice(8);
    else if (a.startsWith('--slice=')) opts.slice = Number(a.slice(8));
    else if (a.startsWith('--data=')) opts.data = [a.slice(7)];
    else args.push(a);
  }
  if (args.length < 3) {
    console.error('usage: node bench/matcher_speed.js A.js B.js DRIVE_OR_FOLDER... [--data=DIR] [--relay=FILE] [--slice=MS]');
    process.exit(2);
  }
  const A = require(path.resolve(args[0])), B = require(path.resolve(args[1]));
  const ta = { points: [], fits: [], calls: [] }, tb = { points: [], fits: [], calls: [] };
  const tf = { warm: { a: [], b: [] }, refit: { a: [], b: [] } };
  let fitsSame = 0, fitsAll = 0;
  let same = 0, differ = [];
  for (const [pbf, drives] of collect(args.slice(2), opts.data)) {
    const relay = await startRelay(opts.relay, pbf);
    const cache = new Map();
    try {
      for (const d of drives) {
        const pts = points(d), answers = await tilesFor(pts, relay.port, cache);
        const fits = [];
        const outA = run(A, answers, pts, opts.slice, ta), outB = run(B, answers, pts, opts.slice, tb, fits);
        fitsSame += fitBoth(A, B, answers, fits, tf);
        fitsAll += fits.length;
        if (outA === outB) same++;
        else differ.push(d.name);
      }
    } finally {
      relay.stop();
    }
  }
  const max = (a) => a.reduce((m, v) => Math.max(m, v), -Infinity);
  const row = (name, a, b) => console.log(`${name.padEnd(20)} A p50 ${q(a, 0.5).toFixed(3)}  p99 ${q(a, 0.99).toFixed(2)}  max ${max(a).toFixed(1)} | ` +
    `B p50 ${q(b, 0.5).toFixed(3)}  p99 ${q(b, 0.99).toFixed(2)}  max ${max(b).toFixed(1)} | ` +
    `B÷A p50 ${(q(b, 0.5) / q(a, 0.5)).toFixed(2)}  p99 ${(q(b, 0.99) / q(a, 0.99)).toFixed(2)}  max ${(max(b) / max(a)).toFixed(2)}`);
  const call = opts.slice > 0 ? `process(${opts.slice})` : 'process()';
  console.log(`A ${args[0]}\nB ${args[1]}\n${ta.points.length + ta.fits.length} points, ${ta.fits.length} of them ending a warm-up with a fit (ms; ` +
    `${call} while hasWork() after each point):`);
  row('per point', ta.points, tb.points);
  row('warm-up fit + pass', ta.fits, tb.fits);
  row(`one ${call}`, ta.calls, tb.calls);
  console.log(`outputs identical on ${same} of ${same + differ.length} drives${differ.length ? ': differ on ' + differ.join(', ') : ''}`);
  if (fitsAll) {
    console.log(`B's ${fitsAll} offset fits through both versions' fitOffset (ms):`);
    row('warm-up fit', tf.warm.a, tf.warm.b);
    row('re-fit (recovery)', tf.refit.a, tf.refit.b);
    const sum = (a) => a.reduce((x, y) => x + y, 0);
    console.log(`all fits: A ${sum([...tf.warm.a, ...tf.refit.a]).toFixed(0)} ms, B ${sum([...tf.warm.b, ...tf.refit.b]).toFixed(0)} ms; ` +
      `the same fit on ${fitsSame} of ${fitsAll}`);
  }
}

module.exports = { get, points, tileKeys };

if (require.main === module) {
  main().catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
}
