#!/usr/bin/env node
'use strict';
// Page benchmark: states arrive through the event stream at 20 per second.
// Reports long tasks (over 50 ms) on the page's main thread and its heap
// after garbage collection at the start and every minute.
// Usage: node bench/page_stream.js [--seconds=60] [--rate=20] [--route=50000] [--standing]
//   --route=N     points of the stored route present at the start (10 runs)
//   --no-follow   follow mode off (no pan with every state)
//   --standing    the train stands (fresh states, no new points): the heap
//                 must stay flat; otherwise it moves 6 m per state, a new
//                 point each time
// e.g. the heap over 10 minutes:  node bench/page_stream.js --seconds=600 --standing
// Needs the built relay (cmake --build build/release) and chromium.
const { startRelay } = require('../tests/browser/support/relay');
const { FakeEvents } = require('../tests/browser/support/events');
const { makeRoute, openWithRoute, median, pct } = require('./page_fixture');

const arg = (name, def) => { const a = process.argv.find(x => x.startsWith(`--${name}=`)); return a ? Number(a.split('=')[1]) : def; };
const SECONDS = arg('seconds', 60), RATE = arg('rate', 20), ROUTE = arg('route', 50000);
const STANDING = process.argv.includes('--standing');
const NO_FOLLOW = process.argv.includes('--no-follow');

async function heapMB(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / 1048576;
}

async function main() {
  const relay = await startRelay();
  const fake = await new FakeEvents().start();
  const route = ROUTE > 0 ? makeRoute(10, Math.round(ROUTE / 10), true) : [];
  const { browser, page, context } = await openWithRoute(relay, route, { events: fake });
  try {
    if (NO_FOLLOW) await page.evaluate(() => setFollow(false));
    await page.evaluate(() => {
      window.longTasks = [];
      new PerformanceObserver(list => { for (const e of list.getEntries()) longTasks.push(e.duration); })
        .observe({ type: 'longtask', buffered: false });
      window.renderMs = [];
      const plain = render;
      // the stream's handler calls render by name: time each call
      render = s => { const t = performance.now(); plain(s); renderMs.push(performance.now() - t); };
    });
    const cdp = await context.newCDPSession(page);
    const heaps = [[0, await heapMB(cdp)]];
    let lat = 50.5, lon = 7.5, sent = 0;
    const state = () => {
      if (!STANDING) lat += 6 / 111320;
      return fake.state({ loco: 'DB.:.BR 218.:.RE 5 Köln', lat, lon, speed: STANDING ? 0 : 100 + (sent % 9) });
    };
    const frame = s => `data: ${JSON.stringify(s)}\n\n`;
    const started = Date.now();
    const timer = setInterval(() => {
      const f = frame(state());
      for (const res of fake.streams) res.write(f);
      sent++;
    }, 1000 / RATE);
    for (let m = 1; Date.now() - started < SECONDS * 1000; m++) {
      const next = Math.min(m * 60, SECONDS) * 1000;
      await new Promise(r => setTimeout(r, Math.max(0, started + next - Date.now())));
      heaps.push([Math.round((Date.now() - started) / 1000), await heapMB(cdp)]);
    }
    clearInterval(timer);
    await new Promise(r => setTimeout(r, 500));
    const got = await page.evaluate(() => ({ longTasks, renderMs, points: track.reduce((n, r) => n + r.points.length, 0),
      status: $('status').textContent }));
    if (page.errors.length) throw new Error(page.errors.join('\n'));
    console.log(`${sent} states in ${SECONDS} s (${RATE}/s), ${STANDING ? 'standing' : 'moving 6 m per state'}, ` +
      `route ${route.reduce((n, r) => n + r.points.length, 0)} → ${got.points} points, status "${got.status}"` +
      (NO_FOLLOW ? ', follow mode off' : ''));
    console.log(`render: ${got.renderMs.length} calls, median ${median(got.renderMs).toFixed(3)} ms, ` +
      `p99 ${pct(got.renderMs, 0.99).toFixed(2)} ms, max ${Math.max(...got.renderMs).toFixed(1)} ms`);
    console.log(`long tasks over 50 ms: ${got.longTasks.length}` +
      (got.longTasks.length ? ` (longest ${Math.max(...got.longTasks).toFixed(0)} ms)` : '') + '   target: none');
    console.log('heap after GC (s: MB): ' + heaps.map(([s, mb]) => `${s}: ${mb.toFixed(1)}`).join(', '));
  } finally {
    await browser.close();
    await fake.stop();
    await relay.stop();
  }
}

main().catch(e => { console.error(e); process.exit(1); });
