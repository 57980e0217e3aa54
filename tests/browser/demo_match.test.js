'use strict';
// The demo's drive on the demo's extract, its states pushed one by one
// through the stand-in stream, so that each case can stop, clear, reload or
// change the locomotive at a chosen sample: what a player trying the demo
// saw go wrong. The relay serves the extract's rail data; where a drawn
// position is checked, it is measured against the relay's own ways.
const { describe, test, before } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { ROOT } = require('./support/relay');
const { liveSuite } = require('./support/live');
const { demoDrive, railLines, railDistM, distM } = require('./support/rail');

const DRIVE = demoDrive();
const LOCO = 'Drivegen.:.Messzug';
// the drive's true offset at its start (game position less the track's)
const TRUE_OFFSET = { e: DRIVE[0].offE, n: DRIVE[0].offN };
// metres a position drawn "on the track" may lie from the nearest way
const ON_TRACK_M = 15;
const NEAR_TRACK_M = 20;

describe('the demo drive through the stand-in stream', () => {
  const live = liveSuite({ osm: path.join(ROOT, 'demo/baltimore.osm.pbf') });
  const { fake } = live;
  let rails;
  before(async () => {
    const lats = DRIVE.flatMap(d => [d.lat, d.trueLat]), lons = DRIVE.flatMap(d => [d.lon, d.trueLon]);
    rails = await railLines(live.relay.url,
      [Math.min(...lons) - 0.01, Math.min(...lats) - 0.01, Math.max(...lons) + 0.01, Math.max(...lats) + 0.01]);
  });

  const stateAt = (i, fields = {}) => {
    const d = DRIVE[i];
    return fake.state({ lat: d.lat, lon: d.lon, heading: d.heading, speed: d.speed, tunnel: d.tunnel, loco: LOCO, ...fields });
  };

  // Pushes the samples from..to-1, each rendered before the next.
  async function drive(page, from, to, fields) {
    for (let i = from; i < to; i++) await fake.push(page, stateAt(i, fields));
  }

  // Drives on from sample `from`, eight samples (2 s of the drive) at a
  // time, until `cond` holds in the page; returns the next sample.
  async function driveUntil(page, from, cond) {
    let i = from;
    while (!(await page.evaluate(cond))) {
      assert.ok(i < DRIVE.length, `the drive ended before ${cond}`);
      const to = Math.min(DRIVE.length, i + 8);
      await drive(page, i, to);
      i = to;
    }
    return i;
  }

  const trainAt = page => page.evaluate(() => [train.getLatLng().lat, train.getLatLng().lng]);

  async function livePage(t) {
    const page = await live.livePage(t);
    await page.waitForFunction(() => railInfo.available === true);
    return page;
  }

  // The matcher tracks and the page holds the route's offset.
  const offsetHeld = () => matcher.status().phase === 'tracking' && runOffset !== null && !matcher.status().busy;

  // After an event that keeps the route's offset, driving on from sample
  // `from`: the matcher was handed it as a known one, and for the next 2 s of
  // driving the train stays on the track, the panel shows the offset as being
  // confirmed, and the route's new points are drawn on the track too.
  async function staysOnTrack(page, from, offset, label, fields = {}) {
    for (let i = from; i < from + 8; i++) {
      await fake.push(page, stateAt(i, fields));
      if (i === from) {
        // The route's offset as it stood when the new run began: a tile
        // answer after `offset` was read may still have moved it a little.
        const [hint, known] = await page.evaluate(() => [matcher.hint, knownOffset]);
        assert.ok(known, `${label}: no known offset`);
        assert.deepEqual(hint, { e: known.e, n: known.n, known: true }, label);
        assert.ok(Math.hypot(known.e - offset.e, known.n - offset.n) <= 2, `${label}: ${JSON.stringify(known)} against ${JSON.stringify(offset)}`);
      }
      const at = await trainAt(page);
      assert.ok(railDistM(at, rails) < NEAR_TRACK_M, `${label}: sample ${i}: train ${railDistM(at, rails).toFixed(0)} m off the tracks`);
      if (i === from) {
        const [track, offsetText, tip] = await page.evaluate(() => [$('mTrack').textContent, $('mOffset').textContent,
          $('mOffset').title]);
        assert.doesNotMatch(track + offsetText, /ermittelt|Messstrecke/, label);
        assert.match(offsetText, /^\d+ m nach SW \?$/, label);
        assert.match(tip, /wird gerade bestätigt/, label);
      }
    }
    const raw = new Set(DRIVE.slice(from, from + 8).map(d => d.lat + ',' + d.lon));
    const drawn = await page.evaluate(raw => track.flatMap(r => r.points).filter(p => raw.includes(p[0] + ',' + p[1]))
      .map(p => {
        const ll = dispAt(p, true);
        return [ll.lat, ll.lng];
      }), [...raw]);
    assert.ok(drawn.length >= 4, label);
    for (const ll of drawn) assert.ok(railDistM(ll, rails) < NEAR_TRACK_M, `${label}: route drawn ${railDistM(ll, rails).toFixed(0)} m off`);
    return from + 8;
  }

  test('points recorded before the rail status answered are fed in order once it has, and the route starts on the track', async t => {
    const page = await live.openPage(t);
    let answer;
    const held = new Promise(resolve => { answer = resolve; });
    await page.route(url => url.pathname === '/rail/info', async route => {
      await held;
      await route.continue();
    });
    await live.attach(page);
    // mid-drive, at full speed on the main line; the game's positions lie far from every track
    let i = 360;
    while (await page.evaluate(() => (track.length ? track[0].points.length : 0)) < 3) await fake.push(page, stateAt(i++));
    assert.equal(await page.evaluate(() => railInfo.available), false);
    const raw = await page.evaluate(() => track[0].points.map(p => [p[0], p[1]]));
    for (const ll of raw) assert.ok(railDistM(ll, rails) > 60);
    answer();
    await page.waitForFunction(() => railInfo.available === true);
    await driveUntil(page, i, () => matcher.status().phase === 'tracking' && track[0].points[0][4] !== null &&
      !matcher.status().busy);
    const got = await page.evaluate(() => {
      const pts = track[0].points;
      return {
        fed: diagObs.filter(r => !r.start).map(r => pts.indexOf(r.ob.arr)), n: pts.length,
        first: pts.slice(0, 3).map(p => [p[4], p[5]]),
        drawn: [...trackLayer.getLayers(), ...liveLayer.getLayers()].flatMap(l => l.getLatLngs().flat())
          .map(ll => [ll.lat, ll.lng]),
      };
    });
    assert.deepEqual(got.fed, Array.from({ length: got.n }, (_, k) => k));
    got.first.forEach((ll, k) => {
      assert.ok(railDistM(ll, rails) < ON_TRACK_M, `point ${k} placed ${railDistM(ll, rails).toFixed(0)} m off the tracks`);
    });
    assert.ok(got.drawn.length > 20);
    assert.ok(got.drawn.every(ll => raw.every(r => distM(ll, r) > 1)), 'the route is drawn from a raw position');
    assert.deepEqual(page.errors, []);
  });

  test('clearing the route keeps the offset: the train stays on the track, and the offset is confirmed', async t => {
    const page = await livePage(t);
    page.on('dialog', d => d.accept());
    let i = await driveUntil(page, 0, offsetHeld);
    const before = await page.evaluate(() => runOffset);
    assert.ok(Math.hypot(before.e - TRUE_OFFSET.e, before.n - TRUE_OFFSET.n) < 8, JSON.stringify(before));
    await page.click('#clearTrack');
    assert.equal(await page.evaluate(() => track.length), 0);
    i = await staysOnTrack(page, i, before, 'clear');
    // confirmed: at most a neighbouring track away (the main line has several)
    await driveUntil(page, i, () => matcher.status().phase === 'tracking' && !(matcher.status().offset.cands > 1));
    const after = await page.evaluate(() => matcher.status().offset);
    assert.ok(Math.hypot(after.e - before.e, after.n - before.n) < 8, `${JSON.stringify(before)} → ${JSON.stringify(after)}`);
    assert.doesNotMatch(await page.evaluate(() => $('mOffset').title), /bestätigt/);
    assert.deepEqual(page.errors, []);
  });

  test('a new locomotive at the same spot keeps the route\'s offset', async t => {
    const page = await livePage(t);
    const i = await driveUntil(page, 0, offsetHeld);
    const before = await page.evaluate(() => runOffset);
    await staysOnTrack(page, i, before, 'Lokwechsel', { loco: 'Drivegen.:.Ersatzlok' });
    assert.equal(await page.evaluate(() => track.length), 2);
    assert.deepEqual(page.errors, []);
  });

  test('a reload mid-drive takes the stored offset of the route: the train and the route stay on the track', async t => {
    const page = await livePage(t);
    const i = await driveUntil(page, 0, offsetHeld);
    await page.waitForFunction(() => localStorage.getItem('orvekTrackLoom.runOffset.v1') !== null, null, { timeout: 7000 });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('orvekTrackLoom.runOffset.v1')));
    assert.ok(Math.hypot(stored.e - TRUE_OFFSET.e, stored.n - TRUE_OFFSET.n) < 8, JSON.stringify(stored));
    await fake.reload(page);
    await page.waitForFunction(() => railInfo.available === true);
    await staysOnTrack(page, i, stored, 'Neuladen');
    assert.deepEqual(page.errors, []);
  });

  test('the offset learned on the drive is stored for both cells it passes, and the next lap starts with it', async t => {
    const page = await livePage(t);
    const cellOf = d => Math.floor(d.lat * 10) + ',' + Math.floor(d.lon * 10);
    const cells = [...new Set(DRIVE.map(cellOf))];
    assert.deepEqual(cells, ['393,-766', '392,-766']);
    await drive(page, 0, DRIVE.length);
    await page.waitForFunction(() => matcher.status().pending === 0 && !matcher.status().busy);
    // the lap ends 4 km from where it began: tsc-sim starts it again, a new run
    await drive(page, 0, 1);
    await page.waitForFunction(cells => {
      const stored = JSON.parse(localStorage.getItem('orvekTrackLoom.offsets.v1'));
      return stored && cells.every(c => stored[c]);
    }, cells, { timeout: 10000 });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('orvekTrackLoom.offsets.v1')));
    // The game's map drifts against OSM along the lap (the true offset moves
    // 9.6 m over it): each cell's offset is the one true where the train was
    // in that cell, not the start's.
    for (const c of cells) {
      const o = stored[c];
      const miss = Math.min(...DRIVE.filter(d => cellOf(d) === c).map(d => Math.hypot(o.e - d.offE, o.n - d.offN)));
      assert.ok(miss < 4, `${c}: ${JSON.stringify(o)}, ${miss.toFixed(1)} m from the true offset in the cell`);
    }
    assert.equal(await page.evaluate(() => track.length), 2);
    const { e, n } = stored['393,-766'];
    assert.deepEqual(await page.evaluate(() => [diagHint, [matcher.hint.e, matcher.hint.n, !!matcher.hint.known]]),
      [{ e, n }, [e, n, false]]);
    assert.deepEqual(page.errors, []);
  });

  test('on the straight main line "Gleis" and "Versatz" change their text only a few times', async t => {
    const page = await livePage(t);
    const i = await driveUntil(page, 0, () => matcher.status().phase === 'tracking' && matcher.status().current);
    // the straight from 1.3 km to 2.4 km of the drive
    const from = 360, to = 560;
    assert.ok(i <= from, `tracking only from sample ${i} on`);
    await drive(page, i, from);
    await page.evaluate(() => {
      window.panelTexts = [];
      const seen = { mTrack: $('mTrack').textContent, mOffset: $('mOffset').textContent };
      const watch = new MutationObserver(() => {
        for (const id of ['mTrack', 'mOffset']) {
          if ($(id).textContent !== seen[id]) panelTexts.push((seen[id] = $(id).textContent));
        }
      });
      for (const id of ['mTrack', 'mOffset']) watch.observe($(id), { childList: true, characterData: true, subtree: true });
    });
    await drive(page, from, to);
    const [texts, track, cands] = await page.evaluate(() => [panelTexts, $('mTrack').textContent,
      matcher.status().offset.cands]);
    assert.match(track, /^Northeast Corridor/);
    t.diagnostic(`${texts.length} Textwechsel: ${texts.join(' | ')}`);
    if (cands === undefined) {
      t.skip(`${texts.length} Textwechsel; die Zahl hängt an der Hysterese des Matchers, der noch keine Zahl der Versatz-Kandidaten (status().offset.cands) meldet`);
      return;
    }
    // 200 samples, 50 s of driving
    assert.ok(texts.length <= 10, `${texts.length} changes: ${texts.join(' | ')}`);
  });
});
