#!/usr/bin/env node
'use strict';
// Page benchmark of the alignment: the map page in headless chromium with
// matching active, rail tiles from the built relay on an extract, and states
// of drives made by tools/drivegen arriving through the event stream at 20
// per second (positions interpolated between the drive's 250 ms samples).
//
// 1. A long drive (30 minutes): long tasks (over 50 ms) on the page's main
//    thread, the time of render and of each matcher pass, the heap after
//    garbage collection every minute, and the error of the committed
//    positions against the drive's truth.
// 2. Ten drives of 4 km, each in a fresh browser profile: the time from the
//    first state of the run to "tracking"; then on until the offset is
//    learned (a certain offset is stored only with committed points, and on
//    lines of several tracks points commit only 3 km behind the train), and
//    the same drive again as a new run in the same profile, where the
//    learned offset of the area is the hint. --parallel pages at a time,
//    each with its own stream.
//
// Usage: node bench/page_match.js [--minutes=30] [--rate=20] [--drives=10]
//          [--parallel=1] [--pbf=demo/baltimore.osm.pbf] [--seed=30] [--profile=S]
//   --minutes=0 or --drives=0 leaves out that part; --align=off runs the long
//   drive with alignment switched off, the page's own cost as a baseline.
//   The long drive's CPU time per state (the renderer's main thread, and
//   the whole renderer) comes from chromium's own counters; --profile=S
//   samples the page's functions for S seconds from the first time 300
//   points wait in the matcher (the time per function, in it and in what
//   it called), and traces the S seconds after that (the main thread's
//   CPU time per kind of work: script, style, layout, paint …). --why=S
//   traces the long drive's S seconds from its first minute on, and prints
//   each task over 50 ms in them with what it spent its time on and its CPU
//   time (the full collection the benchmark asks for every minute shows
//   there as a task of garbage collection alone; the page's long tasks do
//   not count it).
// Needs the built relay and drivegen (cmake --build build/release) and chromium.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { startRelay, ROOT } = require('../tests/browser/support/relay');
const { FakeEvents } = require('../tests/browser/support/events');
const { launch, newContext, newPage } = require('../tests/browser/support/browser');
const { pageCpu, profileJs, traceWork, traceTasks, median, pct } = require('./page_fixture');

const arg = (name, def) => { const a = process.argv.find(x => x.startsWith(`--${name}=`)); return a ? a.split('=')[1] : def; };
const MINUTES = Number(arg('minutes', 30)), RATE = Number(arg('rate', 20)), DRIVES = Number(arg('drives', 10));
const PARALLEL = Math.max(1, Number(arg('parallel', 1)));
const PBF = path.resolve(arg('pbf', path.join(ROOT, 'demo/baltimore.osm.pbf')));
const SEED = Number(arg('seed', 30));
const ALIGN = arg('align', 'on') !== 'off';
const PROFILE_S = Number(arg('profile', 0)), PROFILE_PENDING = 300, WHY_S = Number(arg('why', 0));
const DRIVEGEN = path.join(process.env.ORVEK_BUILD || path.join(ROOT, 'build/release'), 'tools/drivegen/drivegen');
const SAMPLE_MS = 250;
const SHORT_KM = 4;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'page-match-'));

function makeDrive(seed, km) {
  const file = path.join(tmp, `drive-${seed}.jsonl`);
  execFileSync(DRIVEGEN, [`--pbf=${PBF}`, `--seed=${seed}`, `--length=${km}`, '--offset=150-250', '--start=main',
    '--kinds=rail', `--out=${file}`], { stdio: 'ignore' });
  return fs.readFileSync(file, 'utf8').split('\n').filter(l => l.startsWith('{')).map(l => JSON.parse(l));
}

// The state at `ms` into the drive, positions and truth interpolated.
function stateAt(drive, ms) {
  const k = Math.min(drive.length - 1, Math.floor(ms / SAMPLE_MS));
  const a = drive[k], b = drive[Math.min(drive.length - 1, k + 1)], f = k + 1 < drive.length ? (ms % SAMPLE_MS) / SAMPLE_MS : 0;
  const mix = (x, y) => x + (y - x) * f;
  return {
    lat: Number(mix(a.lat, b.lat).toFixed(7)), lon: Number(mix(a.lon, b.lon).toFixed(7)),
    speed: mix(a.speed, b.speed), heading: a.heading, tunnel: a.tunnel,
    truth: [mix(a.trueLat, b.trueLat), mix(a.trueLon, b.trueLon)], dist: mix(a.dist, b.dist),
  };
}

function distM(a, b) {
  const r = Math.PI / 180;
  const h = Math.sin((b[0] - a[0]) * r / 2) ** 2 + Math.cos(a[0] * r) * Math.cos(b[0] * r) * Math.sin((b[1] - a[1]) * r / 2) ** 2;
  return 2 * 6371000 * Math.asin(Math.min(1, Math.sqrt(h)));
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function heapMB(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / 1048576;
}

// Times render and every matcher pass, watches long tasks and notes when
// the first state came and when "tracking" was first shown.
const INSTRUMENT = () => {
  window.longTasks = [];
  new PerformanceObserver(list => { for (const e of list.getEntries()) longTasks.push(e.duration); })
    .observe({ type: 'longtask', buffered: false });
  window.renderMs = [];
  window.passMs = [];
  window.firstAt = null;
  window.trackingAt = null;
  const plainRender = render, plainRun = runMatcher;
  render = s => {
    const t = performance.now();
    plainRender(s);
    renderMs.push(performance.now() - t);
    if (firstAt === null && track.length) firstAt = t;
    if (trackingAt === null && matchingActive() && matcher.status().phase === 'tracking') trackingAt = performance.now();
  };
  window.passWaiting = [];   // points waiting in the matcher after each pass
  runMatcher = () => {
    const t = performance.now();
    plainRun();
    passMs.push(performance.now() - t);
    passWaiting.push(pending.length);
  };
  // Calls of 30 ms and more, by what was running (the outermost one named).
  window.slowCalls = [];
  let depth = 0;
  const timed = (name, fn, self) => function (...args) {
    const t = performance.now();
    depth++;
    try { return fn.apply(self || this, args); } finally {
      depth--;
      const ms = performance.now() - t;
      if (ms >= 30) {
        slowCalls.push({ name, ms, depth, at: Math.round(t / 1000), phase: matcher.status().phase, pending: pending.length,
          jobs: matcher._jobs ? matcher._jobs.map(j => j.kind || 'pass').join(' ') : '' });
      }
    }
  };
  takeOverMatches = timed('takeOverMatches', takeOverMatches);
  drawCommitted = timed('drawCommitted', drawCommitted);
  redrawLive = timed('redrawLive', redrawLive);
  drawNetwork = timed('drawNetwork', drawNetwork);
  saveTrackNow = timed('saveTrackNow', saveTrackNow);
  updateMatchUI = timed('updateMatchUI', updateMatchUI);
  matcher.process = timed('matcher.process', matcher.process, matcher);
  railGraph.addData = timed('railGraph.addData', railGraph.addData, railGraph);
};

// Sends the drive's states at RATE per second until `until` (ms into the
// drive) or `stop()` says so; returns the states sent, by position.
async function play(fake, drive, loco, { until, stop = () => false }) {
  const sent = new Map();
  const start = Date.now();
  let n = 0;
  for (;;) {
    const ms = n * 1000 / RATE;
    if (ms > until || (n % 10 === 0 && await stop())) break;
    const s = stateAt(drive, ms);
    sent.set(s.lat + ',' + s.lon, s);
    const frame = `data: ${JSON.stringify(fake.state({ loco, lat: s.lat, lon: s.lon, speed: s.speed, heading: s.heading,
      tunnel: s.tunnel }))}\n\n`;
    for (const res of fake.streams) res.write(frame);
    n++;
    await sleep(Math.max(0, start + n * 1000 / RATE - Date.now()));
  }
  return sent;
}

async function openPage(browser, relay, fake, context) {
  context = context || await newContext(browser);
  const page = await newPage(context);
  await page.route('**/events', route => route.continue({ url: fake.url }));
  const before = fake.requests;
  await page.goto(relay.url);
  await fake.waitForStream(before);
  await page.waitForFunction(() => railInfo.available === true);
  await page.evaluate(INSTRUMENT);
  return { context, page };
}

async function longDrive(browser, relay, fake) {
  const drive = makeDrive(SEED, 40);
  const loco = drive[0].loco || 'Drivegen.:.Messzug';
  const { context, page } = await openPage(browser, relay, fake);
  if (!ALIGN) await page.uncheck('#align');
  const cdp = await context.newCDPSession(page);
  const heaps = [];
  const started = Date.now();
  let sent = new Map();
  const cpu0 = await pageCpu(cdp);
  const playing = play(fake, drive, loco, { until: MINUTES * 60000 }).then(s => { sent = s; });
  const profiled = PROFILE_S > 0 && profileWhileWaiting(page, cdp, started + MINUTES * 60000);
  const traced = WHY_S > 0 && (async () => {
    await sleep(60000);
    const tracer = await traceTasks(page.context().browser(), page);
    await sleep(WHY_S * 1000);
    return tracer.stop();
  })();
  for (let m = 1; m <= MINUTES; m++) {
    await sleep(Math.max(0, started + m * 60000 - Date.now()));
    const tiles = await page.evaluate(() => tilesDone.size);
    heaps.push([m, await heapMB(cdp), tiles]);
  }
  await playing;
  const cpu1 = await pageCpu(cdp);
  const profile = await profiled;
  const whyTasks = await traced;
  await sleep(1000);
  const got = await page.evaluate(() => {
    const points = track.flatMap(r => r.points);
    return {
      longTasks, renderMs, passMs, passWaiting, slowCalls, firstAt, trackingAt, status: matcher.status(), tiles: tilesDone.size,
      points: points.map(p => [p[0], p[1], p[4], p[5]]), diag: diagObs.length, pending: pending.length,
      committed: diagObs.filter(r => r.ob && r.ob.c).map(r => r.ob.arr),
    };
  });
  if (page.errors.length) throw new Error(page.errors.join('\n'));
  // What the recorded data holds: the heap again without the diagnosis log
  // (bounded at 20,000 records, each keeping its observation), then also
  // without the route.
  const heapFull = await heapMB(cdp);
  await page.evaluate(() => { diagObs = []; });
  const heapNoDiag = await heapMB(cdp);
  await page.evaluate(() => { track = []; pending = []; matcher.reset(); trackLayer.clearLayers(); liveLayer.clearLayers(); liveLines = []; });
  const heapNoRoute = await heapMB(cdp);
  await context.close();

  const errs = [];
  for (const p of got.committed) {
    const s = sent.get(p[0] + ',' + p[1]);
    if (s && p[4] !== null) errs.push(distM([p[4], p[5]], s.truth));
  }
  errs.sort((a, b) => a - b);
  console.log(`long drive, alignment ${ALIGN ? 'on' : 'off'}: ${MINUTES} min, ${sent.size} states (${RATE}/s), ${got.points.length} points, ` +
    `${got.tiles} tiles, diagnosis log ${got.diag} records, pending ${got.pending}, phase ${got.status.phase}, ` +
    `recoveries ${got.status.recoveries}`);
  console.log(`  render: median ${median(got.renderMs).toFixed(3)} ms, p99 ${pct(got.renderMs, 0.99).toFixed(2)} ms, ` +
    `max ${Math.max(...got.renderMs).toFixed(1)} ms`);
  if (got.passMs.length) {
    console.log(`  matcher pass (runMatcher): ${got.passMs.length} passes, median ${median(got.passMs).toFixed(2)} ms, ` +
      `p99 ${pct(got.passMs, 0.99).toFixed(1)} ms, max ${Math.max(...got.passMs).toFixed(1)} ms`);
  }
  const busy = got.passMs.filter((_, i) => got.passWaiting[i] >= PROFILE_PENDING);
  if (busy.length) {
    console.log(`  passes with ${PROFILE_PENDING} or more points waiting: ${busy.length}, median ${median(busy).toFixed(2)} ms, ` +
      `p99 ${pct(busy, 0.99).toFixed(1)} ms, max ${Math.max(...busy).toFixed(1)} ms (most waiting: ${Math.max(...got.passWaiting)})`);
  }
  console.log(`  CPU per state: main thread ${((cpu1.thread - cpu0.thread) / sent.size).toFixed(2)} ms, ` +
    `whole renderer ${((cpu1.process - cpu0.process) / sent.size).toFixed(2)} ms (${sent.size} states; ` +
    `a full collection every minute included)`);
  if (profile) printProfile(profile);
  if (whyTasks) {
    console.log(`  traced ${WHY_S} s from the first minute on: ${whyTasks.length} tasks over 50 ms`);
    for (const b of whyTasks) console.log(`    task of ${b.ms.toFixed(0)} ms (CPU ${b.cpu.toFixed(0)} ms): ${b.top.join(' · ')}`);
  }
  const lt = got.longTasks.sort((a, b) => b - a);
  console.log(`  long tasks over 50 ms: ${lt.length}` + (lt.length ? ` (longest ${lt.slice(0, 5).map(d => d.toFixed(0))
    .join(', ')} ms; p50 ${median(lt).toFixed(0)} ms)` : '') + '   target: none');
  console.log(`  load average after: ${os.loadavg().map(l => l.toFixed(1)).join(' ')}`);
  if (got.slowCalls.length) {
    console.log('  calls of 30 ms or more (second of the drive, call, ms, nesting, phase, pending, matcher jobs):');
    for (const c of got.slowCalls) {
      console.log(`    ${c.at} s ${c.name} ${c.ms.toFixed(0)} ms depth ${c.depth} ${c.phase} pending ${c.pending}` +
        (c.jobs ? ` jobs [${c.jobs}]` : ''));
    }
  }
  console.log('  heap after GC (min: MB, tiles): ' + heaps.map(([m, mb, t]) => `${m}: ${mb.toFixed(1)} (${t})`).join(', '));
  console.log(`  heap at the end ${heapFull.toFixed(1)} MB; without the diagnosis log ${heapNoDiag.toFixed(1)} MB; ` +
    `without it and the route (${got.points.length} points and their drawing) ${heapNoRoute.toFixed(1)} MB`);
  if (errs.length) {
    console.log(`  committed positions against the truth: ${errs.length} points, p50 ${pct(errs, 0.5).toFixed(1)} m, ` +
      `p95 ${pct(errs, 0.95).toFixed(1)} m, max ${errs[errs.length - 1].toFixed(1)} m`);
  }
}

// The page's functions sampled for PROFILE_S seconds from the first time
// PROFILE_PENDING points wait in the matcher (null if that never came before
// `until`), with the states and main-thread CPU time of that stretch.
async function profileWhileWaiting(page, cdp, until) {
  while (Date.now() + PROFILE_S * 1000 < until) {
    if (await page.evaluate(n => pending.length >= n, PROFILE_PENDING)) {
      const [cpu0, n0] = [await pageCpu(cdp), await page.evaluate(() => renderMs.length)];
      const prof = await profileJs(cdp);
      await sleep(PROFILE_S * 1000);
      const got = await prof.stop();
      const [cpu1, n1] = [await pageCpu(cdp), await page.evaluate(() => renderMs.length)];
      const waiting = await page.evaluate(() => pending.length);
      const n2 = await page.evaluate(() => renderMs.length);
      const tracer = await traceWork(page.context().browser(), page);
      await sleep(PROFILE_S * 1000);
      const work = await tracer.stop();
      const n3 = await page.evaluate(() => renderMs.length);
      return { ...got, states: n1 - n0, cpu: cpu1.thread - cpu0.thread, waiting, work, traced: n3 - n2 };
    }
    await sleep(1000);
  }
  return null;
}

function printProfile(p) {
  console.log(`  profile of ${PROFILE_S} s from ${PROFILE_PENDING} points waiting (${p.waiting} at its end): ${p.states} states, ` +
    `main thread ${(p.cpu / Math.max(1, p.states)).toFixed(2)} ms CPU per state, ${p.ms.toFixed(0)} ms of JS sampled`);
  const mine = /page\.js|matcher\.js|leaflet/;
  const rows = p.rows.filter(r => r.name && !/^\(/.test(r.name) || r.self >= 1);
  console.log('    in it and what it called (ms; the page, the matcher and Leaflet, largest first):');
  for (const r of rows.filter(r => mine.test(r.name)).sort((a, b) => b.total - a.total).slice(0, 25)) {
    console.log(`      ${r.total.toFixed(0).padStart(6)}  ${r.name}`);
  }
  console.log('    in it alone (ms, largest first):');
  for (const r of [...p.rows].sort((a, b) => b.self - a.self).slice(0, 20)) {
    console.log(`      ${r.self.toFixed(0).padStart(6)}  ${r.name}`);
  }
  console.log(`    traced ${PROFILE_S} s after it, ${p.traced} states: the main thread's own CPU time by kind of work ` +
    '(ms per state, ms in all, largest first):');
  for (const w of p.work.slice(0, 20)) {
    console.log(`      ${(w.cpu / Math.max(1, p.traced)).toFixed(3).padStart(7)} ${w.cpu.toFixed(0).padStart(6)}  ${w.name}`);
  }
}

// One run of a short drive until "tracking"; returns seconds and metres driven.
async function untilTracking(page, fake, drive, loco) {
  await page.evaluate(() => { firstAt = null; trackingAt = null; });
  let tracked = false;
  const sent = await play(fake, drive, loco, {
    until: (drive.length - 1) * SAMPLE_MS,
    stop: async () => (tracked = await page.evaluate(() => trackingAt !== null)),
  });
  if (!tracked) return null;
  const { firstAt, trackingAt, rawLat, rawLon } = await page.evaluate(() => {
    const p = track[track.length - 1].points.at(-1);
    return { firstAt, trackingAt, rawLat: p[0], rawLon: p[1] };
  });
  const at = sent.get(rawLat + ',' + rawLon);
  return { s: (trackingAt - firstAt) / 1000, m: at ? at.dist : NaN };
}

async function shortDrive(browser, relay, seed) {
  const fake = await new FakeEvents().start();
  try {
    const drive = makeDrive(seed, SHORT_KM);
    const { context, page } = await openPage(browser, relay, fake);
    const first = await untilTracking(page, fake, drive, 'Drivegen.:.Erste Fahrt');
    // go on until the learned offset is written, then the same drive again as a new run
    let learned = false;
    if (first) {
      const rest = drive.slice(Math.floor(first.s * 1000 / SAMPLE_MS));
      await play(fake, rest, 'Drivegen.:.Erste Fahrt', {
        until: (rest.length - 1) * SAMPLE_MS,
        stop: async () => (learned = await page.evaluate(() => store.get(OFFSET_KEY) !== null)),
      });
    }
    await page.close();
    // the route's offset would make the second run start with it as a known
    // one when it starts near where the first stopped; here the area's
    // learned offset is to be the hint
    await context.addInitScript(() => localStorage.removeItem('orvekTrackLoom.runOffset.v1'));
    const again = learned ? await openPage(browser, relay, fake, context) : null;
    const second = again ? await untilTracking(again.page, fake, drive, 'Drivegen.:.Zweite Fahrt') : null;
    const hinted = again ? await again.page.evaluate(() => diagHint !== null) : false;
    await context.close();
    const f = v => (v ? `${v.s.toFixed(1)} s, ${v.m.toFixed(0)} m` : 'never');
    console.log(`  drive ${seed}: first run ${f(first)}; with the learned hint ${hinted ? f(second)
      : learned ? '(offset learned in another 0.1° cell than the start\'s)' : '(no offset learned)'}`);
    return { seed, first, second, hinted, learned };
  } finally {
    await fake.stop();
  }
}

async function shortDrives(browser, relay) {
  const rows = [];
  for (let seed = 1; seed <= DRIVES; seed += PARALLEL) {
    const batch = [];
    for (let k = seed; k < seed + PARALLEL && k <= DRIVES; k++) batch.push(shortDrive(browser, relay, 100 + k));
    rows.push(...await Promise.all(batch));
  }
  const s1 = rows.filter(r => r.first).map(r => r.first.s), s2 = rows.filter(r => r.second && r.hinted).map(r => r.second.s);
  const pairs = rows.filter(r => r.first && r.second && r.hinted);
  const ratio = pairs.map(r => r.second.s / r.first.s);
  console.log(`time from the first state to "tracking": median ${s1.length ? median(s1).toFixed(1) : '–'} s over ` +
    `${s1.length} of ${rows.length} drives; with the learned hint median ${s2.length ? median(s2).toFixed(1) : '–'} s ` +
    `(${s2.length} drives), ratio hint/none median ${ratio.length ? median(ratio).toFixed(2) : '–'}`);
}

async function main() {
  const dir = path.join(tmp, 'osm');
  fs.mkdirSync(dir);
  fs.copyFileSync(PBF, path.join(dir, path.basename(PBF)));
  const relay = await startRelay({ args: [`-osm=${path.join(dir, path.basename(PBF))}`] });
  const fake = await new FakeEvents().start();
  const browser = await launch();
  try {
    console.log(`extract ${path.basename(PBF)}, ${RATE} states/s, ${PARALLEL} page(s) at a time, ` +
      `load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs`);
    if (DRIVES > 0) await shortDrives(browser, relay);
    if (MINUTES > 0) await longDrive(browser, relay, fake);
  } finally {
    await browser.close();
    await fake.stop();
    await relay.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch(e => { console.error(e); process.exit(1); });
