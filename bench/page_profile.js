#!/usr/bin/env node
'use strict';
// Page benchmark of the profile: one stored run of --points points (a point
// every 25 m, matched), the page opened on a desktop window and states
// arriving at 20 per second, continuing that run:
//   - the profile's first drawing of the whole run;
//   - --seconds of driving with the profile folded (the page without it),
//     then --seconds with it unfolded, twice: long tasks over 50 ms in each, and
//     the time of each redraw of the profile (summing the new distances,
//     decimating, uPlot);
//   - then, still driving, the mouse moved across the chart, one move per
//     frame: the time of each move's marking on the map, and long tasks.
// Target: no task over 50 ms from the profile while driving or hovering
// (the folded phase tells what the rest of the page causes on this machine).
// Usage: node bench/page_profile.js [--points=250000] [--seconds=30]
// Needs the built relay (cmake --build build/release, or ORVEK_BUILD) and chromium.
const { makeRoute, openWithRoute, benchSetup, median, pct } = require('./page_fixture');

const arg = (name, def) => { const a = process.argv.find(x => x.startsWith(`--${name}=`)); return a ? Number(a.split('=')[1]) : def; };
const POINTS = arg('points', 250000), SECONDS = arg('seconds', 30);
const RATE = 20, MOVES = 200;
const sleep = ms => new Promise(r => setTimeout(r, ms));
const ms = xs => (xs.length ? `median ${median(xs).toFixed(1)} ms, 95 % ${pct(xs, 0.95).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms` : 'none');
const longText = ds => `${ds.length}${ds.length ? ` (longest ${ds.sort((a, b) => b - a).slice(0, 5).map(d => d.toFixed(0)).join(', ')} ms)` : ''}`;

async function main() {
  const { relay, fake, browser, drive, close } = await benchSetup();
  const route = makeRoute(1, POINTS, true);
  const last = route[0].points.at(-1);
  try {
    const opened = await openWithRoute(relay, route, { events: fake, browser });
    const page = opened.page;
    await page.waitForFunction(() => marks.route, null, { timeout: 120000 });
    // from the end of the stored run on, so that the states continue it
    drive(route[0].loco, last, RATE, n => ({ gradient: Math.round(Math.sin(n / 50) * 200) / 100 }));
    const first = await page.evaluate(() => {
      if (!profileOpen()) setProfileCollapsed(false);
      prof.run = null;   // counted anew, as at the start
      const t = performance.now();
      updateProfile(true);
      return { ms: performance.now() - t, samples: prof.chart.data[0].length, points: prof.n };
    });
    console.log(`profile of ${first.points} points: first drawing ${first.ms.toFixed(1)} ms, ${first.samples} samples drawn`);

    await sleep(2000);
    await page.evaluate(() => {
      window.drawMs = [];
      window.chartMs = [];
      const plain = updateProfile;
      updateProfile = now => {
        const t = performance.now();
        plain(now);
        if (now && profileOpen()) drawMs.push(performance.now() - t);
      };
      // uPlot draws after setData returns: from clearing its canvas to its last hook
      let t0 = 0;
      prof.chart.hooks.drawClear = [...(prof.chart.hooks.drawClear || []), () => { t0 = performance.now(); }];
      prof.chart.hooks.draw = [...(prof.chart.hooks.draw || []), () => { chartMs.push(performance.now() - t0); }];
    });
    // folded and unfolded in turn, so that a change of the machine's load shows
    for (const open of [false, true, false, true]) {
      const before = await page.evaluate(open => {
        setProfileCollapsed(!open);
        window.benchFrom = performance.now();
        drawMs = [];
        chartMs = [];
        return prof.n;
      }, open);
      await sleep(SECONDS * 1000);
      const drive = await page.evaluate(() => ({ tasks: longTasks.filter(([t]) => t >= benchFrom).map(([, d]) => d), drawMs,
        chartMs, n: track.at(-1).points.length }));
      console.log(`driving ${SECONDS} s at ${RATE} states/s, the profile ${open ? 'unfolded' : 'folded'} (the run now ${drive.n} points): ` +
        `long tasks over 50 ms: ${longText(drive.tasks)}${open ? '   target: none from the profile' : ''}`);
      if (open) {
        console.log(`  profile redraws: ${drive.drawMs.length} (${before} points at the first), ${ms(drive.drawMs)}; ` +
          `uPlot drawing them: ${ms(drive.chartMs)}`);
      }
    }

    const box = await page.evaluate(() => {
      const r = prof.chart.over.getBoundingClientRect();
      window.benchFrom = performance.now();
      window.markMs = [];
      const plain = showProfilePlace;
      showProfilePlace = j => { const t = performance.now(); plain(j); markMs.push(performance.now() - t); };
      return { x: r.left, y: r.top + r.height / 2, w: r.width };
    });
    for (let i = 0; i < MOVES; i++) {
      await page.mouse.move(box.x + 1 + (box.w - 2) * i / (MOVES - 1), box.y);
      await page.evaluate(() => new Promise(requestAnimationFrame));
    }
    const hover = await page.evaluate(() => ({ tasks: longTasks.filter(([t]) => t >= benchFrom).map(([, d]) => d), markMs,
      marked: !!profileMark && map.hasLayer(profileMark) }));
    console.log(`hovering: ${MOVES} moves across the chart, place marked: ${hover.marked ? 'yes' : 'no'}; ` +
      `marking ${ms(hover.markMs)}; long tasks over 50 ms: ${longText(hover.tasks)}   target: none`);
    if (page.errors.length) throw new Error(page.errors.join('\n'));
    await opened.close();
  } finally {
    await close();
  }
}

main().catch(e => { console.error(e); process.exit(1); });
