'use strict';
// Shared by the page benchmarks: a stored route of many points, and a page
// with time marks around its own script, set from outside the page.
const { launch, newContext, newPage } = require('../tests/browser/support/browser');

const KEY = 'orvekTrackLoom.track.v1';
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

// A browser page on the relay's page with `route` stored. The marks:
// scriptStart (the parser has inserted the page's script element and runs
// it next: observers are called just before), scriptEnd (the document is
// parsed, right after that script) and drawn (the first animation frame
// after it, in which Leaflet draws its canvases).
async function openWithRoute(relay, route, { events } = {}) {
  const browser = await launch();
  const context = await newContext(browser);
  const text = JSON.stringify(route);
  await context.addInitScript(([key, value]) => {
    if (!sessionStorage.getItem('seeded')) {
      try { localStorage.setItem(key, value); window.seedFailed = false; } catch { window.seedFailed = true; }
      sessionStorage.setItem('seeded', '1');
    }
    window.marks = {};
    new MutationObserver((records, observer) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeName === 'SCRIPT' && !n.src && n.parentNode === document.body) {
            marks.scriptStart = performance.now();
            observer.disconnect();
          }
        }
      }
    }).observe(document, { childList: true, subtree: true });
    document.addEventListener('DOMContentLoaded', () => {
      marks.scriptEnd = performance.now();
      requestAnimationFrame(() => { marks.drawn = performance.now(); });
    });
  }, [KEY, text]);
  const page = await newPage(context);
  if (events) await events.attach(page, relay.url);
  else await page.goto(relay.url);
  await page.waitForFunction(() => window.marks && marks.drawn, null, { timeout: 60000 });
  return { browser, context, page, bytes: text.length };
}

const median = xs => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

module.exports = { makeRoute, openWithRoute, median, pct, KEY };
