'use strict';
// Whole drives at a glance: "Ganze Route zeigen", the list of runs with
// their figures, one run shown, saved alone (KML, GPX) or deleted alone,
// the deletion holding in every tab and after a reload.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { newPage } = require('./support/browser');
const { liveSuite } = require('./support/live');
const { waitFor } = require('./support/relay');
const { download } = require('./support/rail');
const { storedRoute, seedRoute } = require('./support/stored');

const R_DEG = 6371000 * Math.PI / 180;
const T0 = Date.UTC(2024, 5, 1, 10, 0, 0);

// A run of n points, 100 m apart northwards from `from`, one per minute,
// at speeds kmh(i).
function run(loco, from, n, t0, kmh = i => 60 + i) {
  const points = [];
  for (let i = 0; i < n; i++) points.push([from[0] + i * 100 / R_DEG, from[1], t0 + i * 60000, kmh(i), null, null, 0, 0]);
  return { loco, points };
}
// Three runs far apart: Köln, Frankfurt, München.
const ROUTE = [
  run('DB.:.BR 218.:.RE 5 Köln', [50.94, 6.96], 11, T0),                       // 1 km, 10 min, max 70 km/h
  run('DB.:.BR 101 & <IC>', [50.11, 8.68], 31, T0 + 3600000, i => (i === 7 ? 140.4 : 80)),   // 3 km, 30 min
  run('DB.:.ICE 3', [48.14, 11.58], 2, T0 + 7200000),
];

describe('the runs of the route', () => {
  const live = liveSuite();
  const { fake } = live;

  async function pageWith(t, route = ROUTE, context) {
    const page = context ? await newPage(context) : await live.openPage(t);
    if (!context) await seedRoute(page.context(), route);
    page.on('dialog', d => (page.refuse ? d.dismiss() : d.accept()));
    await live.attach(page);
    return page;
  }
  const items = page => page.$$eval('#runList .runItem', els => els.map(e => [
    e.querySelector('.runHead').textContent, e.querySelector('.runDate').textContent,
    e.querySelector('.runStats').textContent]));
  const within = (page, pts) => page.evaluate(pts => {
    const b = map.getBounds();
    return pts.map(p => b.contains([p[0], p[1]]));
  }, pts);
  const locos = page => page.evaluate(() => track.map(r => r.loco));
  // The map at rest after a fit: Leaflet begins an animated zoom in the next
  // animation frame, so the frame is waited for before the zoom's end.
  const atRest = async page => {
    await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.waitForFunction(() => !map._animatingZoom);
  };

  test('the list, newest first, with date, locomotive, length, duration and top speed', async t => {
    const page = await pageWith(t);
    assert.equal(await page.textContent('#runsToggle'), 'Fahrten (3) ▸');
    assert.equal(await page.isVisible('#runList'), false);
    await page.click('#runsToggle');
    assert.equal(await page.textContent('#runsToggle'), 'Fahrten (3) ▾');
    const date = ms => new Date(ms).toLocaleString('de-DE');
    assert.deepEqual(await items(page), [
      ['Fahrt 3: ICE 3', date(T0 + 7200000), '0.10 km · 1 min · max. 61 km/h'],
      ['Fahrt 2: BR 101 &', date(T0 + 3600000), '3.00 km · 30 min · max. 140 km/h'],
      ['Fahrt 1: RE 5 Köln', date(T0), '1.00 km · 10 min · max. 70 km/h'],
    ]);
    // the name is cut at "<" as everywhere; the whole cleaned name in the tooltip
    assert.equal(await page.getAttribute('#runList .runItem:nth-child(2) .runHead', 'title'), 'DB.:.BR 101 &');
    assert.deepEqual(page.errors, []);
  });

  test('"Ganze Route zeigen" fits every run, "Zeigen" one run; both end following', async t => {
    const page = await pageWith(t);
    await page.click('#fitRoute');
    await atRest(page);
    const ends = ROUTE.flatMap(r => [r.points[0], r.points[r.points.length - 1]]);
    assert.deepEqual(await within(page, ends), ends.map(() => true));
    assert.equal(await page.textContent('#follow'), 'Folgen: aus');
    await page.click('#runsToggle');
    await page.click('#runList .runItem:nth-child(2) button:text("Zeigen")');
    await atRest(page);
    const second = ROUTE[1].points;
    assert.deepEqual(await within(page, [second[0], second[30], ROUTE[0].points[0], ROUTE[2].points[0]]),
      [true, true, false, false]);
    assert.ok(await page.evaluate(() => map.getZoom()) >= 13, 'zoomed to the run');
  });

  test('one run saved alone as KML and as GPX', async t => {
    const page = await pageWith(t);
    await page.click('#runsToggle');
    const kml = await download(page, 'runList .runItem:nth-child(2) button:text("KML")');
    assert.match(kml.name, /^tsc-fahrt-\d{8}-\d{4}\.kml$/);
    assert.equal((kml.text.match(/<Folder><name>Fahrt /g) || []).length, 1);
    assert.match(kml.text, /<Folder><name>Fahrt 1: BR 101 &amp; – /);
    const gpx = await download(page, 'runList .runItem:nth-child(3) button:text("GPX")');
    assert.match(gpx.name, /^tsc-fahrt-\d{8}-\d{4}\.gpx$/);
    assert.equal((gpx.text.match(/<trk>/g) || []).length, 1);
    assert.equal((gpx.text.match(/<trkpt /g) || []).length, 11);
    assert.match(gpx.text, /<name>Fahrt 1: RE 5 Köln – /);
  });

  test('deleting one run asks first; it is gone in this tab, the other tab, storage and after a reload, from either tab', async t => {
    const a = await pageWith(t);
    await a.waitForFunction(() => writer);
    const b = await pageWith(t, ROUTE, a.context());
    await a.evaluate(() => saveTrackNow());
    await a.click('#runsToggle');
    a.refuse = true;
    await a.click('#runList .runItem:nth-child(2) button:text("Löschen")');
    assert.equal((await locos(a)).length, 3, 'cancelled: nothing deleted');
    a.refuse = false;
    await a.click('#runList .runItem:nth-child(2) button:text("Löschen")');
    const rest = ['DB.:.BR 218.:.RE 5 Köln', 'DB.:.ICE 3'];
    assert.deepEqual(await locos(a), rest);
    await b.waitForFunction(() => track.length === 2);
    assert.deepEqual(await locos(b), rest);
    await waitFor('the run out of storage', async () =>
      JSON.stringify((await storedRoute(a)).runs.map(r => r.loco)) === JSON.stringify(rest), 5000);
    assert.equal(await a.textContent('#runsToggle'), 'Fahrten (2) ▾');
    assert.equal((await items(a)).length, 2);
    assert.equal(await a.textContent('#trackInfo'), '1.10 km · 13 Pkt.');
    await fake.reload(b);
    assert.deepEqual(await locos(b), rest);
    // the tab that does not write deletes too: the writing tab takes it out of storage
    await b.click('#runsToggle');
    await b.click('#runList .runItem:nth-child(1) button:text("Löschen")');
    await a.waitForFunction(() => track.length === 1);
    await waitFor('the second run out of storage', async () =>
      JSON.stringify((await storedRoute(a)).runs.map(r => r.loco)) === JSON.stringify(rest.slice(0, 1)), 5000);
    assert.deepEqual([...a.errors, ...b.errors], []);
  });

  test('deleting the run being recorded: the next point begins a new run', async t => {
    const page = await pageWith(t, [ROUTE[0]]);
    const last = ROUTE[0].points[10];
    const at = m => fake.state({ lat: last[0] + m / R_DEG, lon: last[1], loco: 'DB.:.BR 218.:.RE 5 Köln' });
    await fake.push(page, at(100));
    assert.deepEqual(await page.evaluate(() => track.map(r => r.points.length)), [12], 'recorded into the stored run');
    await fake.push(page, at(200));
    await fake.push(page, at(300));
    // a new locomotive: a run of its own, then deleted while it is the current one
    await fake.push(page, fake.state({ lat: last[0] + 400 / R_DEG, lon: last[1], loco: 'DB.:.Andere' }));
    await page.click('#runsToggle');
    await page.click('#runList .runItem:nth-child(1) button:text("Löschen")');
    assert.deepEqual(await page.evaluate(() => track.map(r => r.points.length)), [14]);
    await fake.push(page, at(410));
    assert.deepEqual(await page.evaluate(() => track.map(r => r.points.length)), [14, 1],
      'the same locomotive, near: still a new run');
    assert.deepEqual(page.errors, []);
  });
});
