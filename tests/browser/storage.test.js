'use strict';
// The route in the browser's database: the earlier page's local-storage
// entry read (with repair) and moved over once, saving only what changed,
// at once when the page goes away, a refused save made visible with the
// export offered, and a page without any storage.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { liveSuite } = require('./support/live');
const { waitFor } = require('./support/relay');
const { storedRoute, seedEntries } = require('./support/stored');

const OLD_KEY = 'orvekTrackLoom.track.v1';
const T = 1700000000000;

describe('route storage', () => {
  const live = liveSuite();
  const { fake, livePage } = live;

  // A page whose first load finds these local-storage entries, as an earlier
  // page left them (set before its first script runs, not again on a reload:
  // set from a loaded page and reloaded, a busy browser could show the new
  // page storage without them).
  async function pageWith(t, entries) {
    const page = await live.openPage(t);
    await seedEntries(page.context(), entries);
    await live.attach(page);
    return page;
  }

  const loaded = page => page.evaluate(() => ({
    runs: track.map(r => ({ loco: r.loco, points: r.points, gl: r.gl ?? [] })), info: $('trackInfo').textContent,
    lines: trackLayer.getLayers().length,
  }));
  const oldEntry = page => page.evaluate(k => localStorage.getItem(k), OLD_KEY);
  // the stored runs once `check` holds for them (a write finishes after the call that started it)
  async function storedWhen(page, what, check) {
    let got;
    await waitFor(what, async () => check(got = await storedRoute(page)), 5000);
    return got.runs;
  }
  const storedPoints = route => (route ? route.runs.reduce((n, r) => n + r.points.length, 0) : 0);

  test('unreadable or foreign entries of the earlier page load as an empty route and are removed', async t => {
    for (const value of ['{', '{"loco":"x","points":[[50,7]]}', '"Pfad"', 'null', '42', '[]']) {
      const page = await pageWith(t, { [OLD_KEY]: value });
      assert.deepEqual(await loaded(page), { runs: [], info: '–', lines: 0 }, value);
      await waitFor(`${value} removed`, async () => (await oldEntry(page)) === null);
      assert.deepEqual(page.errors, [], value);
      await page.context().close();
    }
  });

  test('runs of the earlier entry that are no objects or have no points are skipped', async t => {
    const run = { loco: 'DB.:.BR 218', points: [[50.9, 7.0, T, 80], [50.9009, 7.0, T + 1000, 82]] };
    const page = await pageWith(t, { [OLD_KEY]: JSON.stringify([null, 5, 'Fahrt', [], { loco: 'x' },
      { loco: 'x', points: [] }, { loco: 'x', points: 'viele' }, run]) });
    assert.deepEqual(await loaded(page), { runs: [{ ...run, gl: [] }], info: '0.10 km · 2 Pkt.', lines: 1 });
  });

  test('the earlier entry is moved over once: runs joined, track names merged, then read from the database', async t => {
    const gl1 = ['Hauptbahn · Gl. 1', 'Nebenbahn'];
    const gl2 = ['Nebenbahn', 'Güterbahn'];
    const m = (lat, k) => [lat, 7.0, T, 60, lat + 1e-5, 7.00001, 90, 0, 1.2, -0.5, 0, k];
    const old = [
      { loco: 'DB.:.BR 218', gl: gl1, points: [m(50.90, 0), m(50.901, 1)] },
      // the same locomotive with protocol remains, 1.1 km further: an older page split here
      { loco: 'DB.:.BR 218{"Controller"', gl: gl2, points: [m(50.911, 1), m(50.912, 0), m(50.913, null), m(50.914, 7)] },
      // 3 km further: a run of its own
      { loco: 'DB.:.BR 218', gl: gl2, points: [m(50.941, 1)] },
      // another locomotive right there: a run of its own
      { loco: 'DB.:.BR 101', points: [m(50.9411, null)] },
    ];
    const page = await pageWith(t, { [OLD_KEY]: JSON.stringify(old) });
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
    assert.deepEqual(await storedWhen(page, 'the moved route', r => storedPoints(r) === 8), runs);
    await waitFor('the earlier entry removed', async () => (await oldEntry(page)) === null);
    // a later start reads the database alone
    await fake.reload(page);
    assert.deepEqual((await loaded(page)).runs, runs);
  });

  test('points of four positions load and draw at their raw position, all committed', async t => {
    const points = [[50.9, 7.0, T, 30], [50.901, 7.0, T + 1000, 30], [50.902, 7.0, T + 2000, 90]];
    const page = await pageWith(t, { [OLD_KEY]: JSON.stringify([{ loco: 'DB.:.BR 218', points }]) });
    const got = await page.evaluate(() => ({
      points: track[0].points, drawn, live: liveLayer.getLayers().length, align: $('align').checked,
      lines: trackLayer.getLayers().flatMap(l => (Array.isArray(l.getLatLngs()[0]) ? l.getLatLngs() : [l.getLatLngs()]))
        .map(part => part.map(ll => [ll.lat, ll.lng])),
    }));
    assert.deepEqual(got, { points, drawn: 3, live: 0, align: true,
      lines: [[[50.9, 7.0], [50.901, 7.0]], [[50.901, 7.0], [50.902, 7.0]]] });
    assert.equal((await loaded(page)).info, '0.22 km · 3 Pkt.');
  });

  test('a long stored route is drawn on the map: its colour on the line at every zoom, nothing beside it', async t => {
    // 8,000 points 10 m apart northwards at 80 km/h: more than is drawn at once, so in slices
    const points = Array.from({ length: 8000 }, (_, i) => [50.9 + i * 10 / 111195, 7.0, T + i * 1000, 80, null, null, 0, 0]);
    const page = await pageWith(t, { [OLD_KEY]: JSON.stringify([{ loco: 'DB.:.BR 218', points }]) });
    await page.waitForFunction(() => trackLayer.getLayers().length >= 6);
    // [zoom, latitude looked at]: a slice's middle, and a slice's border point
    for (const [zoom, lat] of [[17, 50.9 + 2500 * 10 / 111195], [15, 50.9 + 6000 * 10 / 111195], [9, 50.93]]) {
      const got = await page.evaluate(([zoom, lat]) => new Promise(resolve => {
        map.setView([lat, 7.0], zoom, { animate: false });
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const r = trackRenderer, m = L.Browser.retina ? 2 : 1;
          const px = dx => {
            const p = map.latLngToLayerPoint([lat, 7.0]).add([dx, 0]).subtract(r._bounds.min).multiplyBy(m);
            return Array.from(r._ctx.getImageData(Math.round(p.x), Math.round(p.y), 1, 1).data);
          };
          resolve({ on: px(0), beside: px(12), color: stepColor(speedStep(80)) });
        }));
      }), [zoom, lat]);
      // the line's opacity leaves the channels a step or two off when read back
      const want = [1, 3, 5].map(k => parseInt(got.color.slice(k, k + 2), 16));
      assert.ok(got.on[3] > 200 && want.every((v, k) => Math.abs(v - got.on[k]) <= 3),
        `zoom ${zoom}: the line's colour ${got.color} where it runs, not ${got.on}`);
      assert.equal(got.beside[3], 0, `zoom ${zoom}: nothing 12 px beside it`);
    }
    assert.deepEqual(page.errors, []);
  });

  test('the route stays drawn across the whole view while the map is panned, the canvas kept over small pans', async t => {
    // 8,000 points 10 m apart northwards along 7.0° E, one colour
    const points = Array.from({ length: 8000 }, (_, i) => [50.9 + i * 10 / 111195, 7.0, T + i * 1000, 80, null, null, 0, 0]);
    const page = await pageWith(t, { [OLD_KEY]: JSON.stringify([{ loco: 'DB.:.BR 218', points }]) });
    await page.waitForFunction(() => trackLayer.getLayers().length >= 6);
    await page.evaluate(() => new Promise(resolve => {
      setFollow(false);
      map.setView([50.93, 7.0], 15, { animate: false });
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    }));
    // [pan in pixels, canvas kept]: small pans leave the canvas where it is, one past its margin places it anew
    for (const [dy, kept] of [[-40, true], [-40, true], [60, true], [-700, false], [-40, true]]) {
      const got = await page.evaluate(dy => new Promise(resolve => {
        const r = trackRenderer, before = r._bounds.min;
        map.panBy([0, dy], { animate: false });
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const m = L.Browser.retina ? 2 : 1, size = map.getSize();
          // the line's pixel where it crosses the view's top, middle and bottom, and 12 px beside it
          const px = (y, dx) => {
            const p = map.latLngToLayerPoint([map.containerPointToLatLng([0, y]).lat, 7.0]).add([dx, 0])
              .subtract(r._bounds.min).multiplyBy(m);
            return Array.from(r._ctx.getImageData(Math.round(p.x), Math.round(p.y), 1, 1).data);
          };
          const ys = [3, size.y / 2, size.y - 3];
          resolve({ kept: r._bounds.min.equals(before), on: ys.map(y => px(y, 0)), beside: ys.map(y => px(y, 12)),
            color: stepColor(speedStep(80)) });
        }));
      }), dy);
      assert.equal(got.kept, kept, `pan ${dy}: canvas ${kept ? 'kept' : 'placed anew'}`);
      const want = [1, 3, 5].map(k => parseInt(got.color.slice(k, k + 2), 16));
      got.on.forEach((on, k) => assert.ok(on[3] > 200 && want.every((v, c) => Math.abs(v - on[c]) <= 3),
        `pan ${dy}: the line's colour ${got.color} where it runs (${['top', 'middle', 'bottom'][k]}), not ${on}`));
      got.beside.forEach(beside => assert.equal(beside[3], 0, `pan ${dy}: nothing 12 px beside it`));
    }
    assert.deepEqual(page.errors, []);
  });

  test('points Leaflet could not draw are repaired, and the page goes live', async t => {
    const points = [
      [50.9, 7.0, T, 30, 50.90001, 7.00001],
      [null, 7.0, T, 30], ['50.9', 7.0, T, 30], [50.9], 'Punkt', null,
      [50.9005, 7.0, T, 30, 50.9005, null],          // matched latitude without longitude
      [50.901, 7.0, T, 30, null, 7.0],
    ];
    const page = await pageWith(t, { [OLD_KEY]: JSON.stringify([{ loco: 'DB.:.BR 218', points }]) });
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
    assert.equal(storedPoints(await storedRoute(page)), 0);
    await page.clock.fastForward(1000);
    await storedWhen(page, '2 points', r => storedPoints(r) === 2);

    await fake.push(page, fake.state({ lat: 50.902, lon: 7.0 }));
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await storedWhen(page, '3 points once hidden', r => storedPoints(r) === 3);

    await fake.push(page, fake.state({ lat: 50.903, lon: 7.0 }));
    await page.goto('about:blank');
    await page.goto(live.relay.url + 'state');
    await storedWhen(page, '4 points once left', r => storedPoints(r) === 4);
  });

  test('a save writes only the chunks that changed; the stored route is the whole route over several runs', async t => {
    const page = await livePage(t, {
      init: () => {
        window.putKeys = [];
        const put = IDBObjectStore.prototype.put;
        IDBObjectStore.prototype.put = function (value, key) {
          if (this.name === 'chunks') putKeys.push(key);
          return put.call(this, value, key);
        };
      },
    });
    const R = 6371000, north = m => 50.9 + m / R * 180 / Math.PI;
    // 600 points 10 m apart: chunks 0, 1 and 2 of the first run
    await fake.pushBatch(page, Array.from({ length: 600 }, (_, i) => fake.state({ lat: north(10 * i), lon: 7.0 })));
    const save = async () => {
      await page.evaluate(() => { putKeys = []; saveTrackNow(); });
      await page.waitForFunction(() => !writing, null, { polling: 20 });
      return page.evaluate(() => putKeys);
    };
    const runsNow = () => page.evaluate(() => track.map(r => ({ loco: r.loco, gl: r.gl ?? [], points: r.points })));
    await save();
    assert.equal((await storedRoute(page)).chunks, 3, '600 points in chunks of 256');
    await fake.push(page, fake.state({ lat: north(6000), lon: 7.0 }));
    assert.deepEqual(await save(), [[1, 2]], 'the new point: the last chunk alone');
    assert.deepEqual(await save(), [], 'nothing changed');
    // a point placed on a track later (as the matching glue does) is written again with its chunk
    await page.evaluate(() => {
      const run = track[0];
      run.points[300][4] = 50.5;
      run.points[300][5] = 7.5;
      markDirty(run, 300);
    });
    assert.deepEqual(await save(), [[1, 1], [1, 2]]);
    await fake.push(page, fake.state({ lat: 51.0, lon: 7.0 }));                     // a new run
    await fake.push(page, fake.state({ lat: 51.0, lon: 7.0, loco: 'DB.:.BR 101' }));  // and another
    await page.evaluate(() => { track[1].gl = ['Hauptbahn']; track[1].points[0][11] = 0; markDirty(track[1], 0); });
    assert.deepEqual(await save(), [[2, 0], [3, 0]]);
    assert.deepEqual((await storedRoute(page)).runs, await runsNow());
    await fake.reload(page);
    assert.equal(await page.evaluate(() => track.reduce((n, r) => n + r.points.length, 0)), 603);
  });

  test('a full storage says so and offers the KML export; nothing is dropped and all is saved once it takes again', async t => {
    const page = await livePage(t, {
      clock: true,
      init: () => {
        const put = IDBObjectStore.prototype.put;
        IDBObjectStore.prototype.put = function (value, key) {
          if (window.refuseSaves) throw new DOMException('voll', 'QuotaExceededError');
          return put.call(this, value, key);
        };
      },
    });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const note = () => page.evaluate(() => [$('saveNote').hidden, $('saveNote').textContent.trim(), $('saveKml').hidden]);
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await page.clock.fastForward(5000);
    await storedWhen(page, '1 point', r => storedPoints(r) === 1);
    assert.equal((await note())[0], true);
    await page.evaluate(() => { window.refuseSaves = true; });
    await fake.push(page, fake.state({ lat: 50.901, lon: 7.0 }));
    await page.clock.fastForward(5000);
    const [hidden, text, kmlHidden] = await note();
    assert.deepEqual([hidden, kmlHidden], [false, false]);
    assert.match(text, /^nicht gespeichert: Der Speicher des Browsers ist voll/);
    const download = page.waitForEvent('download');
    await page.click('#saveKml');
    assert.match((await download).suggestedFilename(), /^tsc-pfad-.*\.kml$/);
    await fake.push(page, fake.state({ lat: 50.902, lon: 7.0 }));
    assert.equal(await page.evaluate(() => track[0].points.length), 3, 'nothing dropped');
    assert.equal(storedPoints(await storedRoute(page)), 1);
    await page.evaluate(() => { window.refuseSaves = false; });
    await page.clock.fastForward(5000);
    await storedWhen(page, 'all 3 points', r => storedPoints(r) === 3);
    await page.waitForFunction(() => $('saveNote').hidden);
  });

  test('the stored size is in the info line\'s tooltip', async t => {
    const page = await livePage(t);
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await page.evaluate(() => saveTrackNow());
    await page.waitForFunction(() => /\nIm Browser gespeichert: [\d,]+ MB$/.test($('trackInfo').title));
  });

  test('without any storage the page runs, unfolded, and tells that the route is not kept', async t => {
    const page = await livePage(t, {
      init: () => {
        Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('gesperrt', 'SecurityError'); } });
        Object.defineProperty(window, 'indexedDB', { get() { throw new DOMException('gesperrt', 'SecurityError'); } });
      },
    });
    await fake.push(page, fake.state({ lat: 50.9, lon: 7.0 }));
    await page.click('#collapse');
    await page.click('#collapse');
    await page.evaluate(() => saveTrackNow());
    assert.deepEqual(await page.evaluate(() => [$('status').textContent, $('trackInfo').textContent,
      $('panel').classList.contains('collapsed'), $('saveNote').hidden]), ['live', '0.00 km · 1 Pkt.', false, false]);
    assert.match(await page.evaluate(() => $('saveNote').textContent), /^nicht gespeichert: Dieser Browser speichert/);
    assert.deepEqual(page.errors, []);
  });
});
