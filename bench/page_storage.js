#!/usr/bin/env node
'use strict';
// Page benchmark of the route's storage: a stored route of --points points
// (runs of 25,000, a point every 25 m, matched as the glue writes them) in
// the page's database, the page started with states arriving at 20 per
// second from the start:
//   - the time from the start of the page's script to the train on the map,
//     and to the stored route drawn, over --starts starts;
//   - then --seconds of driving at 20 states/s (a point every 7 m, the map
//     following): long tasks over 50 ms, each save's time, and the route
//     kept across a reload (stored points before and after), and the CPU
//     time per state (chromium's counters); before it,
//     the page's heap after a full collection, and what the route's lines
//     take of it.
// Targets: the train visible ≤ 300 ms after the script starts with 50,000
// points and ≤ 500 ms with 250,000; no task over 50 ms while the stored
// route loads and draws (counted until its lines have stopped growing for
// 600 ms) nor while driving. The stand-in stream reaches the page through
// the browser's request routing, which delays the first state by itself:
// the time from the first state to the train is printed as well.
// --sim: the starts only, with the states from the relay itself, connected
// to tsc-sim (its built-in drive, elsewhere than the stored route): the
// page as a player opens it, without the stand-in's delay.
// --why: chromium traces the first start and the driving, and each task
// over 50 ms is printed with what it spent its time on and its CPU time.
// --work: after the driving, S seconds more of it (--work=S, 20 by default)
// with the page's functions sampled, then as long traced: what the main
// thread spends its CPU time on per state, by function and by kind of work.
// Usage: node bench/page_storage.js [--points=250000] [--starts=5] [--seconds=60] [--why] [--work[=S]] [--sim]
// Needs the built relay (cmake --build build/release) and chromium.
const { makeRoute, openWithRoute, benchSetup, simSetup, traceTasks, traceWork, profileJs, pageCpu, median } = require('./page_fixture');

const arg = (name, def) => { const a = process.argv.find(x => x.startsWith(`--${name}=`)); return a ? Number(a.split('=')[1]) : def; };
const POINTS = arg('points', 250000), STARTS = arg('starts', 5), SECONDS = arg('seconds', 60);
const WHY = process.argv.includes('--why'), SIM = process.argv.includes('--sim');
const WORK_S = process.argv.includes('--work') ? 20 : arg('work', 0);
const PER_RUN = 25000, RATE = 20;
const sleep = ms => new Promise(r => setTimeout(r, ms));

async function main() {
  const { relay, fake, browser, drive, close } = SIM ? await simSetup() : await benchSetup();
  const route = makeRoute(Math.ceil(POINTS / PER_RUN), Math.min(PER_RUN, POINTS), true);
  const last = route[route.length - 1].points.at(-1);
  // states from the end of the stored route on, 7 m apart, for as long as the benchmark runs
  if (!SIM) drive(route[route.length - 1].loco, last, RATE);
  try {
    const trains = [], routes = [], afterState = [], stateAt = [], scriptMs = [];
    let bytes = 0, loadTasks = [];
    for (let i = 0; i < STARTS; i++) {
      // traced from the page's opening on, not the storing of the route
      let tracer = null;
      const seeded = async () => { if (WHY && i === 0) tracer = await traceTasks(browser, null); };
      const opened = await openWithRoute(relay, route, { events: fake, browser, seeded });
      bytes = opened.bytes;
      await opened.page.waitForFunction(() => marks.train && marks.route, null, { timeout: 120000 });
      // the rest of the route drawn: its lines no longer growing
      await opened.page.evaluate(() => new Promise(resolve => {
        let n = -1, still = 0;
        const check = () => {
          const now = trackLayer.getLayers().length;
          still = now === n ? still + 1 : 0;
          n = now;
          if (still >= 3) resolve();
          else setTimeout(check, 200);
        };
        check();
      }));
      for (const b of (tracer && await tracer.stop()) || []) console.log(`  first start: task of ${b.ms.toFixed(0)} ms (CPU ${b.cpu.toFixed(0)} ms): ${b.top.join(' · ')}`);
      const got = await opened.page.evaluate(() => ({ marks, longTasks, points: track.reduce((k, r) => k + r.points.length, 0) }));
      if (got.points < POINTS) throw new Error(`loaded ${got.points} of ${POINTS} points`);
      trains.push(got.marks.train - got.marks.scriptStart);
      afterState.push(got.marks.train - got.marks.state);
      stateAt.push(got.marks.state - got.marks.scriptStart);
      scriptMs.push(got.marks.scriptEnd - got.marks.scriptStart);
      routes.push(got.marks.route - got.marks.scriptStart);
      loadTasks = loadTasks.concat(got.longTasks.map(([, d]) => d));
      if (opened.page.errors.length) throw new Error(opened.page.errors.join('\n'));
      await opened.close();
    }
    console.log(`stored route: ${POINTS} points in ${route.length} runs (${(bytes / 1e6).toFixed(1)} MB as JSON text)`);
    console.log(`start of the page's script to the train on the map, ${STARTS} starts: median ${median(trains).toFixed(0)} ms, ` +
      `max ${Math.max(...trains).toFixed(0)} ms   target ≤ ${POINTS > 50000 ? 500 : 300} ms`);
    console.log(`  the page's scripts to the end of the document: median ${median(scriptMs).toFixed(0)} ms; ` +
      `the first state there through the ${SIM ? 'relay\'s own' : 'stand-in'} stream: median ${median(stateAt).toFixed(0)} ms; ` +
      `from the first state to the train on the map: median ${median(afterState).toFixed(0)} ms, max ${Math.max(...afterState).toFixed(0)} ms`);
    console.log(`  to the stored route loaded and drawn: median ${median(routes).toFixed(0)} ms, max ${Math.max(...routes).toFixed(0)} ms; ` +
      `long tasks while loading and drawing it: ${loadTasks.length} (longest ${loadTasks.length ? Math.max(...loadTasks).toFixed(0) : 0} ms)   target: none`);
    if (SIM) return;

    // driving with it
    const opened = await openWithRoute(relay, route, { events: fake, browser });
    const page = opened.page;
    await page.waitForFunction(() => marks.route, null, { timeout: 120000 });
    await sleep(2000);
    // what the route takes of the page's heap: all of it after a full collection, and again without its lines
    const cdp = await page.context().newCDPSession(page);
    const heapMb = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize / 1e6;
    };
    const heap = await heapMb();
    await page.evaluate(() => { drawEpoch++; trackLayer.clearLayers(); lastRun = null; });
    const noLines = await heapMb();
    await page.evaluate(() => rebuildTrackLayer());
    await sleep(2000);
    await cdp.detach();
    console.log(`heap after a full collection with the route drawn: ${heap.toFixed(1)} MB, of which its lines ${(heap - noLines).toFixed(1)} MB`);
    await page.evaluate(() => {
      window.driveFrom = performance.now();
      window.saveMs = [];
      const plain = saveTrackNow;
      saveTrackNow = () => { const t = performance.now(); plain(); saveMs.push(performance.now() - t); };
    });
    const before = await page.evaluate(() => track.reduce((k, r) => k + r.points.length, 0));
    const tracer = WHY && await traceTasks(browser, page);
    const counters = await page.context().newCDPSession(page);
    const [cpu0, states0] = [await pageCpu(counters), await page.evaluate(() => lastDataSeen)];
    await sleep(SECONDS * 1000);
    const [cpu1, states1] = [await pageCpu(counters), await page.evaluate(() => lastDataSeen)];
    await counters.detach();
    const busy = tracer && await tracer.stop();
    const got = await page.evaluate(() => ({ tasks: longTasks.filter(([t]) => t >= driveFrom).map(([, d]) => d), saveMs,
      points: track.reduce((k, r) => k + r.points.length, 0) }));
    await page.evaluate(() => saveTrackNow());
    await page.waitForFunction(() => !writing);
    const tasks = got.tasks.sort((a, b) => b - a);
    console.log(`driving ${SECONDS} s at ${RATE} states/s with it (${got.points - before} points added): long tasks over 50 ms: ` +
      `${tasks.length}${tasks.length ? ` (longest ${tasks.slice(0, 5).map(d => d.toFixed(0)).join(', ')} ms)` : ''}   target: none`);
    const states = (states1 - states0) / 250;   // the stand-in's lastData goes on by 250 per state
    console.log(`  CPU per state: main thread ${((cpu1.thread - cpu0.thread) / states).toFixed(2)} ms, whole renderer ` +
      `${((cpu1.process - cpu0.process) / states).toFixed(2)} ms (${states} states)`);
    for (const b of busy || []) console.log(`  task of ${b.ms.toFixed(0)} ms (CPU ${b.cpu.toFixed(0)} ms): ${b.top.join(' · ')}`);
    if (got.saveMs.length) {
      console.log(`  saves: ${got.saveMs.length}, median ${median(got.saveMs).toFixed(2)} ms, max ${Math.max(...got.saveMs).toFixed(2)} ms (the call; the write runs in the database)`);
    }
    if (WORK_S) await workWhileDriving(page, browser);
    await page.reload();
    await page.waitForFunction(() => routeReady, null, { timeout: 120000 });
    const kept = await page.evaluate(() => track.reduce((k, r) => k + r.points.length, 0));
    console.log(`kept across a reload: ${kept} points (${got.points} before it, ${kept >= got.points ? 'all' : 'some lost'})`);
    if (page.errors.length) throw new Error(page.errors.join('\n'));
    await opened.close();
  } finally {
    await close();
  }
}

// WORK_S seconds of driving with the page's functions sampled, then as long
// traced: per state, the main thread's CPU time by function (in it alone,
// and in it and what it called) and by kind of work.
async function workWhileDriving(page, browser) {
  const cdp = await page.context().newCDPSession(page);
  const states = () => page.evaluate(() => lastDataSeen / 250);
  let n0 = await states();
  const prof = await profileJs(cdp);
  await sleep(WORK_S * 1000);
  const js = await prof.stop();
  const sampled = await states() - n0;
  await cdp.detach();
  n0 = await states();
  const tracer = await traceWork(browser, page);
  await sleep(WORK_S * 1000);
  const work = await tracer.stop();
  const traced = await states() - n0;
  const per = (ms, n) => (ms / Math.max(1, n)).toFixed(3).padStart(7);
  console.log(`  ${WORK_S} s sampled, ${sampled} states: the page's functions, ms per state in it and what it called, in it alone:`);
  for (const r of js.rows.filter(r => r.total >= js.ms / 200).sort((a, b) => b.total - a.total).slice(0, 30)) {
    console.log(`    ${per(r.total, sampled)} ${per(r.self, sampled)}  ${r.name}`);
  }
  console.log(`  ${WORK_S} s traced, ${traced} states: the main thread's own CPU time by kind of work, ms per state:`);
  for (const w of work.slice(0, 25)) console.log(`    ${per(w.cpu, traced)}  ${w.name}`);
}

main().catch(e => { console.error(e); process.exit(1); });
