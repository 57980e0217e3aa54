#!/usr/bin/env node
'use strict';
// Screenshots of the map page with a recorded route of a few kilometres, at
// 1280×800 (desktop), 390×844 (phone, touch), 844×390 (the phone sideways)
// and 1024×1366 (tablet, touch): the built relay serves the
// page, a stand-in stream sends the states. Map tiles are plain placeholders
// (no internet here). Each size also with the list of runs open and a place
// of the profile marked, and with the panel folded. Usage: node tools/screenshots.js [FOLDER]   (build/screenshots)
const fs = require('node:fs');
const path = require('node:path');
const { launch, newContext, newPage, DESKTOP, PHONE, PHONE_SIDEWAYS, TABLET } = require('../tests/browser/support/browser');
const { startRelay, ROOT } = require('../tests/browser/support/relay');
const { FakeEvents } = require('../tests/browser/support/events');

const LOCO = 'DB.:.BR 218.:.RE 5 Köln';

// A drive south from Köln Hbf: a gentle curve, speeds up to 120 km/h, a stop
// and a slow stretch, one point every 20 m.
function recordedRoute(t0) {
  const points = [];
  let lat = 50.9430, lon = 6.9589, bearing = 170;
  const n = 320;
  for (let i = 0; i < n; i++) {
    const f = i / n;
    const kmh = f < 0.15 ? f / 0.15 * 120 : f < 0.45 ? 120 : f < 0.55 ? 120 - (f - 0.45) / 0.1 * 120
      : f < 0.6 ? 0 : f < 0.8 ? 40 + (f - 0.6) * 300 : 100;
    points.push([Number(lat.toFixed(7)), Number(lon.toFixed(7)), t0 + i * 1000, Math.round(kmh * 10) / 10,
      null, null, bearing, f > 0.3 && f < 0.34 ? 1 : 0, null, null, null, null, Math.round(Math.sin(f * 7) * 150) / 100]);
    if (kmh > 0 || i === 0) {
      bearing += Math.sin(f * 9) * 1.2;
      const r = bearing * Math.PI / 180;
      lat += 20 * Math.cos(r) / 111320;
      lon += 20 * Math.sin(r) / (111320 * Math.cos(lat * Math.PI / 180));
    }
  }
  return [{ loco: LOCO, gl: [], points }];
}

async function main() {
  const out = path.resolve(process.argv[2] || path.join(ROOT, 'build/screenshots'));
  fs.mkdirSync(out, { recursive: true });
  const [relay, fake, browser] = await Promise.all([startRelay(), new FakeEvents().start(), launch()]);
  try {
    for (const [name, options] of [['desktop', DESKTOP], ['phone', PHONE], ['phone-quer', PHONE_SIDEWAYS], ['tablet', TABLET]]) {
      const context = await newContext(browser, options);
      const page = await newPage(context);
      const route = recordedRoute(Date.now() - 400000);
      await context.addInitScript(r => {
        if (!sessionStorage.getItem('seeded')) {
          localStorage.setItem('orvekTrackLoom.track.v1', r);
          sessionStorage.setItem('seeded', '1');
        }
      }, JSON.stringify(route));
      await fake.attach(page, relay.url);
      const last = route[0].points.at(-1);
      await fake.push(page, fake.state({ loco: LOCO, lat: last[0], lon: last[1], speed: 98.6,
        heading: last[6] * Math.PI / 180, gameTime: '08:42:17' }));
      await page.waitForTimeout(1200);
      await page.evaluate(() => { map.setZoom(14, { animate: false }); });
      await page.waitForTimeout(600);
      const file = path.join(out, `trassenblick-${name}.png`);
      await page.screenshot({ path: file });
      // the list of runs open, the profile unfolded and a place in it marked
      await page.click('#runsToggle');
      if (await page.getAttribute('#profile', 'class') !== 'box') await page.click('#profCollapse');
      await page.waitForTimeout(700);
      const over = await page.evaluate(() => {
        const r = prof.chart.over.getBoundingClientRect();
        return [r.left + r.width * 0.4, r.top + r.height / 2];
      });
      if (options.hasTouch) await page.touchscreen.tap(...over);
      else await page.mouse.move(...over);
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(out, `trassenblick-${name}-fahrten.png`) });
      await page.click('#collapse');
      await page.waitForTimeout(600);
      await page.screenshot({ path: path.join(out, `trassenblick-${name}-eingeklappt.png`) });
      if (page.errors.length || context.blocked.length) throw new Error([...page.errors, ...context.blocked].join('\n'));
      console.log(file);
      await context.close();
    }
  } finally {
    await browser.close();
    await fake.stop();
    await relay.stop();
  }
}

main().catch(e => { console.error(e); process.exit(1); });
