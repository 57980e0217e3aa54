'use strict';
// Shared by the page benchmarks: a stored route of many points, and a page
// with time marks around its own script, set from outside the page.
const { launch, newContext, newPage } = require('../tests/browser/support/browser');
const { startRelay, startSim, waitFor } = require('../tests/browser/support/relay');
const { FakeEvents } = require('../tests/browser/support/events');

const R = 111320;

// `runs` runs of `perRun` points, a point every 25 m, speeds that rise, hold
// with noise and fall, each run 5 km from the last so that none are joined.
// `matched`: positions 4 to 11 filled as the matching glue writes them.
function makeRoute(runs, perRun, matched) {
  const track = [];
  const t0 = Date.now() - runs * perRun * 1000;
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  let lat = 50.0, lon = 7.0;
  for (let r = 0; r < runs; r++) {
    const points = [];
    let bearing = rnd() * 360;
    for (let i = 0; i < perRun; i++) {
      const f = i / perRun;
      const base = f < 0.1 ? f * 1200 : f > 0.9 ? (1 - f) * 1200 : 120;
      const kmh = Math.max(0, Math.round((base + (rnd() - 0.5) * 6) * 10) / 10);
      bearing += (rnd() - 0.5) * 4;
      const b = bearing * Math.PI / 180;
      lat += 25 * Math.cos(b) / R;
      lon += 25 * Math.sin(b) / (R * Math.cos(lat * Math.PI / 180));
      const p = [Number(lat.toFixed(7)), Number(lon.toFixed(7)), t0 + (r * perRun + i) * 1000, kmh, null, null,
        Math.round(((bearing % 360) + 360) % 360 * 10) / 10, 0];
      if (matched) p.splice(4, 2, Number((lat + 3e-5).toFixed(7)), Number((lon - 2e-5).toFixed(7)))
        && p.push(3.2, -1.4, 0, i % 3);
      points.push(p);
    }
    track.push(matched ? { loco: 'DB.:.BR 218.:.RE 5 Köln', points, gl: ['Hauptbahn · Gl. 1', 'Nebenbahn', 'Güterbahn'] }
      : { loco: 'DB.:.BR 218.:.RE 5 Köln', points });
    lat += 5000 / R;
  }
  return track;
}

// Writes `route` into the page's database as the page stores it (runs in
// "runs", their points in "chunks" of 256 keyed [run number, chunk index]);
// `page` is on the relay's origin. Returns the bytes of the route as JSON
// text, the form the earlier page kept it in.
async function seedRoute(page, route) {
  return page.evaluate(route => new Promise((resolve, reject) => {
    const open = indexedDB.open('orvekTrackLoom', 1);
    open.onupgradeneeded = () => {
      open.result.createObjectStore('runs');
      open.result.createObjectStore('chunks');
    };
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result, tx = db.transaction(['runs', 'chunks'], 'readwrite');
      tx.objectStore('runs').clear();
      tx.objectStore('chunks').clear();
      route.forEach((run, r) => {
        tx.objectStore('runs').put({ loco: run.loco, gl: run.gl || [] }, r + 1);
        for (let k = 0; k * 256 < run.points.length; k++) {
          tx.objectStore('chunks').put(run.points.slice(k * 256, (k + 1) * 256), [r + 1, k]);
        }
      });
      tx.oncomplete = () => { db.close(); resolve(JSON.stringify(route).length); };
      tx.onerror = () => reject(tx.error);
    };
  }), route);
}

// A browser page on the relay's page with `route` stored. The marks:
// scriptStart (the parser has inserted the element of the page's script,
// page.js, and loads and runs it next: observers are called just before), scriptEnd (the document is
// parsed, right after that script), drawn (the first animation frame
// after it, in which Leaflet draws its canvases), state (the first state
// arrived from the stream), train (the first frame
// with the train on the map) and route (the first frame with the stored
// route loaded and its layer filled). Long tasks are collected in
// `longTasks` as [start, duration]. `seeded` (async, given the page) is called once the
// route is stored, before the page is opened.
async function openWithRoute(relay, route, { events, browser, seeded } = {}) {
  const own = !browser;
  browser = browser || await launch();
  const context = await newContext(browser);
  const page = await newPage(context);
  await page.goto(relay.url + 'state');
  const bytes = await seedRoute(page, route);
  if (seeded) await seeded(page);
  await context.addInitScript(() => {
    window.marks = {};
    window.longTasks = [];
    // when the first state arrived (the stand-in stream goes through the
    // browser's request routing, which alone takes a while)
    const Plain = window.EventSource;
    window.EventSource = Object.assign(function (url) {
      const es = new Plain(url);
      es.addEventListener('message', () => { if (!marks.state) marks.state = performance.now(); });
      return es;
    }, { CONNECTING: 0, OPEN: 1, CLOSED: 2 });
    new PerformanceObserver(list => { for (const e of list.getEntries()) longTasks.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask', buffered: true });
    new MutationObserver((records, observer) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeName === 'SCRIPT' && /\/page\.js$/.test(n.src) && n.parentNode === document.body) {
            marks.scriptStart = performance.now();
            observer.disconnect();
          }
        }
      }
    }).observe(document, { childList: true, subtree: true });
    document.addEventListener('DOMContentLoaded', () => {
      marks.scriptEnd = performance.now();
      requestAnimationFrame(() => { marks.drawn = performance.now(); });
      const watch = () => {
        const now = performance.now();
        try {   // the page's own variables, not properties of window
          if (!marks.train && train && train._map) marks.train = now;
          if (!marks.route && routeReady && trackLayer && trackLayer.getLayers().length) marks.route = now;
        } catch { /* not declared yet */ }
        if (!marks.train || !marks.route) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    });
  });
  if (events) await events.attach(page, relay.url);
  else await page.goto(relay.url);
  await page.waitForFunction(() => window.marks && marks.drawn, null, { timeout: 60000 });
  return { browser: own ? browser : null, context, page, bytes, close: () => (own ? browser.close() : context.close()) };
}

// The relay, a stand-in stream and a browser for a page benchmark; close()
// first ends the states a drive() is sending.
async function benchSetup() {
  const [relay, fake, browser] = await Promise.all([startRelay(), new FakeEvents().start(), launch()]);
  let stopDrive = async () => {};
  return {
    relay, fake, browser,
    // States of `loco` at `rate` per second to every stream, from `from`
    // ([lat, lon]) northwards 7 m apart, with fields(n) added to the n-th.
    drive(loco, from, rate, fields = () => ({})) {
      let lat = from[0], n = 0, stop = false;
      const sending = (async () => {
        const t0 = Date.now();
        while (!stop) {
          lat += 7 / R;
          const frame = `data: ${JSON.stringify(fake.state({ loco, lat, lon: from[1], speed: 100, ...fields(n) }))}\n\n`;
          for (const res of fake.streams) res.write(frame);
          n++;
          await new Promise(r => setTimeout(r, Math.max(0, t0 + n * 1000 / rate - Date.now())));
        }
      })();
      stopDrive = async () => { stop = true; await sending; };
    },
    async close() {
      await stopDrive();
      await browser.close();
      await fake.stop();
      await relay.stop();
    },
  };
}

// What the page's long tasks were doing, from chromium's trace: start()
// before the stretch to look at, stop() after it returns the page's tasks
// of at least `minMs`, each with its time per kind of work (self time by
// trace event name: a function called from an event, garbage collection,
// paint, layout …; the functions by name and place) and its thread's CPU
// time (`cpu`: on a busy machine a task takes longer than it computes, and
// the difference is the machine's). Tracing slows the page a little itself.
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'blink.user_timing'];
async function traceTasks(browser, page, { minMs = 50, top = 8 } = {}) {
  await browser.startTracing(page, { categories: TRACE_CATEGORIES });
  return {
    async stop() {
      const { traceEvents } = JSON.parse((await browser.stopTracing()).toString());
      return longTraceTasks(traceEvents, minMs, top);
    },
  };
}

// The main thread's work over a stretch, from chromium's trace: start()
// before it, stop() after it returns per kind of work (trace event name;
// a script called from an event by its function) its own time, wall-clock
// and CPU, in ms, largest CPU first.
async function traceWork(browser, page) {
  await browser.startTracing(page, { categories: TRACE_CATEGORIES });
  return {
    async stop() {
      const { traceEvents } = JSON.parse((await browser.stopTracing()).toString());
      return workByKind(traceEvents);
    },
  };
}

function workByKind(events) {
  const mains = new Set(events.filter(e => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
    .map(e => e.pid + ':' + e.tid));
  const list = events.filter(e => e.ph === 'X' && mains.has(e.pid + ':' + e.tid)).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const label = e => {
    const d = e.args && e.args.data;
    if (d && d.functionName !== undefined) return `${e.name} ${d.functionName || '(anonymous)'}`;
    return e.name;
  };
  const kinds = new Map(), stack = [];
  const close = until => {
    while (stack.length && stack[stack.length - 1].end <= until) {
      const s = stack.pop();
      const k = kinds.get(s.label) || { ms: 0, cpu: 0 };
      k.ms += s.self / 1000;
      k.cpu += s.cpu / 1000;
      kinds.set(s.label, k);
    }
  };
  for (const e of list) {
    close(e.ts);
    const top = stack[stack.length - 1];
    if (top) {
      top.self -= e.dur;
      top.cpu -= e.tdur ?? e.dur;
    }
    stack.push({ label: label(e), self: e.dur, cpu: e.tdur ?? e.dur, end: e.ts + e.dur });
  }
  close(Infinity);
  return [...kinds].map(([name, k]) => ({ name, ...k })).sort((a, b) => b.cpu - a.cpu);
}

function longTraceTasks(events, minMs, top) {
  const mains = new Set(events.filter(e => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain')
    .map(e => e.pid + ':' + e.tid));
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !mains.has(e.pid + ':' + e.tid)) continue;
    const k = e.pid + ':' + e.tid;
    if (!byThread.has(k)) byThread.set(k, []);
    byThread.get(k).push(e);
  }
  const label = e => {
    const d = e.args && e.args.data;
    if (d && d.functionName !== undefined) return `${e.name} ${d.functionName || '(anonymous)'} ${(d.url || '').split('/').pop()}:${d.lineNumber ?? ''}`;
    if (d && d.type) return `${e.name} ${d.type}`;
    return e.name;
  };
  const tasks = [];
  for (const list of byThread.values()) {
    list.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    for (let i = 0; i < list.length; i++) {
      const task = list[i];
      if (task.name !== 'RunTask' || task.dur < minMs * 1000) continue;
      // self time of every event inside the task, by label
      const self = new Map(), stack = [];
      const close = until => {
        while (stack.length && stack[stack.length - 1].end <= until) {
          const s = stack.pop();
          self.set(s.label, (self.get(s.label) || 0) + s.self);
        }
      };
      for (let j = i; j < list.length && list[j].ts < task.ts + task.dur; j++) {
        const e = list[j];
        close(e.ts);
        if (stack.length) stack[stack.length - 1].self -= e.dur;
        stack.push({ label: j === i ? '(task itself)' : label(e), self: e.dur, end: e.ts + e.dur });
      }
      close(Infinity);
      tasks.push({ at: task.ts / 1000, ms: task.dur / 1000, cpu: (task.tdur ?? task.dur) / 1000,
        top: [...self].filter(([, us]) => us >= 500).sort((a, b) => b[1] - a[1]).slice(0, top)
          .map(([name, us]) => `${name} ${(us / 1000).toFixed(0)}`) });
    }
  }
  return tasks.sort((a, b) => a.at - b.at);
}

// The relay connected to tsc-sim (its built-in drive) and a browser: the
// page gets its states from the relay's own stream. Returns once the relay
// has a position to send.
async function simSetup() {
  const sim = await startSim();
  const [relay, browser] = await Promise.all([startRelay({ tscPort: sim.port }), launch()]);
  await waitFor('a position from tsc-sim', async () => Number.isFinite((await (await fetch(relay.url + 'state')).json()).lat), 20000);
  return {
    relay, browser,
    async close() {
      await browser.close();
      await relay.stop();
      await sim.stop();
    },
  };
}

// The CPU time the page's renderer has used so far, in ms: `thread` of its
// main thread, `process` of the whole renderer (its compositor and the
// collector's helper threads as well). Steadier than wall-clock on a busy
// machine. `cdp` is a CDP session of the page.
async function pageCpu(cdp) {
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const { metrics } = await cdp.send('Performance.getMetrics');
  const get = name => 1000 * (metrics.find(m => m.name === name) || { value: NaN }).value;
  return { thread: get('ThreadTime'), process: get('ProcessTime') };
}

// V8's sampling profile of the page while it runs: start() before the
// stretch to look at, stop() after it returns per function (name and place)
// the time spent in it (`self`) and in it and what it called (`total`,
// counted once per sample however deep it recurs), in ms, and the whole
// sampled time.
async function profileJs(cdp, { intervalUs = 200 } = {}) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: intervalUs });
  await cdp.send('Profiler.start');
  return {
    async stop() {
      const { profile } = await cdp.send('Profiler.stop');
      await cdp.send('Profiler.disable');
      const byId = new Map(), parent = new Map();
      for (const n of profile.nodes) {
        byId.set(n.id, n);
        for (const c of n.children || []) parent.set(c, n.id);
      }
      const label = n => {
        const f = n.callFrame;
        return f.url ? `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}` : f.functionName;
      };
      const self = new Map(), total = new Map();
      let all = 0;
      profile.samples.forEach((id, i) => {
        const us = profile.timeDeltas[i + 1] ?? 0;
        all += us;
        const n = byId.get(id), name = label(n);
        self.set(name, (self.get(name) || 0) + us);
        const seen = new Set();
        for (let at = id; at !== undefined; at = parent.get(at)) {
          const l = label(byId.get(at));
          if (seen.has(l)) continue;
          seen.add(l);
          total.set(l, (total.get(l) || 0) + us);
        }
      });
      const rows = [...total].map(([name, us]) => ({ name, self: (self.get(name) || 0) / 1000, total: us / 1000 }));
      return { ms: all / 1000, rows };
    },
  };
}

const median = xs => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

module.exports = { makeRoute, seedRoute, openWithRoute, benchSetup, simSetup, traceTasks, traceWork, pageCpu, profileJs, median, pct };
