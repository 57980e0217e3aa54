#!/usr/bin/env node
// Accuracy and speed of the page's matcher (web/matcher.js) on drives made by
// tools/drivegen, whose ground truth (true position and way) rides along in
// every sample.
//
//   node bench/match_eval.js [options] DRIVE_OR_FOLDER...
//
//   --relay=FILE   the relay binary (build/release/Orvek_TSC_Trassenblick)
//   --matcher=FILE the matcher (web/matcher.js), e.g. an earlier version's
//                  web/matcher.js in a `git worktree add --detach /tmp/old
//                  REV` (its parts in matcher/ beside it); given twice,
//                  both versions run every drive in turn, on the same tiles,
//                  and the figures per category stand side by side
//   --compare=OLD  the same as --matcher=OLD --matcher=web/matcher.js (or
//                  the --matcher given)
//   --data=DIR     where the drives' .osm.pbf files are looked up by the name
//                  in their header (../shared/data; the drive's own folder too)
//   --verbose      also list each warm-up fit against the true offset and
//                  every stretch of points off the driven track, and on it
//                  but on another way than the true one (how far ahead)
//   --json         print the figures as one JSON object instead of a table
//   --hint=learned the matcher starts with a hint 1.5 m east and south of
//                  the true offset, as the page passes a learned one for the
//                  area; --hint=known: 0.5 m east and south, as the route's
//                  own offset carried over a clear or reload (known)
//   --hint=wrong:D a learned hint D m off the true offset, to the south-east
//                  (a stale one: the route changed, or another scenario
//                  shifts differently); --hint=wrong:D:along puts it D m
//                  ahead along the drive's first heading (on a straight the
//                  warm-up's points fit it as well as the truth)
//   --rate=HZ      the states as a relay polling HZ times a second passes
//                  them on (its interval setting): the drive's samples (4 a
//                  second, the relay's default) interpolated to that rate,
//                  truth and speed alike; the page's own 5 m rule then picks
//                  the route points from them
//   --ambiguity    run each drive placed wrongly (below 90 % on the true way,
//                  or error p50 above 5 m) again from the true offset (a
//                  known hint) and call it ambiguous when what it committed
//                  fits the points across the track as well as what that
//                  run commits (the points alone cannot decide it); the
//                  tables add the count and the share on the true way of
//                  the other drives
//   --slices=N     also list the longest process(12) slice of each category
//                  and the N longest over all drives, each with the
//                  longest unit of work it ran (a step, a warm-up point, a
//                  piece of a fit, a point of a re-pass: what the slicing
//                  cannot split) and the garbage collection within it
//   --trace=M      run each drive alone and print the offset hypotheses
//                  every M metres driven (offset less the true one, score
//                  behind the best, spread, way of the best state), after
//                  the status' offset: its certainty, how far from the true
//                  one, and how far its hypotheses have competed (chain);
//                  TRACE_STATES=N also lists the newest step's N best track
//                  states, TRACE_FROM=M and TRACE_TO=M trace only that
//                  stretch of metres driven
//   DUMP_POINTS=FILE appends one line per committed point on mapped track:
//                  drive, metres driven, km/h, metres ahead of the truth,
//                  metres across, on the true way (1/0), way, true way, out,
//                  the committed offset less the true one along the heading,
//                  and the observation's _dbg (a matcher wrapped for reading
//                  may leave its state there)
//
// For each .osm.pbf the relay is started on loopback with -osm (the file
// linked into a temporary folder, so the rail file it writes stays there) and
// the harness waits until "/rail/info" reports the data available. Each drive
// then runs the way the page runs it: a sample is a state message (speed
// below 1 km/h sets `stopped`), a point is recorded when it lies at least 5 m
// from the previous one, rail tiles of 0.02° × 0.03° are asked from "/rail"
// once each for the 3 × 3 tiles around every point (bbox with five
// decimals), `isCovered` is true only where all nine are done, and every
// point is pushed to a fresh OrvekMatcher.Matcher, followed by `process` in
// 12 ms slices while it has work; the run ends with `flush`.
//
// A folder gives its drives; a folder that holds only folders of drives
// (bench/make_drives.sh's OUT/cat) gives theirs. A drive's category is its
// folder when the drives come from several folders, else its name less the
// trailing number (b-main-03 → b-main). With one version the table per drive
// and overall is followed by one row per category (when there are several);
// with two, only the rows per category and version.
//
// Figures per drive and overall (bench/README.md has the table):
//   way %      points on mapped track (trueWay ≠ 0) whose committed way is
//              the true way or lies within 1 m of the true position
//   track %    also those within 1 m of the driven path (±30 m of driving):
//              on the right track, only ahead or behind
//   err        distance of the committed position from the true one, m;
//              across: from the driven path; floor: the along-track part of
//              the noise, which projection onto the track cannot remove
//   first trk  metres driven until the matcher first reports "tracking"
//   first ok   metres driven until the live position (status().current)
//              first lies on the driven track
//   recov      recoveries (status().recoveries)
//   step       one step of the model (the matcher's _step), ms
//   re-fit     the offset fit of a recovery, ms, summed over the slices it
//              ran in (a matcher whose fits run inside its steps: the step
//              is also given without them)
//   fit        the warm-up's offset fit, ms, summed over its slices; and how
//              often a good one lies more than 50 m from the true offset
//   process()  one time slice of process(12), as the page calls it: how long
//              the page is blocked at most (wall-clock, and the process's
//              CPU time, which machine load does not stretch)
//   wrong off  drives in which more than half of the committed points on
//              mapped track that carry an offset (the observation's o) carry
//              one more than 20 m from the true offset at that point
//   sure≠      drives in which status().offset was "sicher" after some call
//              while more than 20 m from the true offset
//   right from metres driven until the first call after which status().offset
//              is within 20 m of the true offset after every later call
//   decided    metres driven until the decision: the first call after which
//              status().offset is "sicher" and within 20 m of the true offset,
//              and stays within 20 m after every later call (any certainty);
//              never when it is not within 20 m at the end
//   cands      status().offset.cands, the competing offsets, after every
//              call, where the matcher reports it
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const http = require('http');
const net = require('net');
const os = require('os');
const { spawn } = require('child_process');
const { PerformanceObserver, performance, constants: perfConstants } = require('perf_hooks');

const ROOT = path.resolve(__dirname, '..');
const MATCHER = path.join(ROOT, 'web', 'matcher.js');
// The matcher script publishes OrvekMatcher; in Node as its export or as a
// global. Two files are two modules, so two versions run side by side.
function loadMatcher(file = MATCHER) {
  const mod = require(path.resolve(file));
  const m = mod && (mod.OrvekMatcher || (mod.Matcher ? mod : null)) || globalThis.OrvekMatcher;
  if (!m || !m.Matcher || !m.RailGraph) throw new Error(`${file} publishes no OrvekMatcher with RailGraph and Matcher`);
  return m;
}

const TILE_LAT = 0.02;
const TILE_LON = 0.03;
const TRACK_MIN_STEP_M = 5;
const OVERLAP_M = 1;
const MATCH_SLICE_MS = 12;  // the page's time slice for process()
const FIT_OFF_M = 50;       // a warm-up fit this far from the true offset counts as off
// With --ambiguity, a drive whose committed solution is wrong (below
// AMBIG_WAY % on the true way, or its error's median above AMBIG_ERR_M)
// runs again with the true offset as a known hint. It is ambiguous when its committed
// ways under its committed offsets fit the points across the track (χ² of
// AMBIG_SIGMA, each point capped at AMBIG_CAP) within AMBIG_CHI2 of what the
// same matcher commits from the true offset (two units per log unit of the
// offsets' decision margin): both fit with the same freedom, so the points
// alone cannot tell them apart, however the offset is searched.
const AMBIG_SIGMA = 2.5, AMBIG_CAP = 9, AMBIG_CHI2 = 24, AMBIG_WAY = 90, AMBIG_ERR_M = 5;
const GC_KINDS = { [perfConstants.NODE_PERFORMANCE_GC_MINOR]: 'minor', [perfConstants.NODE_PERFORMANCE_GC_MAJOR]: 'major',
  [perfConstants.NODE_PERFORMANCE_GC_INCREMENTAL]: 'incremental', [perfConstants.NODE_PERFORMANCE_GC_WEAKCB]: 'weak' };
const OFFSET_OK_M = 20;     // an offset within this of the true one is right (wrong offset, decided)
const HINT_MISS_M = 1.5;    // m east and south by which --hint=learned misses the true offset at the start …
const KNOWN_MISS_M = 0.5;   // … and --hint=known (the route's own offset, as certain as the matcher was)

// The hint of a --hint mode for a drive whose first sample is first.
function hintFor(mode, first) {
  const wrong = /^wrong:(\d+(?:\.\d+)?)(:along)?$/.exec(mode);
  if (wrong) {
    const d = Number(wrong[1]);
    const ue = wrong[2] ? Math.sin(first.heading) : Math.SQRT1_2, un = wrong[2] ? Math.cos(first.heading) : -Math.SQRT1_2;
    return { e: first.offE + d * ue, n: first.offN + d * un, known: false };
  }
  const miss = mode === 'known' ? KNOWN_MISS_M : HINT_MISS_M;
  return { e: first.offE + miss, n: first.offN - miss, known: mode === 'known' };
}

function distM(aLat, aLon, bLat, bLon) {
  const r = Math.PI / 180;
  const dLat = (bLat - aLat) * r, dLon = (bLon - aLon) * r;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(aLat * r) * Math.cos(bLat * r) * Math.sin(dLon / 2) ** 2;
  return 2 * 6371000 * Math.asin(Math.min(1, Math.sqrt(h)));
}

// Distance in m from a position to a polyline of [lat, lon], on a local plane.
function distToLine(lat, lon, ll) {
  const kx = 111320 * Math.cos(lat * Math.PI / 180), ky = 111320;
  let best = Infinity;
  for (let i = 1; i < ll.length; i++) {
    const ax = (ll[i - 1][1] - lon) * kx, ay = (ll[i - 1][0] - lat) * ky;
    const bx = (ll[i][1] - lon) * kx, by = (ll[i][0] - lat) * ky;
    const dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    const t = len2 > 0 ? Math.max(0, Math.min(1, -(ax * dx + ay * dy) / len2)) : 0;
    best = Math.min(best, Math.hypot(ax + t * dx, ay + t * dy));
  }
  return best;
}

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

// A drive file: the header's values and the samples.
function readDrive(file) {
  let header = {};
  const samples = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('# drivegen ')) header = JSON.parse(line.slice('# drivegen '.length));
    else if (line.trim() && !line.startsWith('#')) samples.push(JSON.parse(line));
  }
  return { file, name: path.basename(file), header, samples };
}

// The drive's states at `hz` a second: the game moves on between the
// drive's samples, so each state lies between the two samples around its
// time (positions, truth, speed and distance interpolated; heading, tunnel
// and way those of the earlier sample).
function resampled(drive, hz) {
  const src = drive.samples, step = 1 / hz, out = [];
  if (src.length < 2) return drive;
  const end = src[src.length - 1].time;
  for (let k = 0, i = 0; k * step <= end + 1e-9; k++) {
    const t = k * step;
    while (i + 2 < src.length && src[i + 1].time <= t) i++;
    const a = src[i], b = src[i + 1], span = b.time - a.time;
    const f = span > 0 ? Math.min(1, Math.max(0, (t - a.time) / span)) : 0;
    const mix = key => a[key] + (b[key] - a[key]) * f;
    out.push({
      ...a, time: t, lat: Number(mix('lat').toFixed(7)), lon: Number(mix('lon').toFixed(7)),
      speed: a.speed == null || b.speed == null ? a.speed : Math.round(mix('speed') * 100) / 100,
      trueLat: mix('trueLat'), trueLon: mix('trueLon'), dist: mix('dist'),
      offE: a.offE === undefined ? a.offE : mix('offE'), offN: a.offN === undefined ? a.offN : mix('offN'),
    });
  }
  return { ...drive, samples: out };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function get(port, urlPath) {
  return new Promise(resolve => {
    const req = http.get({ host: '127.0.0.1', port, path: urlPath, agent: false }, res => {
      const chunks = [];
      res.on('data', c => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', () => resolve({ status: 0, body: '' }));
    });
    req.on('error', () => resolve({ status: 0, body: '' }));
  });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Starts the relay on `pbf` and waits for its rail data. Returns {port, stop,
// tiles}: tiles keeps each answer of "/rail" by its query, so that every drive
// and every matcher version gets the same bytes and the relay is asked once.
async function startRelay(relay, pbf) {
  if (!fs.existsSync(relay)) throw new Error(`relay not found: ${relay} (build it: cmake --build build/release)`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'match-eval-'));
  const link = path.join(dir, path.basename(pbf));
  fs.symlinkSync(path.resolve(pbf), link);
  const port = await freePort();
  const child = spawn(relay, [`-osm=${link}`, `-http-port=${port}`, '-no-open'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', d => { log += d; });
  child.stderr.on('data', d => { log += d; });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const stop = () => {
    if (!exited) child.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 600 && !exited; i++) {
    const r = await get(port, '/rail/info');
    if (r.status === 200) {
      const info = JSON.parse(r.body);
      if (info.available) return { port, stop, tiles: new Map() };
      if (!info.building && info.error) break;
    }
    await sleep(100);
  }
  stop();
  throw new Error(`relay gave no rail data for ${pbf}:\n${log}`);
}

// A tile's answer: {status, body}, asked once per relay when it has a cache.
function getTile(relay, urlPath) {
  if (typeof relay === 'number') return get(relay, urlPath);
  if (!relay.tiles.has(urlPath)) relay.tiles.set(urlPath, get(relay.port, urlPath));
  return relay.tiles.get(urlPath);
}

// One line of --trace: the matcher's phase and offset hypotheses, each as
// its offset less the true one (m east, north), its score behind the best,
// its spread (m) and the way of its best state (* the true way).
function traceLine(matcher, st, truth) {
  const hyps = (matcher.hyps || []).filter(H => H.alive).sort((a, b) => b.score - a.score).slice(0, Number(process.env.TRACE_HYPS || 8));
  const hyp = H => {
    const way = H.best && H.best.seg ? H.best.seg.way.wid : '-';
    return `${fmt(H.x - truth.offE)},${fmt(H.y - truth.offN)} ${fmt(H.score)} σ${fmt(Math.sqrt(Math.max(H.P[0], H.P[2])))} ${way}${way === truth.trueWay ? '*' : ''}`;
  };
  const cur = st.current && st.current.way ? st.current.way.wid : '-';
  console.log(`  ${fmt(truth.dist, 0).padStart(5)} m ${st.phase} way ${cur}${cur === truth.trueWay ? '*' : ''} (true ${truth.trueWay})` +
    `${matcher._confirmed === false ? " unconfirmed" : ""}${matcher._hinted ? " hinted" : ""}${st.busy ? " busy" : ""}` +
    `${st.offset ? ` ${st.offset.conf} ${fmt(Math.hypot(st.offset.e - truth.offE, st.offset.n - truth.offN))} m off` : ''}` +
    `${typeof matcher._chainLen === 'number' ? ` chain ${fmt(matcher._chainLen, 0)} m` : ''}` +
    ` ${matcher.hyps.filter(H => H.alive).length} hyps: ${hyps.map(hyp).join(" | ")}`);
  // TRACE_STATES=N: also the newest step's N best track states (way, score,
  // distance across, deviating, offset hypothesis)
  const ns = Number(process.env.TRACE_STATES || 0), win = matcher.win || [];
  if (ns && win.length) {
    const states = win[win.length - 1].states.slice(0, ns).map(s => {
      const way = s.seg.way.wid;
      return `${way}${way === truth.trueWay ? '*' : ''} ${fmt(s.score)} d${fmt(s.d)}${s.out ? ' out' : ''} h${s.seed}`;
    });
    console.log(`          states: ${states.join(' | ')}`);
  }
}

// One drive through a fresh page: graph, tiles, route recording, matcher.
// `relay` is what startRelay returned (or only its port); `matcher` the
// matcher script's file.
async function runDrive(drive, relay, matcher_ = MATCHER, { traceM = 0, hint = null, slices = 0 } = {}) {
  const lib = loadMatcher(matcher_);
  const { RailGraph, Matcher } = lib;
  const graph = new RailGraph();
  const tilesAsked = new Set(), tilesDone = new Set();
  const tileOf = (lat, lon) => [Math.floor(lat / TILE_LAT), Math.floor(lon / TILE_LON)];
  const isCovered = (lat, lon) => {
    const [i, j] = tileOf(lat, lon);
    for (let di = -1; di <= 1; di++) for (let dj = -1; dj <= 1; dj++) if (!tilesDone.has(`${i + di},${j + dj}`)) return false;
    return true;
  };
  const matcher = new Matcher(graph, { isCovered, onOffset: () => {} });
  matcher.reset();
  // --slices: every slice's record, and the garbage collections meanwhile.
  const sliceLog = slices ? [] : null, gcs = [];
  const gcWatch = slices ? new PerformanceObserver(list => { for (const e of list.getEntries()) gcs.push(e); }) : null;
  if (gcWatch) gcWatch.observe({ entryTypes: ['gc'] });
  // A hint as the page gives one: the offset learned for the area (within
  // a couple of metres of the truth) or the route's own (known).
  const first = drive.samples[0];
  matcher.setHint(hint && first ? hintFor(hint, first) : null);

  // Step and fit times are taken around the matcher's own methods: _step
  // (one step of the model) and the jobs that process() works through, of
  // which an offset fit is one, run a piece at a time (_jobItem; the fit's
  // kind says whether it ends a warm-up or is a recovery's re-fit). An older
  // matcher that fits in one piece: _warmup (a call that ran the fit counts
  // as a fit) and the recoveries (_recover, _recoverFromLoss), which run
  // inside a step. A whole process() call, re-passes included, is timed as
  // well.
  const stepMs = [], netStepMs = [], fitMs = [], refitMs = [], passMs = [], passCpuMs = [];
  const clock = () => Number(process.hrtime.bigint()) / 1e6;
  const fitJobs = typeof matcher._fitJob === 'function';
  let inRefit = 0;
  const wrap = (name, done) => {
    const f = matcher[name];
    if (typeof f !== 'function') return;
    matcher[name] = function (...args) {
      const t0 = clock();
      const r = f.apply(this, args);
      done(clock() - t0);
      return r;
    };
  };
  if (fitJobs) {
    const jobItem = matcher._jobItem;
    matcher._jobItem = function () {
      const job = this._jobs[this._jobs.length - 1];
      if (!job.fit) return jobItem.call(this);
      const t0 = clock();
      const r = jobItem.call(this);
      job.ms = (job.ms || 0) + clock() - t0;
      if (!this._jobs.includes(job)) (job.kind === 'warmup' ? fitMs : refitMs).push(job.ms);
      return r;
    };
  } else {
    wrap('_recover', t => { refitMs.push(t); inRefit += t; });
    wrap('_recoverFromLoss', t => { refitMs.push(t); inRefit += t; });
  }
  // What each process() call spent its time on: the units of work it ran
  // one after another (a step, a warm-up point, a piece of a fit, a point
  // of a re-pass), the longest of them kept with its kind, and the
  // garbage collections within the slice (matched after the drive).
  let unitDepth = 0, sliceUnit = null;
  const unitWrap = (name, label) => {
    const f = matcher[name];
    if (typeof f !== 'function') return;
    matcher[name] = function (...args) {
      if (unitDepth++ > 0) {
        try { return f.apply(this, args); } finally { unitDepth--; }
      }
      const kind = label(this), t0 = clock();
      try { return f.apply(this, args); } finally {
        unitDepth--;
        const t = clock() - t0;
        if (sliceUnit && t > sliceUnit.ms) { sliceUnit.ms = t; sliceUnit.kind = kind; }
        if (sliceUnit) sliceUnit.n++;
      }
    };
  };
  const step = matcher._step;
  matcher._step = function (ob) {
    inRefit = 0;
    const t0 = clock();
    const r = step.call(this, ob);
    const t = clock() - t0;
    stepMs.push(t);
    netStepMs.push(t - inRefit);
    return r;
  };
  unitWrap('_step', () => 'step');
  unitWrap('_warmup', () => 'warm-up point');
  unitWrap('_jobItem', (self) => {
    const job = self._jobs[self._jobs.length - 1];
    if (!job) return 'job';
    if (job.fit) return `fit piece (${job.kind || 'fit'})`;
    return job.re ? 're-match point' : 're-pass point';
  });
  // Each warm-up fit against the truth: the offset found, the true offset
  // (the mean over the warm-up), and the score of both.
  const fits = [];
  const { internals } = lib;
  const rmsAt = (pts, o) => {
    if (!internals || !internals.searchOffset) return null;
    const m = Math.ceil(pts.length / 45), sample = pts.filter((_, i) => i % m === 0).map(p => ({ x: p._x, y: p._y }));
    return Math.sqrt(internals.searchOffset(graph, sample, o, 0, 1, 0.004, 20)[0].s);
  };
  // After a warm-up fit has ended: a good one started a re-pass of the
  // warm-up's points, a failed one left them in the warm-up.
  const noteFit = (self) => {
    const pts = self.phase === 'tracking' ? self._jobs.length ? self._jobs[self._jobs.length - 1].obs : [] : self.warm;
    const truths = pts.map(p => p.truth).filter(Boolean);
    if (!truths.length) return;
    const truth = { x: truths.reduce((a, s) => a + s.offE, 0) / truths.length, y: truths.reduce((a, s) => a + s.offN, 0) / truths.length };
    const o = self.offset;
    // On a straight warm-up the error splits into along the line (the
    // matcher seeds ±150 m there) and across it.
    const ax = self.along, dx = o ? o.x - truth.x : 0, dy = o ? o.y - truth.y : 0;
    const split = ax ? { along: dx * ax.ux + dy * ax.uy, across: -dx * ax.uy + dy * ax.ux } : null;
    fits.push({ dist: truths[truths.length - 1].dist, ok: self.phase === 'tracking', offset: o && { x: o.x, y: o.y, conf: o.conf, rms: o.rms }, split,
      truth, miss: o ? Math.hypot(o.x - truth.x, o.y - truth.y) : null, rmsAtTruth: rmsAt(pts, truth),
      rmsAtFit: o ? rmsAt(pts, { x: o.x, y: o.y }) : null, points: pts.length });
  };
  if (fitJobs) {
    const warmFitted = matcher._warmFitted;
    matcher._warmFitted = function (...args) {
      const r = warmFitted.apply(this, args);
      noteFit(this);
      return r;
    };
  } else {
    const warmup = matcher._warmup;
    matcher._warmup = function (ob) {
      const before = { phase: this.phase, failed: this.failedFits }, t0 = clock();
      const r = warmup.call(this, ob);
      const t = clock() - t0;
      if (this.phase === before.phase && this.failedFits === before.failed) return r;
      fitMs.push(t);
      noteFit(this);
      return r;
    };
  }
  // The live position (status().current) after each call, against the
  // driven track: the first time it sits on it, and how often it does.
  const driven = drivenPath(drive.samples);
  let firstTracking = null, firstRight = null, live = 0, liveRight = 0;
  // The offset the matcher reports after each call (status().offset)
  // against the true one at that point: within OFFSET_OK_M, and "sicher";
  // and how many offsets still compete, where the matcher tells (cands).
  const offsetCalls = [], cands = [];
  let nextTrace = 0;
  // As the page does: process in slices of MATCH_SLICE_MS while there is
  // work (the page continues on a timer; the order of work is the same).
  const process_ = (truth) => {
    const truthDist = truth.dist;
    for (;;) {
      if (sliceLog) sliceUnit = { ms: 0, kind: null, n: 0 };
      const p0 = sliceLog ? performance.now() : 0;
      const t0 = clock(), c0 = process.cpuUsage();
      const did = matcher.process(MATCH_SLICE_MS);
      if (did) {
        const c = process.cpuUsage(c0), wall = clock() - t0, cpu = (c.user + c.system) / 1000;
        passMs.push(wall);
        passCpuMs.push(cpu);
        if (sliceLog) {
          sliceLog.push({ dist: truthDist, from: p0, to: performance.now(), ms: wall, cpu, unit: sliceUnit.kind,
            unitMs: sliceUnit.ms, units: sliceUnit.n, gcMs: 0, gcKinds: '' });
        }
      }
      sliceUnit = null;
      if (!did || typeof matcher.hasWork !== 'function' || !matcher.hasWork()) break;
    }
    const st = matcher.status();
    const so = st.offset;
    if (traceM && truthDist >= nextTrace) {
      nextTrace = (Math.floor(truthDist / traceM) + 1) * traceM;
      // TRACE_FROM, TRACE_TO: metres driven within which to trace
      if (truthDist >= Number(process.env.TRACE_FROM || 0) && truthDist <= Number(process.env.TRACE_TO || Infinity)) {
        traceLine(matcher, st, truth);
      }
    }
    const offErr = so ? Math.hypot(so.e - truth.offE, so.n - truth.offN) : null;
    offsetCalls.push({ dist: truthDist, sure: !!so && so.conf === 'sicher', ok: !!so && offErr <= OFFSET_OK_M, err: offErr });
    if (so && typeof so.cands === 'number') cands.push(so.cands);
    if (st.phase !== 'tracking' || !st.current) return;
    if (firstTracking === null) firstTracking = truthDist;
    const right = driven.locate(driven.xy(st.current.lat, st.current.lon), truthDist).across <= OVERLAP_M;
    live++;
    if (right) liveRight++;
    if (right && firstRight === null) firstRight = truthDist;
  };
  const ensureTiles = async (lat, lon) => {
    const [i, j] = tileOf(lat, lon);
    const asks = [];
    for (let di = -1; di <= 1; di++) {
      for (let dj = -1; dj <= 1; dj++) {
        const ti = i + di, tj = j + dj, key = `${ti},${tj}`;
        if (tilesAsked.has(key)) continue;
        tilesAsked.add(key);
        const w = tj * TILE_LON, s = ti * TILE_LAT;
        const bbox = [w, s, w + TILE_LON, s + TILE_LAT].map(v => v.toFixed(5)).join(',');
        asks.push(getTile(relay, `/rail?bbox=${bbox}`).then(r => {
          let data = null;
          if (r.status >= 200 && r.status < 300) {
            try { data = JSON.parse(r.body); } catch { data = null; }
          }
          return { key, data };
        }));
      }
    }
    // Added in the order asked, not as the answers arrive: the graph, and
    // so every figure, is the same in every run.
    for (const { key, data } of await Promise.all(asks)) {
      tilesDone.add(key);
      if (data) graph.addData(data);
    }
  };

  // The page: states in, route points out, each fed to the matcher.
  const obs = [];
  let stoppedSince = false, lastPoint = null;
  for (const s of drive.samples) {
    if (s.speed != null && s.speed < 1) stoppedSince = true;
    if (lastPoint && distM(lastPoint.lat, lastPoint.lon, s.lat, s.lon) < TRACK_MIN_STEP_M) continue;
    lastPoint = s;
    const o = { lat: s.lat, lon: s.lon, heading: s.heading, kmh: s.speed, tunnel: s.tunnel, stopped: stoppedSince,
      t: s.time * 1000, arr: [s.lat, s.lon, s.time * 1000], seg: null, truth: s };
    stoppedSince = false;
    obs.push({ o, s });
    matcher.push(o);
    const tiles = ensureTiles(s.lat, s.lon);
    await tiles;
    process_(s);
  }
  matcher.flush();
  let longSlices = null;
  if (sliceLog) {
    await new Promise(r => setTimeout(r, 50)); // the observer hears of collections from a timer
    gcWatch.disconnect();
    for (const sl of sliceLog) {
      for (const g of gcs) {
        const over = Math.min(sl.to, g.startTime + g.duration) - Math.max(sl.from, g.startTime);
        if (over <= 0) continue;
        sl.gcMs += over;
        const kind = GC_KINDS[(g.detail && g.detail.kind) ?? g.kind] || 'gc';
        if (!sl.gcKinds.includes(kind)) sl.gcKinds += (sl.gcKinds ? '+' : '') + kind;
      }
    }
    longSlices = sliceLog.sort((a, b) => b.ms - a.ms).slice(0, slices)
      .map(({ dist, from, to, ms, cpu, unit, unitMs, units, gcMs, gcKinds }) => ({ drive: drive.name, dist, from, to, ms, cpu, unit, unitMs, units, gcMs, gcKinds }));
  }

  // The decision: the first call at which the offset is "sicher" and
  // within OFFSET_OK_M of the true one and stays within it at every later
  // call (null: it does not, up to the end of the drive).
  // Also where that last stretch within OFFSET_OK_M begins, sure or not.
  let decided = null, settled = null;
  for (let i = offsetCalls.length - 1; i >= 0 && offsetCalls[i].ok; i--) {
    settled = offsetCalls[i].dist;
    if (offsetCalls[i].sure) decided = offsetCalls[i].dist;
  }
  const sureWrong = offsetCalls.some(c => c.sure && !c.ok);
  // The stretches of calls at which the offset was "sicher" while wrong.
  const sureWrongAt = [];
  offsetCalls.forEach((c, i) => {
    if (!(c.sure && !c.ok)) return;
    const prev = offsetCalls[i - 1], last = sureWrongAt[sureWrongAt.length - 1];
    if (prev && prev.sure && !prev.ok) {
      last.to = c.dist;
      last.maxErr = Math.max(last.maxErr, c.err);
    } else {
      sureWrongAt.push({ from: c.dist, to: c.dist, maxErr: c.err });
    }
  });
  return score(drive, obs, matcher.status(), { firstTracking, firstRight, live, liveRight, stepMs, netStepMs, fitMs, refitMs, passMs,
    passCpuMs, fitJobs, fits, tiles: tilesAsked.size, decided, settled, sureWrong, sureWrongAt, cands, matcher: matcher_, longSlices });
}

// The driven path: the true positions of all samples on a local plane, to
// measure a matched position across the track actually driven (0 on the
// right track) and along it (metres ahead of the truth).
function drivenPath(samples) {
  const lat0 = samples[0].trueLat, lon0 = samples[0].trueLon;
  const kx = 111320 * Math.cos(lat0 * Math.PI / 180), ky = 111320;
  const xy = (lat, lon) => [(lon - lon0) * kx, (lat - lat0) * ky];
  const px = samples.map(s => xy(s.trueLat, s.trueLon));
  const dist = samples.map(s => s.dist);
  // Where a plane point lies against the path within ±win m of driving at d.
  const locate = (p, d, win = 30) => {
    let lo = 0, hi = dist.length - 1;
    while (lo < hi) { const m = (lo + hi) >> 1; if (dist[m] < d - win) lo = m + 1; else hi = m; }
    let best = Infinity, along = 0;
    for (let i = lo; i + 1 < dist.length && dist[i] <= d + win; i++) {
      const [ax, ay] = px[i], [bx, by] = px[i + 1];
      const dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
      const t = len2 > 0 ? Math.max(0, Math.min(1, ((p[0] - ax) * dx + (p[1] - ay) * dy) / len2)) : 0;
      const e = Math.hypot(p[0] - ax - t * dx, p[1] - ay - t * dy);
      if (e < best) { best = e; along = dist[i] + t * (dist[i + 1] - dist[i]) - d; }
    }
    return { across: best, along };
  };
  return { xy, locate };
}

// The committed outputs against the truth.
function score(drive, obs, st, timing) {
  const path_ = drivenPath(drive.samples);
  const errs = [], across = [], along = [], floor = [], wrong = [], offWay = [];
  const dump = process.env.DUMP_POINTS ? [] : null;
  let withOffset = 0, offsetOff = 0, chiCommitted = 0;
  const chi = d => Math.min(AMBIG_CAP, (d / AMBIG_SIGMA) ** 2);
  let tracked = 0, onWay = 0, onTrack = 0, noPos = 0, noWay = 0, uncommitted = 0, leadIn = 0, leadInMatched = 0;
  for (const { o, s } of obs) {
    if (!o.c) uncommitted++;
    if (s.trueWay === 0) {
      leadIn++;
      if (o.w) leadInMatched++;
      continue;
    }
    tracked++;
    if (o.o) {
      withOffset++;
      if (Math.hypot(o.o[0] - s.offE, o.o[1] - s.offN) > OFFSET_OK_M) offsetOff++;
    }
    // What a perfect projection would make of this point: the raw position
    // less the true offset, on the driven path; its along part is the noise.
    const raw = path_.xy(s.lat, s.lon);
    floor.push(Math.abs(path_.locate([raw[0] - s.offE, raw[1] - s.offN], s.dist).along));
    if (!o.m) { noPos++; wrong.push({ s, o, why: 'no position' }); continue; }
    const err = distM(o.m[0], o.m[1], s.trueLat, s.trueLon);
    const loc = path_.locate(path_.xy(o.m[0], o.m[1]), s.dist);
    errs.push(err);
    across.push(loc.across);
    along.push(Math.abs(loc.along));
    if (!o.w) { noWay++; wrong.push({ s, o, err, why: 'no way' }); continue; }
    if (o.o) {
      // The point's fit across the committed way under the committed offset.
      const kx = 111320 * Math.cos(s.lat * Math.PI / 180), ky = 111320;
      chiCommitted += chi(distToLine(s.lat - o.o[1] / ky, s.lon - o.o[0] / kx, o.w.ll));
    }
    const sameWay = o.w.wid === s.trueWay || distToLine(s.trueLat, s.trueLon, o.w.ll) <= OVERLAP_M;
    if (sameWay) onWay++;
    if (dump) dump.push([drive.name, s.dist.toFixed(1), s.speed.toFixed(1), loc.along.toFixed(2), loc.across.toFixed(2),
      sameWay ? 1 : 0, o.w.wid, s.trueWay, o.out ? 1 : 0,
      o.o ? ((o.o[0] - s.offE) * Math.sin(s.heading) + (o.o[1] - s.offN) * Math.cos(s.heading)).toFixed(2) : '-',
      o._dbg || ''].join(' '));
    if (sameWay || loc.across <= OVERLAP_M) onTrack++;
    else wrong.push({ s, o, err, why: `way ${o.w.wid}`, across: loc.across });
    if (!sameWay && loc.across <= OVERLAP_M) offWay.push({ s, o, err, why: `way ${o.w.wid}`, along: loc.along });
  }
  if (dump) fs.appendFileSync(process.env.DUMP_POINTS, dump.join('\n') + '\n');
  const lastS = drive.samples[drive.samples.length - 1];
  for (const a of [errs, across, along, floor]) a.sort((x, y) => x - y);
  // What the matcher committed, as one digest: two versions that agree on it
  // placed every point alike.
  const digest = crypto.createHash('sha256')
    .update(JSON.stringify(obs.map(({ o }) => [o.m, o.w ? o.w.wid : null, o.o, o.out, o.re, o.c]))).digest('hex');
  return {
    name: drive.name, category: drive.category || category(drive.name), km: lastS.dist / 1000, points: obs.length,
    withOffset, offsetOff, wrongOffset: offsetOff * 2 > withOffset, tracked,
    ambiguous: null, chiCommitted, chiRef: null, onWay, onTrack, noPos, noWay, uncommitted,
    leadIn, leadInMatched, errs, across, along, floor, recoveries: st.recoveries, ...timing, wrong, offWay, digest,
    offset: st.offset, trueOffset: { e: lastS.offE, n: lastS.offN },
    placed: Float64Array.from(obs.flatMap(({ o }) => o.m ? [o.m[0], o.m[1]] : [NaN, NaN])),
  };
}

// Stretches of consecutive points off the driven track (or, from r.offWay,
// on it but on another way than the true one), for reading.
function wrongStretches(r, list = r.wrong) {
  const out = [];
  for (const w of list) {
    const last = out[out.length - 1];
    if (last && last.why === w.why && w.s.dist - last.to < 60) {
      last.to = w.s.dist;
      last.n++;
      last.maxErr = Math.max(last.maxErr, w.err ?? 0);
      if (w.along !== undefined) last.along.push(w.along);
    } else {
      out.push({ from: w.s.dist, to: w.s.dist, n: 1, why: w.why, trueWay: w.s.trueWay, maxErr: w.err ?? 0,
        across: w.across ?? null, lat: w.s.trueLat, lon: w.s.trueLon, along: w.along === undefined ? null : [w.along] });
    }
  }
  return out;
}

const pct = (a, b) => 100 * a / Math.max(1, b);

function summary(results) {
  const pool = k => results.flatMap(r => r[k]).sort((a, b) => a - b);
  const errs = pool('errs'), across = pool('across'), along = pool('along'), floor = pool('floor');
  const steps = pool('stepMs'), netSteps = pool('netStepMs'), fits = pool('fitMs'), refits = pool('refitMs');
  const passes = pool('passMs'), passesCpu = pool('passCpuMs');
  const goodFits = results.flatMap(r => r.fits).filter(f => f.ok), offFits = goodFits.filter(f => f.miss > FIT_OFF_M);
  const sum = k => results.reduce((a, r) => a + r[k], 0);
  const first = results.map(r => r.firstTracking).filter(v => v !== null).sort((a, b) => a - b);
  const decided = results.map(r => r.decided).filter(v => v !== null && v !== undefined).sort((a, b) => a - b);
  const settled = results.map(r => r.settled).filter(v => v !== null && v !== undefined).sort((a, b) => a - b);
  const cands = pool('cands');
  return {
    drives: results.length, km: sum('km'), points: sum('points'), tracked: sum('tracked'),
    onWay: sum('onWay'), onWayPct: pct(sum('onWay'), sum('tracked')),
    onTrack: sum('onTrack'), onTrackPct: pct(sum('onTrack'), sum('tracked')),
    noPos: sum('noPos'), noWay: sum('noWay'), uncommitted: sum('uncommitted'), leadInMatched: sum('leadInMatched'),
    errP50: quantile(errs, 0.5), errP95: quantile(errs, 0.95), errMax: errs[errs.length - 1],
    acrossP95: quantile(across, 0.95), acrossMax: across[across.length - 1], alongP95: quantile(along, 0.95),
    floorP50: quantile(floor, 0.5), floorP95: quantile(floor, 0.95),
    firstTrackingMedian: quantile(first, 0.5), firstTrackingMax: first[first.length - 1],
    neverTracking: results.filter(r => r.firstTracking === null).length,
    firstRightMedian: quantile(results.map(r => r.firstRight).filter(v => v !== null).sort((a, b) => a - b), 0.5),
    firstRightMax: Math.max(...results.map(r => r.firstRight).filter(v => v !== null)),
    neverRight: results.filter(r => r.firstRight === null).length, liveRightPct: pct(sum('liveRight'), sum('live')),
    recoveries: sum('recoveries'), stepP50: quantile(steps, 0.5), stepP99: quantile(steps, 0.99),
    stepMax: steps[steps.length - 1], fitP50: quantile(fits, 0.5), fitMax: fits[fits.length - 1], fits: fits.length,
    netStepP50: quantile(netSteps, 0.5), netStepP99: quantile(netSteps, 0.99), netStepMax: netSteps[netSteps.length - 1],
    refits: refits.length, refitP50: quantile(refits, 0.5), refitMax: refits[refits.length - 1],
    refitP99: quantile(refits, 0.99), refitsInSteps: results.some(r => !r.fitJobs),
    passP99: quantile(passes, 0.99), passMax: passes[passes.length - 1], passCpuP99: quantile(passesCpu, 0.99), passCpuMax: passesCpu[passesCpu.length - 1],
    digest: crypto.createHash('sha256').update(results.map(r => r.digest).join()).digest('hex').slice(0, 16),
    wrongOffset: results.filter(r => r.wrongOffset).length, sureWrong: results.filter(r => r.sureWrong).length,
    ambiguous: results.some(r => r.ambiguous !== null) ? results.filter(r => r.ambiguous).length : null,
    onWayClearPct: pct(results.filter(r => !r.ambiguous).reduce((a, r) => a + r.onWay, 0),
      results.filter(r => !r.ambiguous).reduce((a, r) => a + r.tracked, 0)),
    decidedMedian: quantile(decided, 0.5), decidedMax: decided[decided.length - 1],
    neverDecided: results.length - decided.length,
    settledMedian: quantile(settled, 0.5), settledMax: settled[settled.length - 1], neverSettled: results.length - settled.length,
    candsP50: cands.length ? quantile(cands, 0.5) : null, candsMax: cands.length ? cands[cands.length - 1] : null,
    goodFits: goodFits.length, fitsOff: offFits.length, fitsOffStraight: offFits.filter(f => f.split).length,
    fitsOffAlong: offFits.filter(f => f.split && Math.abs(f.split.across) <= FIT_OFF_M).length,
  };
}

function driveRow(r) {
  const steps = [...r.stepMs].sort((a, b) => a - b);
  return {
    drive: r.name, km: r.km, points: r.points, onWayPct: pct(r.onWay, r.tracked), onTrackPct: pct(r.onTrack, r.tracked),
    errP50: quantile(r.errs, 0.5), errP95: quantile(r.errs, 0.95), errMax: r.errs[r.errs.length - 1],
    acrossP95: quantile(r.across, 0.95), floorP95: quantile(r.floor, 0.95), firstTracking: r.firstTracking,
    firstRight: r.firstRight, liveRightPct: pct(r.liveRight, r.live),
    recoveries: r.recoveries, stepP50: quantile(steps, 0.5), stepP99: quantile(steps, 0.99),
    fitMax: r.fitMs.length ? Math.max(...r.fitMs) : null, fitsOff: r.fits.filter(f => f.ok && f.miss > FIT_OFF_M).length,
    noWay: r.noWay, noPos: r.noPos, uncommitted: r.uncommitted, digest: r.digest.slice(0, 16),
    category: r.category, wrongOffset: r.wrongOffset, offsetOffPct: pct(r.offsetOff, r.withOffset), decided: r.decided,
    settled: r.settled,
    sureWrong: r.sureWrong,
  };
}

function fmt(v, d = 1) { return v === null || v === undefined || Number.isNaN(v) ? '–' : v.toFixed(d); }

function printTable(results, verbose) {
  console.log('drive                km    pts  way %  track %  err p50   p95   max  across p95  floor p95  first trk   first ok  recov  step p50   p99  fit ms');
  for (const r of results) {
    const x = driveRow(r);
    console.log(`${x.drive.replace(/\.jsonl$/, '').padEnd(18)} ${fmt(x.km, 2).padStart(5)} ${String(x.points).padStart(6)}` +
      ` ${fmt(x.onWayPct, 2).padStart(6)} ${fmt(x.onTrackPct, 2).padStart(8)}  ${fmt(x.errP50, 2).padStart(6)} ${fmt(x.errP95, 2).padStart(5)}` +
      ` ${fmt(x.errMax, 1).padStart(5)} ${fmt(x.acrossP95, 2).padStart(11)} ${fmt(x.floorP95, 2).padStart(10)}` +
      ` ${(x.firstTracking === null ? 'never' : fmt(x.firstTracking, 0) + ' m').padStart(10)}` +
      ` ${(x.firstRight === null ? 'never' : fmt(x.firstRight, 0) + ' m').padStart(10)} ${String(x.recoveries).padStart(6)}` +
      ` ${fmt(x.stepP50, 3).padStart(9)} ${fmt(x.stepP99, 2).padStart(5)} ${fmt(x.fitMax, 0).padStart(7)}` +
      (x.noWay || x.noPos ? `  ${x.noWay} without way, ${x.noPos} without position` : '') +
      (r.chiRef !== null ? `  ${r.ambiguous ? 'ambiguous' : 'decidable'} (χ² across ${fmt(r.chiCommitted, 0)}, from the true offset ${fmt(r.chiRef, 0)})` : '') +
      (x.uncommitted ? `  (${x.uncommitted} not committed)` : ''));
    if (verbose) {
      for (const f of r.fits) {
        console.log(`    fit at ${fmt(f.dist, 0)} m over ${f.points} points: ` + (f.ok
          ? `offset ${fmt(f.offset.x, 1)},${fmt(f.offset.y, 1)} ${f.offset.conf} (score rms ${fmt(f.rmsAtFit, 2)} m)`
          : 'failed') + `; true ${fmt(f.truth.x, 1)},${fmt(f.truth.y, 1)} (score rms ${fmt(f.rmsAtTruth, 2)} m)` +
          (f.ok ? `, ${fmt(f.miss, 1)} m off` : '') +
          (f.split ? ` (straight: ${fmt(f.split.along, 1)} along, ${fmt(f.split.across, 1)} across)` : ''));
      }
      for (const w of wrongStretches(r)) {
        console.log(`    ${fmt(w.from, 0)}–${fmt(w.to, 0)} m: ${w.n} pts on ${w.why} (true way ${w.trueWay}), ` +
          `${w.across === null ? '' : fmt(w.across, 1) + ' m across, '}error up to ${fmt(w.maxErr, 1)} m, at ${w.lat.toFixed(5)},${w.lon.toFixed(5)}`);
      }
      for (const w of wrongStretches(r, r.offWay)) {
        console.log(`    ${fmt(w.from, 0)}–${fmt(w.to, 0)} m: ${w.n} pts on the driven track but on ${w.why} (true way ${w.trueWay}), ` +
          `along ${w.along.map(a => (a >= 0 ? '+' : '') + fmt(a, 1)).join(' ')} m, at ${w.lat.toFixed(5)},${w.lon.toFixed(5)}`);
      }
      for (const w of r.sureWrongAt || []) {
        console.log(`    ${fmt(w.from, 0)}–${fmt(w.to, 0)} m: offset "sicher" while up to ${fmt(w.maxErr, 1)} m off`);
      }
      const off = r.offset ? `${fmt(r.offset.e, 1)},${fmt(r.offset.n, 1)} (${r.offset.conf})` : 'none';
      console.log(`    final offset ${off}, true ${fmt(r.trueOffset.e, 1)},${fmt(r.trueOffset.n, 1)}; ${r.tiles} tiles`);
    }
  }
  const s = summary(results);
  console.log(`\noverall: ${s.drives} drives, ${fmt(s.km, 1)} km, ${s.points} points (${s.tracked} on mapped track)`);
  console.log(`  on the true way       ${fmt(s.onWayPct, 2)} % (way id, or a way within ${OVERLAP_M} m of the true position)`);
  console.log(`  on the driven track   ${fmt(s.onTrackPct, 2)} % (also: within ${OVERLAP_M} m of the driven path; ` +
    `${s.noWay} without way, ${s.noPos} without position, ${s.uncommitted} not committed)`);
  console.log(`  position error        p50 ${fmt(s.errP50, 2)} m, p95 ${fmt(s.errP95, 2)} m, max ${fmt(s.errMax, 1)} m`);
  console.log(`    across the track    p95 ${fmt(s.acrossP95, 2)} m, max ${fmt(s.acrossMax, 1)} m; along p95 ${fmt(s.alongP95, 2)} m`);
  console.log(`    noise floor         p50 ${fmt(s.floorP50, 2)} m, p95 ${fmt(s.floorP95, 2)} m (along part of the noise: raw less the true offset, projected)`);
  console.log(`  first tracking        median ${fmt(s.firstTrackingMedian, 0)} m, max ${fmt(s.firstTrackingMax, 0)} m driven, never ${s.neverTracking}`);
  console.log(`  live position right   first after median ${fmt(s.firstRightMedian, 0)} m, max ${fmt(s.firstRightMax, 0)} m, never ${s.neverRight};` +
    ` on the driven track after ${fmt(s.liveRightPct, 1)} % of the calls while tracking`);
  console.log(`  offset right          from median ${fmt(s.settledMedian, 0)} m, max ${fmt(s.settledMax, 0)} m driven, never ${s.neverSettled}` +
    ` (status().offset within ${OFFSET_OK_M} m of the true offset from then on)`);
  console.log(`  offset decided        after median ${fmt(s.decidedMedian, 0)} m, max ${fmt(s.decidedMax, 0)} m driven, never ${s.neverDecided}` +
    ` (status().offset "sicher" and within ${OFFSET_OK_M} m of the true offset from then on)`);
  console.log(`  wrong offset          ${s.wrongOffset} drives (most committed points more than ${OFFSET_OK_M} m off the true offset);` +
    ` "sicher" while more than ${OFFSET_OK_M} m off in ${s.sureWrong}` + (s.candsP50 !== null ? `; competing offsets p50 ${fmt(s.candsP50, 0)}, max ${fmt(s.candsMax, 0)}` : ''));
  if (s.ambiguous !== null) console.log(`  ambiguous             ${s.ambiguous} drives placed wrongly (below ${AMBIG_WAY} % on the true way or error p50 above ${AMBIG_ERR_M} m)` +
    ` whose committed ways and offsets fit the points across the track as well as what the matcher commits from the true offset` +
    ` (χ² within ${AMBIG_CHI2}); the others ${fmt(s.onWayClearPct, 2)} % on the true way`);
  console.log(`  recoveries            ${s.recoveries}`);
  if (s.refitsInSteps) {
    console.log(`  step time             p50 ${fmt(s.stepP50, 3)} ms, p99 ${fmt(s.stepP99, 2)} ms, max ${fmt(s.stepMax, 1)} ms (recovery re-fits included)`);
    console.log(`    without re-fits     p50 ${fmt(s.netStepP50, 3)} ms, p99 ${fmt(s.netStepP99, 2)} ms, max ${fmt(s.netStepMax, 1)} ms`);
  } else {
    console.log(`  step time             p50 ${fmt(s.stepP50, 3)} ms, p99 ${fmt(s.stepP99, 2)} ms, max ${fmt(s.stepMax, 1)} ms (re-fits run apart)`);
  }
  console.log(`  recovery re-fits      ${s.refits}: p50 ${fmt(s.refitP50, 1)} ms, p99 ${fmt(s.refitP99, 1)} ms, max ${fmt(s.refitMax, 1)} ms` +
    (s.refitsInSteps ? ' (inside steps)' : ' (each summed over its slices)'));
  console.log(`  warm-up fit           p50 ${fmt(s.fitP50, 0)} ms, max ${fmt(s.fitMax, 0)} ms (${s.fits} fits)`);
  console.log(`    off the true offset ${s.fitsOff} of ${s.goodFits} good fits more than ${FIT_OFF_M} m off (${fmt(pct(s.fitsOff, s.goodFits), 1)} %;` +
    ` ${s.fitsOffStraight} on a straight warm-up, ${s.fitsOffAlong} of them within ${FIT_OFF_M} m across, off only along)`);
  console.log(`  process(${MATCH_SLICE_MS}) slice     p99 ${fmt(s.passP99, 2)} ms, max ${fmt(s.passMax, 0)} ms (the page's longest block);` +
    ` CPU p99 ${fmt(s.passCpuP99, 2)} ms, max ${fmt(s.passCpuMax, 0)} ms`);
  if (s.leadInMatched) console.log(`  lead-in points put on a track: ${s.leadInMatched}`);
  console.log(`  committed outputs     digest ${s.digest} (equal digests: every point placed alike)`);
}

// A drive's category from its name: the name less ".jsonl" and a trailing
// number ("b-main-03.jsonl" → "b-main").
function category(name) {
  return name.replace(/\.jsonl$/, '').replace(/-\d+$/, '') || name;
}

// Drive files from the arguments, grouped by the .osm.pbf they were made
// from. A folder gives its *.jsonl; a folder without any but with folders
// that hold some gives those (bench/make_drives.sh's OUT/cat). Each drive's
// category is its folder's name when the drives come from more than one
// folder, else the drive name's prefix (category()).
function collect(args, dataDirs, rate) {
  const files = [];
  const jsonl = dir => fs.readdirSync(dir).sort().filter(f => f.endsWith('.jsonl')).map(f => path.join(dir, f));
  for (const a of args) {
    if (!fs.statSync(a).isDirectory()) { files.push({ file: a, folder: null }); continue; }
    const own = jsonl(a);
    if (!own.length) {
      for (const sub of fs.readdirSync(a).sort()) {
        const dir = path.join(a, sub);
        if (fs.statSync(dir).isDirectory()) for (const f of jsonl(dir)) files.push({ file: f, folder: dir });
      }
    }
    for (const f of own) files.push({ file: f, folder: a });
  }
  const folders = new Set(files.map(f => f.folder));
  const byFolder = folders.size > 1;
  const groups = new Map();
  for (const { file: f, folder } of files) {
    const d = rate ? resampled(readDrive(f), rate) : readDrive(f);
    d.category = byFolder && folder ? path.basename(folder) : category(d.name);
    const name = d.header.pbf;
    if (!name) throw new Error(`${f}: no drivegen header`);
    const pbf = [path.dirname(f), ...dataDirs].map(dir => path.join(dir, name)).find(p => fs.existsSync(p));
    if (!pbf) throw new Error(`${f}: ${name} not found in ${[path.dirname(f), ...dataDirs].join(', ')}`);
    if (!groups.has(pbf)) groups.set(pbf, []);
    groups.get(pbf).push(d);
  }
  return groups;
}

// Runs drives grouped by pbf (a Map pbf → drives) against one relay per pbf,
// each drive through every matcher file in turn (same tiles, same order);
// returns one list of results per matcher file.
async function evaluateVersions(groups, relay, matchers, runOpts = {}) {
  const results = matchers.map(() => []);
  for (const [pbf, drives] of groups) {
    const r = await startRelay(relay, pbf);
    try {
      for (const d of drives) {
        for (let k = 0; k < matchers.length; k++) {
          const res = await runDrive(d, r, matchers[k], runOpts);
          if (runOpts.ambiguity) {
            res.ambiguous = false;
            const errs = [...res.errs].sort((a, b) => a - b);
            if (pct(res.onWay, res.tracked) < AMBIG_WAY || quantile(errs, 0.5) > AMBIG_ERR_M) {
              const ref = await runDrive(d, r, matchers[k], { ...runOpts, hint: 'known' });
              res.chiRef = ref.chiCommitted;
              res.ambiguous = res.chiCommitted <= ref.chiCommitted + AMBIG_CHI2;
            }
          }
          results[k].push(res);
        }
      }
    } finally {
      r.stop();
    }
  }
  return results;
}

// The same with one matcher file (web/matcher.js unless given).
async function evaluate(groups, relay, matcher = MATCHER) {
  return (await evaluateVersions(groups, relay, [matcher]))[0];
}

// Results by category, in the order first seen.
function byCategory(results) {
  const cats = new Map();
  for (const r of results) {
    if (!cats.has(r.category)) cats.set(r.category, []);
    cats.get(r.category).push(r);
  }
  return cats;
}

// The figures per category and overall, one row per matcher version (a
// single version: one row per category).
function printCategories(versions, names) {
  const cats = [...byCategory(versions[0]).keys()];
  const head = 'category      ' + (versions.length > 1 ? 'version      ' : '') +
    'drives    km   way %  track %  err p50   p95  wrong off  sure≠  first trk p50/max  right from p50/max never' +
    '  decided p50/max never  slice p99   max' +
    (versions.some(v => v.some(r => r.cands.length)) ? '  cands p50/max' : '') +
    (versions[0].some(r => r.ambiguous !== null) ? '  ambig  way % clear' : '');
  console.log(head);
  const line = (cat, k, rs) => {
    const s = summary(rs);
    const label = k === 0 ? cat.padEnd(13) : ' '.repeat(13);
    console.log(`${label} ${versions.length > 1 ? names[k].slice(0, 12).padEnd(12) + ' ' : ''}${String(s.drives).padStart(6)}` +
      ` ${fmt(s.km, 1).padStart(5)} ${fmt(s.onWayPct, 2).padStart(7)} ${fmt(s.onTrackPct, 2).padStart(8)}` +
      ` ${fmt(s.errP50, 2).padStart(8)} ${fmt(s.errP95, 1).padStart(5)} ${String(s.wrongOffset).padStart(10)} ${String(s.sureWrong).padStart(6)}` +
      ` ${(fmt(s.firstTrackingMedian, 0) + '/' + fmt(s.firstTrackingMax, 0) + (s.neverTracking ? ` (${s.neverTracking}×∞)` : '')).padStart(18)}` +
      ` ${(fmt(s.settledMedian, 0) + '/' + fmt(s.settledMax, 0)).padStart(19)} ${String(s.neverSettled).padStart(5)}` +
      ` ${(fmt(s.decidedMedian, 0) + '/' + fmt(s.decidedMax, 0)).padStart(16)} ${String(s.neverDecided).padStart(5)}` +
      ` ${fmt(s.passP99, 2).padStart(10)} ${fmt(s.passMax, 0).padStart(5)}` +
      (s.candsP50 !== null ? `  ${(fmt(s.candsP50, 0) + '/' + fmt(s.candsMax, 0)).padStart(13)}` : '') +
      (s.ambiguous !== null ? ` ${String(s.ambiguous).padStart(6)} ${fmt(s.onWayClearPct, 2).padStart(11)}` : ''));
  };
  for (const cat of [...cats, 'all']) {
    versions.forEach((rs, k) => line(cat, k, cat === 'all' ? rs : rs.filter(r => r.category === cat)));
  }
  console.log(`\n  way %, track %: committed points on the true way, on the driven track; err: committed position from the true one, m` +
    `\n  wrong off: drives where more than half the committed points carry an offset more than ${OFFSET_OK_M} m from the true one` +
    `\n  sure≠: drives where status().offset was "sicher" at some call while more than ${OFFSET_OK_M} m off` +
    `\n  first trk: m driven to the first "tracking"; right from: m driven to the first call from which status().offset stays` +
    `\n    within ${OFFSET_OK_M} m of the true offset to the end; decided: the same, from a call at which it is "sicher"` +
    `\n    (never: drives without; median/max of the others)` +
    `\n  slice: one process(${MATCH_SLICE_MS}) call, wall-clock ms` +
    (versions.some(v => v.some(r => r.cands.length)) ? '\n  cands: status().offset.cands (competing offsets) over all calls that report it' : '') +
    (versions[0].some(r => r.ambiguous !== null)
      ? `\n  ambig: drives placed wrongly (below ${AMBIG_WAY} % on the true way or error p50 above ${AMBIG_ERR_M} m) whose committed ways` +
        `\n    and offsets fit the points across the track as well as what the matcher commits from the true offset (χ² within` +
        `\n    ${AMBIG_CHI2}); way % clear: the other drives`
      : ''));
}

// Two versions' committed outputs, drive by drive.
function printAgreement(versions, names) {
  const [a, b] = versions;
  const differ = a.filter((r, i) => r.digest !== b[i].digest);
  console.log(`\n${names[0]} and ${names[1]} placed every point alike in ${a.length - differ.length} of ${a.length} drives` +
    (differ.length === a.length ? '' : differ.length ? `; differ: ${differ.map(r => r.name.replace(/\.jsonl$/, '')).join(', ')}` : ''));
  // How far apart the two placed the same points, where they differ.
  const apart = [];
  let points = 0;
  for (const r of differ) {
    const q = b[a.indexOf(r)].placed, p = r.placed;
    if (q.length !== p.length) continue;
    points += p.length / 2;
    for (let i = 0; i < p.length; i += 2) {
      const d = Number.isNaN(p[i]) || Number.isNaN(q[i]) ? (Number.isNaN(p[i]) === Number.isNaN(q[i]) ? 0 : Infinity) : distM(p[i], p[i + 1], q[i], q[i + 1]);
      if (d > 0.001) apart.push(d);
    }
  }
  if (!differ.length) return;
  apart.sort((x, y) => x - y);
  console.log(`  in those drives ${apart.length} of ${points} points placed more than 1 mm apart` + (apart.length
    ? `: p50 ${fmt(quantile(apart, 0.5), 3)} m, p95 ${fmt(quantile(apart, 0.95), 2)} m, max ${fmt(apart[apart.length - 1], 2)} m;` +
      ` over 0.2 m ${apart.filter(d => d > 0.2).length}, over 1 m ${apart.filter(d => d > 1).length}` : ''));
}

// Names for matcher files: the file names, or the folders when those agree.
function versionNames(files) {
  const base = files.map(f => path.basename(f, '.js'));
  if (new Set(base).size === files.length) return base;
  return files.map((f, i) => `${i + 1}:${path.basename(path.dirname(path.resolve(f)))}/${base[i]}`);
}

async function main() {
  const opts = { relay: path.join(ROOT, 'build/release/Orvek_TSC_Trassenblick'), data: [path.join(ROOT, '../shared/data')],
    verbose: false, json: false, matchers: [] };
  const args = [];
  for (const a of process.argv.slice(2)) {
    if (a.startsWith('--relay=')) opts.relay = a.slice(8);
    else if (a.startsWith('--matcher=')) opts.matchers.push(path.resolve(a.slice(10)));
    else if (a.startsWith('--compare=')) opts.compare = path.resolve(a.slice(10));
    else if (a.startsWith('--data=')) opts.data = [a.slice(7)];
    else if (a === '--verbose') opts.verbose = true;
    else if (a === '--json') opts.json = true;
    else if (a.startsWith('--trace=')) opts.trace = Number(a.slice(8));
    else if (a === '--hint=learned' || a === '--hint=known' || /^--hint=wrong:\d+(\.\d+)?(:along)?$/.test(a)) opts.hint = a.slice(7);
    else if (a === '--ambiguity') opts.ambiguity = true;
    else if (/^--rate=\d+(\.\d+)?$/.test(a) && Number(a.slice(7)) > 0) opts.rate = Number(a.slice(7));
    else if (/^--slices=\d+$/.test(a)) opts.slices = Number(a.slice(9));
    else if (a.startsWith('--')) { console.error(`unknown option ${a}`); process.exit(2); }
    else args.push(a);
  }
  if (!opts.matchers.length) opts.matchers.push(MATCHER);
  if (opts.compare) opts.matchers.unshift(opts.compare);
  if (!args.length || opts.matchers.length > 2) {
    console.error('usage: node bench/match_eval.js [--relay=FILE] [--matcher=FILE [--matcher=FILE] | --compare=OLD [--matcher=NEW]]\n' +
      '  [--data=DIR] [--hint=learned|known|wrong:D[:along]] [--rate=HZ] [--ambiguity] [--slices=N] [--trace=M] [--verbose] [--json] DRIVE_OR_FOLDER...');
    process.exit(2);
  }
  if (opts.trace) {
    // Each drive alone with the newest matcher, its hypotheses every --trace metres.
    for (const [pbf, drives] of collect(args, opts.data, opts.rate)) {
      const relay = await startRelay(opts.relay, pbf);
      try {
        for (const d of drives) {
          console.log(d.name);
          await runDrive(d, relay, opts.matchers[opts.matchers.length - 1], { traceM: opts.trace, hint: opts.hint });
        }
      } finally { relay.stop(); }
    }
    return;
  }
  const names = versionNames(opts.matchers);
  const versions = await evaluateVersions(collect(args, opts.data, opts.rate), opts.relay, opts.matchers, { hint: opts.hint, ambiguity: opts.ambiguity, slices: opts.slices || 0 });
  const categories = rs => Object.fromEntries([...byCategory(rs)].map(([c, list]) => [c, summary(list)]));
  if (opts.json) {
    const one = rs => ({ drives: rs.map(driveRow), overall: summary(rs), categories: categories(rs),
      wrong: Object.fromEntries(rs.map(r => [r.name, wrongStretches(r)])) });
    if (versions.length === 1) console.log(JSON.stringify(one(versions[0]), null, 1));
    else console.log(JSON.stringify({ versions: versions.map((rs, k) => ({ matcher: opts.matchers[k], ...one(rs) })) }, null, 1));
  } else if (versions.length === 1) {
    printTable(versions[0], opts.verbose);
    if (byCategory(versions[0]).size > 1) {
      console.log('');
      printCategories(versions, names);
    }
  } else {
    if (opts.verbose) {
      versions.forEach((rs, k) => {
        console.log(`== ${opts.matchers[k]}`);
        printTable(rs, true);
        console.log('');
      });
    }
    console.log(opts.matchers.map((f, k) => `${names[k]}: ${f}`).join('\n') + '\n');
    printCategories(versions, names);
    printAgreement(versions, names);
  }
  if (opts.slices && !opts.json) printSlices(versions, names, opts.slices);
}

// --slices=N: each version's longest slice per category and its N longest
// slices over all drives, with the longest unit of work in each (a step, a
// warm-up point, a piece of a fit, a point of a re-pass) and the garbage
// collection within it.
function printSlices(versions, names, count) {
  const line = x => `${fmt(x.ms, 1).padStart(7)} ms (CPU ${fmt(x.cpu, 1).padStart(6)})  ${x.drive.replace(/\.jsonl$/, '').padEnd(14)}` +
    ` ${fmt(x.dist, 0).padStart(5)} m  ${String(x.units).padStart(4)} units, longest ${x.unit || '–'} ${fmt(x.unitMs, 1)} ms` +
    (x.gcMs > 0.05 ? `, GC ${fmt(x.gcMs, 1)} ms (${x.gcKinds})` : '');
  versions.forEach((rs, k) => {
    console.log(`\n${versions.length > 1 ? names[k] + ': ' : ''}longest process(${MATCH_SLICE_MS}) slice per category`);
    for (const [cat, list] of byCategory(rs)) {
      const top = list.flatMap(r => r.longSlices || []).sort((a, b) => b.ms - a.ms)[0];
      if (top) console.log(`  ${cat.padEnd(10)} ${line(top)}`);
    }
    console.log(`the ${count} longest slices`);
    for (const x of rs.flatMap(r => r.longSlices || []).sort((a, b) => b.ms - a.ms).slice(0, count)) console.log(`  ${line(x)}`);
  });
}

module.exports = { readDrive, startRelay, runDrive, evaluate, evaluateVersions, collect, category, byCategory, summary, driveRow,
  wrongStretches };

if (require.main === module) {
  main().catch(e => { console.error(e.stack || String(e)); process.exit(1); });
}
