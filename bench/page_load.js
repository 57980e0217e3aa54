#!/usr/bin/env node
'use strict';
// Page benchmark: a stored route of 50,000 points in 10 runs is loaded,
// repaired and drawn, over several page starts; then single `render` calls
// with that route present, each adding a point to it.
// Usage: node bench/page_load.js [--starts=10] [--renders=500] [--raw]
//   --raw   points of eight positions (unmatched) instead of twelve
// Needs the built relay (cmake --build build/release) and chromium.
const { startRelay } = require('../tests/browser/support/relay');
const { FakeEvents } = require('../tests/browser/support/events');
const { makeRoute, openWithRoute, median, pct } = require('./page_fixture');

const arg = (name, def) => { const a = process.argv.find(x => x.startsWith(`--${name}=`)); return a ? Number(a.split('=')[1]) : def; };
const STARTS = arg('starts', 10), RENDERS = arg('renders', 500);
const RAW = process.argv.includes('--raw');

async function main() {
  const relay = await startRelay();
  const fake = await new FakeEvents().start();
  const route = makeRoute(10, 5000, !RAW);
  const loads = [], scripts = [], parses = [];
  let bytes = 0, lines = 0;
  try {
    for (let i = 0; i < STARTS; i++) {
      const { page, bytes: b, close } = await openWithRoute(relay, route);
      bytes = b;
      await page.waitForFunction(() => marks.route, null, { timeout: 60000 });
      await page.waitForFunction(() => trackLayer.getLayers().length >= 10 * Math.ceil(5000 / DRAW_SLICE));
      const got = await page.evaluate(() => ({ marks, points: track.reduce((n, r) => n + r.points.length, 0),
        runs: track.length, lines: trackLayer.getLayers().length, drawnAt: performance.now(),
        parse: (() => { const text = JSON.stringify(track), t = performance.now(); JSON.parse(text); return performance.now() - t; })() }));
      parses.push(got.parse);
      if (got.points !== 50000 || got.runs !== 10) throw new Error(`loaded ${got.points} points in ${got.runs} runs`);
      loads.push(got.marks.route - got.marks.scriptStart);
      scripts.push(got.marks.scriptEnd - got.marks.scriptStart);
      lines = got.lines;
      if (page.errors.length) throw new Error(page.errors.join('\n'));
      await close();
    }
    console.log(`route: 50000 points in 10 runs, ${RAW ? 'raw (8 positions)' : 'matched (12 positions)'}, ` +
      `${(bytes / 1e6).toFixed(2)} MB stored, ${lines} polylines`);
    console.log(`start of the page's script to the stored route read and its lines near the train drawn, ${STARTS} starts: median ${median(loads).toFixed(0)} ms, ` +
      `max ${Math.max(...loads).toFixed(0)} ms (script alone: median ${median(scripts).toFixed(0)} ms)   target ≤ 300 ms`);
    // the machine's pace in the same run: reading the route as JSON text alone
    console.log(`for scale, JSON.parse of the route as text in the same page: median ${median(parses).toFixed(0)} ms ` +
      `(load = ${(median(loads) / median(parses)).toFixed(1)} × parse)`);

    // render with the route present: states 20 m apart, each a new point
    const { page, close } = await openWithRoute(relay, route, { events: fake });
    await page.waitForFunction(() => routeReady);
    await fake.push(page, fake.state({ loco: 'DB.:.BR 218.:.RE 5 Köln', lat: 50.5, lon: 7.5 }));
    const times = await page.evaluate(n => {
      const out = [];
      let s = { ...last };
      for (let i = 0; i < n; i++) {
        s = { ...s, lat: s.lat + 20 / 111320, speed: 100 + (i % 7), lastData: s.lastData + 250 };
        const t = performance.now();
        render(s);
        out.push(performance.now() - t);
      }
      return out;
    }, RENDERS);
    console.log(`render with the route present, ${RENDERS} states each adding a point: median ${median(times).toFixed(3)} ms, ` +
      `p95 ${pct(times, 0.95).toFixed(3)} ms, max ${Math.max(...times).toFixed(2)} ms   target median ≤ 1 ms`);
    if (page.errors.length) throw new Error(page.errors.join('\n'));
    await close();
  } finally {
    await fake.stop();
    await relay.stop();
  }
}

main().catch(e => { console.error(e); process.exit(1); });
