'use strict';
// The diagnosis file: offered from the first fed observation on, its keys in
// order, the records of the observations, the tiles around them, its bound,
// and a replay outside the browser that gives the page's positions.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { sleep } = require('./support/relay');
const { liveSuite } = require('./support/live');
const { mainLineDrive, pushDrive, routeRail, RAIL_INFO, download } = require('./support/rail');
const { replayDiagnosis } = require('../../bench/diag_replay');

describe('diagnosis file', () => {
  const live = liveSuite();
  const { fake } = live;

  async function openPage(t, info = RAIL_INFO, options = {}) {
    const page = await live.openPage(t, options);
    const seen = await routeRail(page.context(), { info });
    await live.attach(page);
    await page.waitForFunction(() => railInfo.building !== undefined || railInfo.available === true);
    return { page, seen };
  }

  test('offered only once an observation was fed, not for start markers alone', async t => {
    const { page, seen } = await openPage(t, { available: false, building: false, file: '', progress: 0, error: '' });
    const [first] = mainLineDrive({ to: 0 });
    await fake.push(page, fake.state({ lat: first.lat, lon: first.lon }));
    assert.deepEqual(await page.evaluate(() => [diagObs, $('diagSave').disabled]), [[], true]);
    // an empty log saves nothing, even if the button were pressed
    let offered = false;
    page.on('download', () => { offered = true; });
    await page.evaluate(() => {
      const kept = diagObs;
      diagObs = [];
      $('diagSave').disabled = false;
      $('diagSave').click();
      diagObs = kept;
      $('diagSave').disabled = true;
    });
    await sleep(500);
    assert.equal(offered, false);
    // rail data comes: the run starts at the point recorded before, which is fed, and so is the next
    seen.railInfo = RAIL_INFO;
    await page.evaluate(() => pollRailInfo());
    await page.waitForFunction(() => railInfo.available === true);
    assert.deepEqual(await page.evaluate(() => [diagObs.map(r => !!r.start), $('diagSave').disabled]), [[true, false], false]);
    const [, second] = mainLineDrive({ to: 8 });
    await fake.push(page, fake.state({ lat: second.lat, lon: second.lon }));
    assert.deepEqual(await page.evaluate(() => [diagObs.map(r => !!r.start), $('diagSave').disabled]),
      [[true, false, false], false]);

    // a stored route: matching starts from its last point, which was fed before the reload
    const [p] = mainLineDrive({ to: 0 });
    const stored = JSON.stringify([{ loco: 'DB.:.BR 218.:.RE 5 Köln', points: [[p.lat, p.lon, 1, 80, null, null, 90, 0]] }]);
    const again = await openPage(t, RAIL_INFO, { init: `localStorage.setItem('orvekTrackLoom.track.v1', ${JSON.stringify(stored)})` });
    await again.page.waitForFunction(() => railInfo.available === true);
    assert.deepEqual(await again.page.evaluate(() => [diagObs, $('diagSave').disabled]), [[{ start: true }], true]);
  });

  test('keys in order, records as the states came, the tiles around them; the replay gives the page\'s positions', async t => {
    const { page } = await openPage(t);
    // long enough for the offset to stand confirmed, so that points commit
    const drive = mainLineDrive({ from: 0, to: 1700 });
    await pushDrive(page, fake, drive.slice(0, 20));
    // the train stands, then goes on: the next record carries "stopped"
    await fake.push(page, fake.state({ lat: drive[19].lat, lon: drive[19].lon, heading: drive[19].heading, speed: 0.4 }));
    await pushDrive(page, fake, drive.slice(20));
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && !matcher.status().busy);
    const before = await page.evaluate(() => diagObs.filter(r => !r.start).map(r => ({
      c: !!r.ob.c, p: r.ob.arr[4] === null ? null : [r.ob.arr[4], r.ob.arr[5]],
    })));
    const file = await download(page, 'diagSave');
    assert.match(file.name, /^orvek-diagnose-\d{8}-\d{4}\.json$/);
    assert.ok(!file.text.includes('\n'), 'not compact');
    const doc = JSON.parse(file.text);
    assert.deepEqual(Object.keys(doc), ['format', 'version', 'created', 'loco', 'hint', 'status', 'obs', 'tiles', 'origin']);
    assert.equal(doc.format, 'orvek-trassenblick-diagnose');
    assert.equal(doc.version, 1);
    assert.match(doc.created, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.equal(doc.loco, 'RE 5 Köln');
    assert.equal(doc.hint, null);
    assert.deepEqual(Object.keys(doc.status), ['phase', 'warmup', 'offset', 'pending', 'recoveries']);
    assert.equal(doc.status.phase, 'tracking');

    const [start, ...recs] = doc.obs;
    assert.deepEqual(start, { start: true });
    assert.equal(recs.length, drive.length);
    const points = await page.evaluate(() => track[0].points);
    recs.forEach((r, i) => {
      const keys = ['lat', 'lon', 'heading', 'kmh', 'tunnel', ...(i === 20 ? ['stopped'] : []), 't', ...(r.m ? ['m'] : [])];
      assert.deepEqual(Object.keys(r), keys, `record ${i}`);
      assert.deepEqual([r.lat, r.lon, r.heading, r.kmh, r.tunnel, r.t],
        [drive[i].lat, drive[i].lon, drive[i].heading, 60, false, points[i][2]], `record ${i}`);
    });
    assert.equal(recs[20].stopped, true);
    assert.ok(recs.filter(r => r.m).length > drive.length / 2);

    // the tiles of the 3 × 3 surroundings of the records, each with its answer
    const keys = new Set();
    for (const r of recs) {
      const i0 = Math.floor(r.lat / 0.02), j0 = Math.floor(r.lon / 0.03);
      for (let i = i0 - 1; i <= i0 + 1; i++) for (let j = j0 - 1; j <= j0 + 1; j++) keys.add(i + ',' + j);
    }
    assert.deepEqual(Object.keys(doc.tiles).sort(), [...keys].sort());
    assert.deepEqual(Object.values(doc.tiles)[0].w.map(w => w[0]), [1001, 1002, 1003]);

    const replay = replayDiagnosis(doc);
    assert.deepEqual(replay.replayed, replay.saved);
    before.forEach((s, i) => { if (s.c) assert.deepEqual(s.p, replay.replayed[i], `committed point ${i}`); });
    assert.ok(before.some(s => s.c));
  });

  test('"Pfad löschen" empties the log: what is saved after it holds only what came after', async t => {
    const { page } = await openPage(t);
    page.on('dialog', d => d.accept());
    const drive = mainLineDrive({ to: 400 });
    await pushDrive(page, fake, drive.slice(0, 30));
    assert.ok(await page.evaluate(() => diagObs.filter(r => !r.start).length) > 0);
    await page.click('#clearTrack');
    assert.deepEqual(await page.evaluate(() => [diagObs.filter(r => !r.start).length, $('diagSave').disabled]), [0, true]);
    await pushDrive(page, fake, drive.slice(30));
    const file = JSON.parse((await download(page, 'diagSave')).text);
    assert.deepEqual(file.obs.filter(r => !r.start).map(r => r.lat), drive.slice(30).map(d => d.lat));
  });

  test('the log keeps at most 20000 records: beyond, the newest 10000', async t => {
    const { page } = await openPage(t);
    const got = await page.evaluate(() => {
      diagObs = [];
      const ob = i => ({ lat: 50, lon: 8, heading: null, kmh: i, tunnel: null, stopped: false });
      for (let i = 0; i < 20000; i++) diagAdd(ob(i), i);
      const full = diagObs.length;
      diagAdd(ob(20000), 20000);
      return [full, diagObs.length, diagObs[0].kmh, diagObs[diagObs.length - 1].kmh];
    });
    assert.deepEqual(got, [20000, 10000, 10001, 20000]);
  });
});
