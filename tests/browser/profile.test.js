'use strict';
// The profile of the current run, or of one chosen in the list of runs:
// speed and gradient over the distance driven, drawn by uPlot from the
// relay; the place under the pointer (or the finger) marked on the map; long
// runs decimated without losing their peaks; folding remembered.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { liveSuite } = require('./support/live');
const fs = require('node:fs');
const path = require('node:path');
const { PHONE } = require('./support/browser');
const { ROOT } = require('./support/relay');
const { seedRoute } = require('./support/stored');

const R_DEG = 6371000 * Math.PI / 180;
const START = [50.9, 7.0];
const LOCO = 'DB.:.BR 218.:.RE 5 Köln';
const at = m => [START[0] + m / R_DEG, START[1]];

describe('the profile', () => {
  const live = liveSuite();
  const { fake } = live;

  // Twenty states 100 m apart: speed 40 + 2i km/h, gradient i/10 − 1 %.
  async function drive(page, n = 20) {
    for (let i = 0; i < n; i++) {
      const [lat, lon] = at(i * 100);
      await fake.push(page, fake.state({ lat, lon, loco: LOCO, speed: 40 + 2 * i, gradient: i / 10 - 1 }));
    }
    await page.evaluate(() => updateProfile(true));
  }
  const chartData = page => page.evaluate(() => prof.chart.data.map(s => Array.from(s)));

  test('speed and gradient over the distance; the train at the right end; the gradient kept with the points', async t => {
    const page = await live.livePage(t);
    assert.equal(await page.evaluate(() => typeof uPlot), 'function', 'uPlot loaded from the relay, its hash checked');
    for (const [served, file] of [['uplot/uPlot.iife.min.js', 'dist/uPlot.iife.min.js'], ['uplot/uPlot.min.css', 'dist/uPlot.min.css'],
      ['uplot/LICENSE', 'LICENSE']]) {
      const text = await (await fetch(live.relay.url + served)).text();
      assert.equal(text, fs.readFileSync(path.join(ROOT, 'node_modules/uplot', file), 'utf8'), `${served}: the npm package's file`);
    }
    assert.equal(await page.isVisible('#profEmpty'), true);
    await drive(page);
    const [x, v, g] = await chartData(page);
    assert.equal(x.length, 20);
    x.forEach((km, i) => assert.ok(Math.abs(km - i * 0.1) < 1e-6, `${km} km`));
    assert.deepEqual(v, Array.from({ length: 20 }, (_, i) => 40 + 2 * i));
    assert.deepEqual(g, Array.from({ length: 20 }, (_, i) => Math.round((i / 10 - 1) * 100) / 100));
    assert.equal(await page.textContent('#profInfo'), '1.90 km · 78 km/h · +0.9 %');
    assert.equal(await page.isVisible('#profEmpty'), false);
    assert.equal(await page.evaluate(() => track[0].points[5][12]), -0.5);
    // the red dot of the train is drawn at the last point
    const dot = await page.evaluate(() => {
      const u = prof.chart, n = u.data[0].length;
      const px = u.ctx.getImageData(Math.round(u.valToPos(u.data[0][n - 1], 'x', true)),
        Math.round(u.valToPos(u.data[1][n - 1], 'v', true)), 1, 1).data;
      return Array.from(px.slice(0, 3));
    });
    assert.deepEqual(dot, [0xc1, 0x12, 0x1f]);
    assert.deepEqual(page.errors, []);
  });

  test('the mouse over the profile marks that place on the map, and the mark goes when it leaves', async t => {
    const page = await live.livePage(t);
    await drive(page);
    const over = await page.evaluate(() => {
      const u = prof.chart, r = u.over.getBoundingClientRect();
      return { x: r.left + u.valToPos(0.5, 'x'), y: r.top + r.height / 2, below: r.bottom + 40 };
    });
    await page.mouse.move(over.x, over.y);
    await page.waitForFunction(() => profileMark && map.hasLayer(profileMark));
    const marked = await page.evaluate(() => profileMark.getLatLng());
    assert.ok(Math.abs(marked.lat - at(500)[0]) < 1e-9 && marked.lng === START[1], JSON.stringify(marked));
    assert.equal(await page.textContent('#profInfo'), '0.50 km · 50 km/h · -0.5 %');
    await page.mouse.move(over.x, over.below);
    await page.waitForFunction(() => !map.hasLayer(profileMark));
    assert.equal(await page.textContent('#profInfo'), '1.90 km · 78 km/h · +0.9 %');
  });

  test('on a phone: folded at first, a tap marks a place and it stays; unfolded stays unfolded after a reload', async t => {
    const page = await live.livePage(t, PHONE);
    assert.equal(await page.getAttribute('#profile', 'class'), 'box collapsed');
    await drive(page);
    await page.tap('#profCollapse');
    assert.equal(await page.getAttribute('#profCollapse', 'aria-expanded'), 'true');
    const box = await page.evaluate(() => {
      const u = prof.chart, r = u.over.getBoundingClientRect();
      return { x: r.left + u.valToPos(1.0, 'x'), y: r.top + r.height / 2 };
    });
    await page.touchscreen.tap(box.x, box.y);
    await page.waitForFunction(() => profileMark && map.hasLayer(profileMark));
    const marked = await page.evaluate(() => profileMark.getLatLng().lat);
    assert.ok(Math.abs(marked - at(1000)[0]) < 1e-9);
    await page.waitForTimeout(300);
    assert.ok(await page.evaluate(() => map.hasLayer(profileMark)), 'the mark stays after the tap');
    await fake.reload(page);
    assert.equal(await page.getAttribute('#profile', 'class'), 'box');
    await page.tap('#profCollapse');
    await fake.reload(page);
    assert.equal(await page.getAttribute('#profile', 'class'), 'box collapsed');
    assert.deepEqual(page.errors, []);
  });

  test('without uPlot (its file refused) the profile says so in German, and the page runs on', async t => {
    const page = await live.openPage(t);
    await page.route('**/uplot/uPlot.iife.min.js', route => route.fulfill({ status: 404, body: 'nein' }));
    await live.attach(page);
    await drive(page, 3);
    assert.equal(await page.textContent('#profEmpty'),
      'Profil nicht verfügbar: Die Diagrammbibliothek uPlot konnte nicht vom Relay geladen werden.');
    assert.equal(await page.isVisible('#profEmpty'), true);
    assert.equal(await page.evaluate(() => track[0].points.length), 3);
    assert.deepEqual(page.errors, []);
  });

  test('a run chosen in the list shows in the profile, named above it, until "Zur aktuellen Fahrt"', async t => {
    const page = await live.openPage(t);
    const T = Date.UTC(2024, 5, 1, 10, 0, 0);
    // an earlier run of ten points 100 m apart at 50 km/h, far from where the train drives now
    const earlier = Array.from({ length: 10 }, (_, i) => [48.1 + i * 100 / R_DEG, 11.5, T + i * 60000, 50, null, null, 0, 0]);
    await seedRoute(page.context(), [{ loco: 'DB.:.ICE 3', points: earlier }]);
    await live.attach(page);
    await drive(page, 5);
    const shown = async () => ({ banner: await page.isVisible('#profRun') && await page.textContent('#profRunText'),
      x: (await chartData(page))[0].length, v: (await chartData(page))[1] });
    const current = { banner: false, x: 5, v: [40, 42, 44, 46, 48] };
    assert.deepEqual(await shown(), current);

    await page.click('#runsToggle');
    await page.click('#runList .runItem:nth-child(2) button:text-is("Profil")');
    const chosen = { banner: 'Fahrt 1 vom ' + new Date(T).toLocaleString('de-DE') + ': ICE 3', x: 10, v: Array(10).fill(50) };
    assert.deepEqual(await shown(), chosen);
    assert.equal(await page.textContent('#profInfo'), '0.90 km · 50 km/h');
    // the train drives on: the chosen run stays in the profile
    const [lat, lon] = at(500);
    await fake.push(page, fake.state({ lat, lon, loco: LOCO, speed: 50, gradient: 0 }));
    await page.evaluate(() => updateProfile(true));
    assert.deepEqual(await shown(), chosen);

    await page.click('#profBack');
    assert.deepEqual(await shown(), { banner: false, x: 6, v: [...current.v, 50] });
    assert.deepEqual(page.errors, []);
  });

  test('on a phone "Profil" in the list unfolds the profile; a chosen run deleted gives the profile back to the current run', async t => {
    const page = await live.openPage(t, PHONE);
    const T = Date.UTC(2024, 5, 1, 10, 0, 0);
    const earlier = Array.from({ length: 3 }, (_, i) => [48.1 + i * 100 / R_DEG, 11.5, T + i * 60000, 50, null, null, 0, 0]);
    await seedRoute(page.context(), [{ loco: 'DB.:.ICE 3', points: earlier }]);
    page.on('dialog', d => d.accept());
    await live.attach(page);
    await drive(page, 3);
    assert.equal(await page.evaluate(() => profileOpen()), false);
    await page.click('#runsToggle');
    await page.click('#runList .runItem:nth-child(2) button:text-is("Profil")');
    assert.equal(await page.evaluate(() => profileOpen()), true);
    assert.equal(await page.isVisible('#profRun'), true);
    await page.click('#runList .runItem:nth-child(2) button:text-is("Löschen")');
    await page.evaluate(() => updateProfile(true));
    assert.equal(await page.isVisible('#profRun'), false);
    assert.deepEqual((await chartData(page))[1], [40, 42, 44]);
    assert.deepEqual(page.errors, []);
  });

  test('a long run is decimated to about two samples per column, keeping its peaks and stops', async t => {
    const page = await live.openPage(t);
    const n = 40000;
    const points = [];
    for (let i = 0; i < n; i++) {
      const kmh = i === 12345 ? 201 : i === 30001 ? 0 : 80 + (i % 7);
      points.push([START[0] + i * 10 / R_DEG, START[1], 1.7e12 + i * 500, kmh, null, null, 0, 0]);
    }
    await seedRoute(page.context(), [{ loco: 'DB.:.Lang', points }]);
    await live.attach(page);
    await page.evaluate(() => updateProfile(true));
    const got = await page.evaluate(() => {
      const u = prof.chart, v = u.data[1];
      return { samples: v.length, columns: u.bbox.width / devicePixelRatio, max: Math.max(...v), min: Math.min(...v),
        last: u.data[0][v.length - 1], idxSorted: prof.idx.every((k, j) => !j || k > prof.idx[j - 1]) };
    });
    assert.ok(got.samples <= got.columns * 2 + 2 && got.samples >= got.columns, JSON.stringify(got));
    assert.equal(got.max, 201);
    assert.equal(got.min, 0);
    assert.ok(Math.abs(got.last - (n - 1) * 0.01) < 1e-6, 'the last point drawn');
    assert.ok(got.idxSorted);
    assert.deepEqual(page.errors, []);
  });
});
