'use strict';
// The recorded route: which positions become points and runs, the colour
// scale and its legend, the drawing, the info line and clearing.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { liveSuite } = require('./support/live');

const R = 6371000;
// a position `m` metres north of [lat, lon]
const north = ([lat, lon], m) => [lat + m / R * 180 / Math.PI, lon];
const START = [50.9, 7.0];

// colours the scale must give (CSS HSL conversion of hue 270 × (1 − step / 40))
const VIOLET = '#780ae6', GREEN = '#0ae641', RED = '#e60a0a', GREY = '#888', MONO = '#1d4ed8';

describe('route recording', () => {
  const { fake, livePage } = liveSuite();

  const at = ([lat, lon], fields = {}) => fake.state({ lat, lon, ...fields });
  const runs = page => page.evaluate(() => track.map(r => ({ loco: r.loco, n: r.points.length })));
  // every drawn line of the committed route (a polyline of several parts counts each part)
  const lines = page => page.evaluate(() => trackLayer.getLayers().flatMap(l => {
    const ll = l.getLatLngs();
    return (Array.isArray(ll[0]) ? ll : [ll]).map(part => ({ color: l.options.color, n: part.length }));
  }));
  const legend = page => page.evaluate(() => [...document.querySelectorAll('#legendTicks span')].map(e => e.textContent));
  const text = (page, id) => page.evaluate(i => document.getElementById(i).textContent, id);

  // A position north of `from` by the page's own distM: exactly `m` metres
  // away (null where no step of the latitude's last bit reaches m), or with
  // `side` the nearest one below or above m.
  const exactly = (page, from, m, side) => page.evaluate(([from, m, side]) => {
    const f = new Float64Array(1), bits = new BigInt64Array(f.buffer);
    f[0] = from[0] + m / 6371000 * 180 / Math.PI;
    bits[0] -= 64n;
    let best = null;
    for (let i = 0; i < 128; i++, bits[0]++) {
      const d = distM(from, [f[0], from[1]]);
      if (!side && d === m) return { at: [f[0], from[1]], d };
      const ok = side === 'below' ? d < m : side === 'above' && d > m;
      if (ok && (!best || Math.abs(d - m) < Math.abs(best.d - m))) best = { at: [f[0], from[1]], d };
    }
    return best;
  }, [from, m, side]);

  test('steps below 5 m are dropped, jumps over 2000 m and locomotive changes begin new runs', async t => {
    const page = await livePage(t);
    const A = 'DB.:.BR 218.:.RE 5 Köln', B = 'DB.:.BR 101.:.IC 2013';
    const p0 = [0, 10];   // near the equator a position exactly 5 m away exists
    await fake.push(page, at(p0, { loco: A }));
    await fake.push(page, at(north(p0, 4.9), { loco: A }));
    assert.deepEqual(await runs(page), [{ loco: A, n: 1 }], '4.9 m dropped');
    const below5 = await exactly(page, p0, 5, 'below');
    await fake.push(page, at(below5.at, { loco: A }));
    assert.deepEqual(await runs(page), [{ loco: A, n: 1 }], `${below5.d} m dropped`);
    const five = await exactly(page, p0, 5);
    assert.equal(five.d, 5);
    await fake.push(page, at(five.at, { loco: A }));
    assert.deepEqual(await runs(page), [{ loco: A, n: 2 }], '5 m recorded');
    const p1 = five.at;
    // 2000 m is no result of distM from here: the nearest distance not above it
    const far = await exactly(page, p1, 2000, 'below');
    assert.ok(2000 - far.d < 1e-9, `${far.d} m`);
    const p2 = far.at;
    await fake.push(page, at(p2, { loco: A }));
    assert.deepEqual(await runs(page), [{ loco: A, n: 3 }], '2000 m continues the run');
    const p3 = north(p2, 2000.1);
    await fake.push(page, at(p3, { loco: A }));
    assert.deepEqual(await runs(page), [{ loco: A, n: 3 }, { loco: A, n: 1 }], '2000.1 m begins a run');
    await fake.push(page, at(p3, { loco: B }));
    await fake.push(page, at(north(p3, 1), { loco: B }));
    assert.deepEqual(await runs(page), [{ loco: A, n: 3 }, { loco: A, n: 1 }, { loco: B, n: 1 }],
      'another locomotive begins a run without moving');

    // neither a re-sent state (same lastData) nor one without a locomotive is recorded
    const resent = at(north(p3, 100), { loco: B });
    await fake.push(page, resent);
    await fake.push(page, { ...resent, lat: north(p3, 200)[0], testSeq: undefined });
    await fake.push(page, at(north(p3, 300), { loco: '<>' }));
    assert.deepEqual((await runs(page))[2], { loco: B, n: 2 });
    assert.deepEqual(page.errors, []);
  });

  test('the point layout: raw position, browser time, rounded speed and heading, tunnel flag, gradient', async t => {
    const page = await livePage(t);
    // the gradient, where the state has one, behind the four positions the matching fills
    const cases = [
      [{ speed: 12.25, heading: 1.5708, tunnel: true, gradient: 1.234 }, [12.3, null, null, 90, 1, null, null, null, null, 1.23]],
      [{ speed: 0, heading: -0.001, tunnel: false, gradient: -2.5 }, [0, null, null, 359.9, 0, null, null, null, null, -2.5]],
      [{ speed: 80.04, heading: 359.97, tunnel: null, gradient: null }, [80, null, null, 0, null]],
      [{ speed: null, heading: null, tunnel: null, gradient: undefined }, [null, null, null, null, null]],
    ];
    let p = START;
    for (const [fields] of cases) {
      await fake.push(page, at(p, fields));
      p = north(p, 10);
    }
    const { points, now } = await page.evaluate(() => ({ points: track[0].points, now: Date.now() }));
    assert.equal(points.length, cases.length);
    cases.forEach(([, want], i) => {
      assert.deepEqual(points[i].slice(0, 2), north(START, 10 * i));
      assert.ok(now - points[i][2] >= 0 && now - points[i][2] < 60000, 'browser time');
      assert.deepEqual(points[i].slice(3), want, JSON.stringify(cases[i][0]));
    });
  });

  test('info line, export and clear buttons', async t => {
    const page = await livePage(t);
    const look = async () => ({ info: await text(page, 'trackInfo'),
      ...await page.evaluate(() => ({ kml: $('exportKml').disabled, clear: $('clearTrack').disabled })) });
    assert.deepEqual(await look(), { info: '–', kml: true, clear: true });
    await fake.push(page, at(START));
    assert.deepEqual(await look(), { info: '0.00 km · 1 Pkt.', kml: true, clear: false });
    await fake.push(page, at(north(START, 1234)));
    assert.deepEqual(await look(), { info: '1.23 km · 2 Pkt.', kml: false, clear: false });
    await fake.push(page, at(north(START, 5000)));   // a new run: the gap does not count
    assert.deepEqual(await look(), { info: '1.23 km · 3 Pkt.', kml: false, clear: false });
  });

  test('auto scale: 60 km/h until a faster point, which recolours the whole route', async t => {
    const page = await livePage(t);
    assert.deepEqual(await legend(page), ['0', '30', '60 km/h']);
    await fake.push(page, at(START, { speed: 40 }));
    await fake.push(page, at(north(START, 100), { speed: 40 }));
    assert.notEqual((await lines(page))[0].color, GREEN, '40 of 60 is not mid-scale');
    await fake.push(page, at(north(START, 200), { speed: 61 }));
    assert.deepEqual(await legend(page), ['0', '40', '80 km/h']);
    assert.equal((await lines(page))[0].color, GREEN, '40 of 80 is mid-scale');
    const cases = [[80, '80 km/h'], [160, '160 km/h'], [160.1, '180 km/h'], [300, '300 km/h']];
    let p = north(START, 300);
    for (const [speed, end] of cases) {
      await fake.push(page, at(p, { speed }));
      p = north(p, 100);
      assert.equal((await legend(page))[2], end, String(speed));
    }
  });

  test('legend at a highest speed of 95 km/h: ticks 0, 50, 100 km/h over a seven-stop gradient', async t => {
    const page = await livePage(t);
    await fake.push(page, at(START, { speed: 95 }));
    assert.deepEqual(await legend(page), ['0', '50', '100 km/h']);
    const bar = await page.evaluate(() => $('legendBar').style.backgroundImage);
    const stops = bar.match(/rgb\([^)]*\)/g);
    assert.equal(stops.length, 7, bar);
    assert.deepEqual([stops[0], stops[3], stops[6]], ['rgb(120, 10, 230)', 'rgb(10, 230, 65)', 'rgb(230, 10, 10)']);
  });

  test('sections: grey without speed, one end\'s colour with one speed, equal colours merged, mono', async t => {
    const page = await livePage(t);
    const speeds = [null, null, 80, 80, 80, 0, 0];
    let p = START;
    for (const speed of speeds) {
      await fake.push(page, at(p, { speed }));
      p = north(p, 50);
    }
    // scale 80: null–null grey, null–80 red, 80–80 red (merged), 80–0 green (40), 0–0 violet
    assert.deepEqual(await lines(page), [
      { color: GREY, n: 2 }, { color: RED, n: 4 }, { color: GREEN, n: 2 }, { color: VIOLET, n: 2 }]);
    await page.selectOption('#colorMode', 'mono');
    assert.deepEqual(await lines(page), [{ color: MONO, n: 7 }]);
    assert.equal(await page.evaluate(() => $('legend').offsetHeight), 0, 'legend hidden');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvekTrackLoom.colorMode')), 'mono');
    await fake.push(page, at(north(p, 3000), { speed: 50 }));   // a new run gets its own line
    await fake.push(page, at(north(p, 3100), { speed: 50 }));
    assert.deepEqual(await lines(page), [{ color: MONO, n: 7 }, { color: MONO, n: 2 }]);
    await page.selectOption('#colorMode', '160');
    assert.deepEqual(await legend(page), ['0', '80', '160 km/h']);
    assert.deepEqual((await lines(page)).map(l => l.color).slice(0, 2), [GREY, GREEN], '80 of 160 is mid-scale');
  });

  test('a long stretch of one colour: lines of at most 500 points, each starting where the last ended', async t => {
    const page = await livePage(t);
    let p = START;
    const frames = [];
    for (let i = 0; i < 1100; i++, p = north(p, 50)) frames.push(at(p, { speed: 80 }));
    await fake.pushBatch(page, frames);
    const drawn = await page.evaluate(() => trackLayer.getLayers().map(l => l.getLatLngs().map(ll => [ll.lat, ll.lng])));
    assert.deepEqual(drawn.map(l => l.length), [500, 500, 102]);
    assert.deepEqual(drawn[1][0], drawn[0][499]);
    assert.deepEqual(drawn[2][0], drawn[1][499]);
    const stored = await page.evaluate(() => track[0].points.map(q => [q[0], q[1]]));
    assert.deepEqual([...drawn[0], ...drawn[1].slice(1), ...drawn[2].slice(1)], stored);
    // after a reload the stretch is one line; the next point starts a new one
    await fake.reload(page);
    assert.deepEqual(await lines(page), [{ color: RED, n: 1100 }]);
    await fake.push(page, at(p, { speed: 80 }));
    assert.deepEqual(await lines(page), [{ color: RED, n: 1100 }, { color: RED, n: 2 }]);
  });

  test('hiding the route keeps recording; the choice survives a reload', async t => {
    const page = await livePage(t);
    await fake.push(page, at(START));
    await fake.push(page, at(north(START, 100)));
    const shown = () => page.evaluate(() => [map.hasLayer(trackLayer), map.hasLayer(liveLayer), $('showTrack').checked]);
    assert.deepEqual(await shown(), [true, true, true]);
    await page.click('#showTrack');
    assert.deepEqual(await shown(), [false, false, false]);
    await fake.push(page, at(north(START, 200)));
    assert.equal(await text(page, 'trackInfo'), '0.20 km · 3 Pkt.');
    await page.evaluate(() => saveTrackNow());
    await page.reload();
    assert.deepEqual(await shown(), [false, false, false]);
    await page.click('#showTrack');
    assert.deepEqual(await shown(), [true, true, true]);
    assert.equal(await page.evaluate(() => localStorage.getItem('orvekTrackLoom.showTrack')), '1');
  });

  test('clearing asks first; cancel keeps everything, confirm empties route, drawing and storage', async t => {
    const page = await livePage(t);
    await fake.push(page, at(START, { speed: 120 }));
    await fake.push(page, at(north(START, 100), { speed: 120 }));
    await page.evaluate(() => saveTrackNow());
    const state = () => page.evaluate(() => ({ points: track.reduce((n, r) => n + r.points.length, 0),
      lines: trackLayer.getLayers().length, stored: localStorage.getItem('orvekTrackLoom.track.v1'),
      info: $('trackInfo').textContent, scale: $('tickMax').textContent }));
    const before = await state();
    assert.equal(before.points, 2);
    let asked = null;
    page.once('dialog', d => { asked = d.message(); d.dismiss(); });
    await page.click('#clearTrack');
    assert.equal(asked, 'Aufgezeichneten Pfad wirklich löschen?');
    assert.deepEqual(await state(), before);
    page.once('dialog', d => d.accept());
    await page.click('#clearTrack');
    assert.deepEqual(await state(), { points: 0, lines: 0, stored: null, info: '–', scale: '60 km/h' });
    assert.equal(await page.evaluate(() => $('clearTrack').disabled), true);
    await fake.push(page, at(north(START, 20)));
    assert.deepEqual(await runs(page), [{ loco: 'DB.:.BR 218.:.RE 5 Köln', n: 1 }]);
  });
});
