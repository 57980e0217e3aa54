'use strict';
// The route in local storage: loading with repair, saving in batches and at
// once when the page goes away, and a refused save made visible.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { newPage } = require('./support/browser');
const { liveSuite } = require('./support/live');

const KEY = 'orvekTrackLoom.track.v1';
const T = 1700000000000;

describe('route storage', () => {
  const live = liveSuite();
  const { fake, livePage } = live;

  // A page started with these local-storage entries.
  async function pageWith(t, entries) {
    const page = await livePage(t);
    await page.evaluate(e => { for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v); }, entries);
    const before = fake.requests;
    await page.reload();
    await fake.waitForStream(before);
    return page;
  }

  const loaded = page => page.evaluate(() => ({
    runs: track, info: $('trackInfo').textContent, lines: trackLayer.getLayers().length,
  }));
  const stored = page => page.evaluate(k => JSON.parse(localStorage.getItem(k)), KEY);

  test('unreadable or foreign stored values load as an empty route', async t => {
    for (const value of ['{', '{"loco":"x","points":[[50,7]]}', '"Pfad"', 'null', '42', '[]']) {
      const page = await pageWith(t, { [KEY]: value });
      assert.deepEqual(await loaded(page), { runs: [], info: '–', lines: 0 }, value);
      assert.deepEqual(page.errors, [], value);
      await page.context().close();
    }
  });

  test('runs that are no objects or have no points are skipped', async t => {
    const run = { loco: 'DB.:.BR 218', points: [[50.9, 7.0, T, 80], [50.9009, 7.0, T + 1000, 82]] };
    const page = await pageWith(t, { [KEY]: JSON.stringify([null, 5, 'Fahrt', [], { loco: 'x' },
      { loco: 'x', points: [] }, { loco: 'x', points: 'viele' }, run]) });
    assert.deepEqual(await loaded(page), { runs: [{ ...run, gl: [] }], info: '0.10 km · 2 Pkt.', lines: 1 });
  });

  test('consecutive runs of one locomotive within 2 km are joined and their track names merged', async t => {
    const gl1 = ['Hauptbahn · Gl. 1', 'Nebenbahn'];
    const gl2 = ['Nebenbahn', 'Güterbahn'];
    const m = (lat, k) => [lat, 7.0, T, 60, lat + 1e-5, 7.00001, 90, 0, 1.2, -0.5, 0, k];
    const stored1 = [
      { loco: 'DB.:.BR 218', gl: gl1, points: [m(50.90, 0), m(50.901, 1)] },
      // the same locomotive with protocol remains, 1.1 km further: an older page split here
      { loco: 'DB.:.BR 218{"Controller"', gl: gl2, points: [m(50.911, 1), m(50.912, 0), m(50.913, null), m(50.914, 7)] },
      // 3 km further: a run of its own
      { loco: 'DB.:.BR 218', gl: gl2, points: [m(50.941, 1)] },
      // another locomotive right there: a run of its own
      { loco: 'DB.:.BR 101', points: [m(50.9411, null)] },
    ];
    const page = await pageWith(t, { [KEY]: JSON.stringify(stored1) });
    const { runs } = await loaded(page);
    assert.deepEqual(runs.map(r => [r.loco, r.points.length, r.gl]), [
      ['DB.:.BR 218', 6, ['Hauptbahn · Gl. 1', 'Nebenbahn', 'Güterbahn']],
      ['DB.:.BR 218', 1, ['Nebenbahn', 'Güterbahn']],
      ['DB.:.BR 101', 1, []],
    ]);
    // each point still names its own track; an index that named nothing names nothing
    assert.deepEqual(runs[0].points.map(p => p[11]), [0, 1, 2, 1, null, null]);
    assert.deepEqual(runs[0].points.map(p => runs[0].gl[p[11]] ?? null),
      ['Hauptbahn · Gl. 1', 'Nebenbahn', 'Güterbahn', 'Nebenbahn', null, null]);
    assert.deepEqual(await stored(page), runs, 'the repaired form is stored at once');
  });

  test('points of four positions load and draw at their raw position, all committed', async t => {
    const points = [[50.9, 7.0, T, 30], [50.901, 7.0, T + 1000, 30], [50.902, 7.0, T + 2000, 90]];
    const page = await pageWith(t, { [KEY]: JSON.stringify([{ loco: 'DB.:.BR 218', points }]) });
    const got = await page.evaluate(() => ({
      points: track[0].points, drawn, live: liveLayer.getLayers().length, align: $('align').checked,
      lines: trackLayer.getLayers().flatMap(l => (Array.isArray(l.getLatLngs()[0]) ? l.getLatLngs() : [l.getLatLngs()]))
        .map(part => part.map(ll => [ll.lat, ll.lng])),
    }));
    assert.deepEqual(got, { points, drawn: 3, live: 0, align: true,
      lines: [[[50.9, 7.0], [50.901, 7.0]], [[50.901, 7.0], [50.902, 7.0]]] });
    assert.equal((await loaded(page)).info, '0.22 km · 3 Pkt.');
  });

  test('points Leaflet could not draw are repaired, and the page goes live', async t => {
    const points = [
      [50.9, 7.0, T, 30, 50.90001, 7.00001],
      [null, 7.0, T, 30], ['50.9', 7.0, T, 30], [50.9], 'Punkt', null,
      [50.9005, 7.0, T, 30, 50.9005, null],          // matched latitude without longitude
      [50.901, 7.0, T, 30, null, 7.0],
    ];
    const page = await pageWith(t, { [KEY]: JSON.stringify([{ loco: 'DB.:.BR 218', points }]) });
    const { runs, lines } = await loaded(page);
    assert.deepEqual(runs[0].points, [[50.9, 7.0, T, 30, 50.90001, 7.00001],
      [50.9005, 7.0, T, 30, null, null], [50.901, 7.0, T, 30, null, null]]);
    assert.equal(lines, 1);
    await fake.push(page, fake.state({ lat: 50.902, lon: 7.0, loco: 'DB.:.BR 218' }));
    assert.equal(await page.evaluate(() => $('status').textContent), 'live');
    assert.equal(await page.evaluate(() => track[0].points.length), 4);
    assert.deepEqual(page.errors, []);
  });

  test('a stored colour mode that is no option colours against 0–160 km/h', async t => {
    const page = await pageWith(t, { 'orvekTrackLoom.colorMode': '90' });
    await fake.push(page, fake.state({ speed: 40 }));
    assert.equal(await page.evaluate(() => $('tickMax').textContent), '160 km/h');
  });

  test('saved 5 s after the first unsaved point, at once when the page is hidden or left', async t => {
    const page = await livePage(t, { clock: true });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await page.clock.fastForward(4000);
    await fake.push(page, fake.state({ lat: 50.901, lon: 7.0 }));
    assert.equal(await stored(page), null);
    await page.clock.fastForward(1000);
    assert.equal((await stored(page))[0].points.length, 2);

    await fake.push(page, fake.state({ lat: 50.902, lon: 7.0 }));
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    assert.equal((await stored(page))[0].points.length, 3, 'hidden');

    await fake.push(page, fake.state({ lat: 50.903, lon: 7.0 }));
    await page.goto('about:blank');
    await page.goto(live.relay.url + 'state');
    assert.equal((await stored(page))[0].points.length, 4, 'left');
  });

  test('the stored text is the whole route over several runs and saves', async t => {
    const page = await livePage(t);
    const same = () => page.evaluate(k => { saveTrackNow(); return localStorage.getItem(k) === JSON.stringify(track); }, KEY);
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await fake.push(page, fake.state({ lat: 50.901, lon: 7.0 }));
    assert.ok(await same());
    await fake.push(page, fake.state({ lat: 51.0, lon: 7.0 }));          // a new run
    assert.ok(await same());
    await fake.push(page, fake.state({ lat: 51.001, lon: 7.0 }));
    await page.evaluate(() => { track[0].gl = ['Hauptbahn']; track[0].points[1][11] = 0; });
    assert.ok(await same());
    await fake.push(page, fake.state({ lat: 51.0, lon: 7.0, loco: 'DB.:.BR 101' }));
    assert.ok(await same());
    assert.equal((await stored(page)).length, 3);
  });

  test('a second tab that recorded nothing does not write over the route when it is left', async t => {
    const page = await livePage(t);
    const idle = await newPage(page.context());
    await idle.route('**/events', route => route.abort());
    await idle.goto(live.relay.url);
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await page.evaluate(() => saveTrackNow());
    await idle.close({ runBeforeUnload: true });
    await idle.waitForEvent('close');
    assert.equal((await stored(page))[0].points.length, 1);
  });

  test('a refused save shows "nicht gespeichert" until a save succeeds again', async t => {
    const page = await livePage(t, {
      clock: true,
      init: () => {
        const setItem = Storage.prototype.setItem;
        Storage.prototype.setItem = function (key, value) {
          if (key === 'orvekTrackLoom.track.v1' && window.refuseSaves) throw new DOMException('voll', 'QuotaExceededError');
          return setItem.call(this, key, value);
        };
      },
    });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const info = () => page.evaluate(() => [$('trackInfo').textContent, $('trackInfo').className]);
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await page.clock.fastForward(5000);
    assert.deepEqual(await info(), ['0.00 km · 1 Pkt.', 'v']);
    await page.evaluate(() => { window.refuseSaves = true; });
    await fake.push(page, fake.state({ lat: 50.901, lon: 7.0 }));
    await page.clock.fastForward(5000);
    assert.deepEqual(await info(), ['0.11 km · 2 Pkt. · nicht gespeichert', 'v unsure']);
    assert.equal((await stored(page))[0].points.length, 1);
    await fake.push(page, fake.state({ lat: 50.902, lon: 7.0 }));
    assert.deepEqual(await info(), ['0.22 km · 3 Pkt. · nicht gespeichert', 'v unsure'], 'stays while unsaved');
    await page.evaluate(() => { window.refuseSaves = false; });
    await page.clock.fastForward(5000);
    assert.deepEqual(await info(), ['0.22 km · 3 Pkt.', 'v']);
    assert.equal((await stored(page))[0].points.length, 3);
  });

  test('without any local storage the page runs, unfolded, and tells that the route is not kept', async t => {
    const page = await livePage(t, {
      init: () => Object.defineProperty(window, 'localStorage', {
        get() { throw new DOMException('gesperrt', 'SecurityError'); },
      }),
    });
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await page.click('#collapse');
    await page.click('#collapse');
    await page.evaluate(() => saveTrackNow());
    assert.deepEqual(await page.evaluate(() => [$('status').textContent, $('trackInfo').textContent,
      $('panel').classList.contains('collapsed')]), ['live', '0.00 km · 1 Pkt. · nicht gespeichert', false]);
    assert.deepEqual(page.errors, []);
  });
});
