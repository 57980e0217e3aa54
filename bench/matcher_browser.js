#!/usr/bin/env node
// Two versions of the matcher script side by side in headless chromium, as
// the page runs them: the long tasks (over 50 ms) the browser reports while
// each works through the same drives, and its process(12) calls.
//
//   node bench/matcher_browser.js A.js B.js DRIVE_OR_FOLDER... [--data=DIR] [--relay=FILE]
//
// e.g. main's version before a change against the current one:
//   git worktree add /tmp/old REV  (an older matcher, with its parts)
//   node bench/matcher_browser.js /tmp/old/web/matcher.js web/matcher.js build/drives/set
//
// The rail tiles come from the relay (started on each drive's extract as
// bench/match_eval.js does) in the order the page asks them: before a point
// is pushed, the tiles of the 3 × 3 around it that are new are added to the
// graph. In the browser every call is a task of its own (a message to
// itself, so no timer clamping): push a point, or process(12) while
// hasWork(). Both versions run in one page, drive by drive in turn; the
// page's PerformanceObserver of type "longtask" counts the long tasks of
// each (adding a point's new tiles to the graph, timed apart, is one of
// those tasks). Outputs of both are compared.
// Needs chromium (CHROMIUM, default /usr/bin/chromium) and npm ci.

'use strict';
const fs = require('fs');
const path = require('path');
const { collect, startRelay } = require('./match_eval.js');
const { launch, newContext } = require('../tests/browser/support/browser.js');
const { get, points, tileKeys } = require('./matcher_speed.js');
const { bundleMatcher } = require('../tools/bundle_matcher.js');

const ROOT = path.resolve(__dirname, '..');

// The steps of a drive: each point with the tile answers new before it.
async function steps(drive, port, cache) {
  const out = [], seen = new Set();
  for (const p of points(drive)) {
    const tiles = [];
    for (const [key, bbox] of tileKeys(p)) {
      if (seen.has(key)) continue;
      seen.add(key);
      if (!cache.has(key)) cache.set(key, await get(port, `/rail?bbox=${bbox}`));
      if (cache.get(key)) tiles.push(cache.get(key));
    }
    out.push({ ob: p, tiles });
  }
  return out;
}

// Runs in the page: one drive through the matcher published as window[name].
function pageRun({ name, steps }) {
  const M = window[name], g = new M.RailGraph(), m = new M.Matcher(g), calls = [], adds = [], obs = [], long = [];
  const ch = new MessageChannel();
  const t0 = performance.now();
  return new Promise((resolve) => {
    let i = 0;
    ch.port1.onmessage = () => {
      if (m.hasWork()) {
        // What the call starts with: a piece of a fit, a re-pass, or the next point.
        const top = m._jobs && m._jobs.length ? m._jobs[m._jobs.length - 1] : null;
        const what = top ? (top.fit ? 'fit (' + top.kind + ')' : 're-pass') : 'next point';
        const t = performance.now();
        m.process(12);
        const dt = performance.now() - t;
        calls.push(dt);
        if (dt > 50) long.push(what);
      } else if (i < steps.length) {
        const st = steps[i++], t = performance.now();
        for (const a of st.tiles) g.addData(a);
        if (st.tiles.length) adds.push(performance.now() - t);
        const ob = { ...st.ob };
        obs.push(ob);
        m.push(ob);
      } else {
        m.flush();
        resolve({ from: t0, to: performance.now(), calls, adds, long,
          out: JSON.stringify(obs.map((o) => [o.m, o.w ? o.w.wid : null, o.o, o.out, o.re, o.c])) });
        return;
      }
      ch.port2.postMessage(0);
    };
    ch.port2.postMessage(0);
  });
}

function q(a, p) {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.min(s.length - 1, Math.floor(p * s.length))] : NaN;
}

async function main() {
  const opts = { relay: path.join(ROOT, 'build/release/Orvek_TSC_Trassenblick'), data: [path.join(ROOT, '../shared/data')] };
  const args = [];
  for (const a of process.argv.slice(2)) {
    if (a.startsWith('--relay=')) opts.relay = a.slice(8);
    else if (a.startsWith('--data=')) opts.data = [a.slice(7)];
    else args.push(a);
  }
  if (args.length < 3) {
    console.error('usage: node bench/matcher_browser.js A.js B.js DRIVE_OR_FOLDER... [--data=DIR] [--relay=FILE]');
    process.exit(2);
  }
  const browser = await launch();
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.goto('data:text/html,<title>matcher</title>');
  // Each version publishes OrvekMatcher; keep them under their own names.
  for (const [file, name] of [[args[0], 'MA'], [args[1], 'MB']]) {
    await page.addScriptTag({ content: bundleMatcher(path.resolve(file)) });
    await page.evaluate((n) => { window[n] = window.OrvekMatcher; delete window.OrvekMatcher; }, name);
  }
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) longTasks.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask' });
  });
  const runs = { MA: [], MB: [] };
  let same = 0;
  const differ = [];
  try {
    for (const [pbf, drives] of collect(args.slice(2), opts.data)) {
      const relay = await startRelay(opts.relay, pbf);
      const cache = new Map();
      try {
        for (const d of drives) {
          const st = await steps(d, relay.port, cache);
          const a = await page.evaluate(pageRun, { name: 'MA', steps: st });
          const b = await page.evaluate(pageRun, { name: 'MB', steps: st });
          runs.MA.push(a);
          runs.MB.push(b);
          if (a.out === b.out) same++;
          else differ.push(d.name);
        }
      } finally {
        relay.stop();
      }
    }
    await new Promise((r) => setTimeout(r, 200));
    const tasks = await page.evaluate(() => longTasks);
    console.log(`A ${args[0]}\nB ${args[1]}\n${runs.MA.length} drives in chromium; long tasks are those over 50 ms:`);
    for (const [v, label] of [['MA', 'A'], ['MB', 'B']]) {
      const mine = tasks.filter(([t]) => runs[v].some((r) => t >= r.from && t <= r.to)).map(([, d]) => d);
      const calls = runs[v].flatMap((r) => r.calls), adds = runs[v].flatMap((r) => r.adds);
      const kinds = {};
      for (const w of runs[v].flatMap((r) => r.long)) kinds[w] = (kinds[w] || 0) + 1;
      const secs = runs[v].reduce((s, r) => s + r.to - r.from, 0) / 1000;
      console.log(`${label}: ${mine.length} long tasks${mine.length ? ` (longest ${Math.max(...mine).toFixed(0)} ms, ` +
        `${mine.filter((d) => d > 100).length} over 100 ms)` : ''}; ${calls.length} process(12) calls: ` +
        `p99 ${q(calls, 0.99).toFixed(2)} ms, p99.9 ${q(calls, 0.999).toFixed(1)} ms, max ${calls.reduce((m, c) => Math.max(m, c), 0).toFixed(1)} ms; ` +
        `${secs.toFixed(1)} s in all; adding the new tiles before a point (not the matcher's): max ${adds.reduce((m, c) => Math.max(m, c), 0).toFixed(1)} ms`);
      if (Object.keys(kinds).length) {
        console.log(`   calls over 50 ms by what they started with: ${Object.entries(kinds).map(([k, n]) => `${k} ${n}`).join(', ')}`);
      }
    }
    console.log(`outputs identical on ${same} of ${same + differ.length} drives${differ.length ? ': differ on ' + differ.join(', ') : ''}`);
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
