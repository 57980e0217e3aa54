'use strict';
// Alignment live: tsc-sim replays a drive that drivegen made along the real
// tracks of Baltimore with the game's positions 180 m off, the relay serves
// the rail data of the same extract, and the page aligns the train. The
// drive's ground truth checks what the page shows; its KML goes through GDAL
// and its diagnosis file is replayed outside the browser.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, newContext, newPage } = require('./support/browser');
const { sleep } = require('./support/relay');
const { sharedExtract, makeDrive, startDrive, distM, download } = require('./support/rail');
const { replayDiagnosis } = require('../../bench/diag_replay');

const extract = sharedExtract('baltimore-sorted-zlib.osm.pbf');
const COMPASS = ['N', 'NO', 'O', 'SO', 'S', 'SW', 'W', 'NW'];

describe('alignment of a drive on real tracks', { skip: extract.skip }, () => {
  let drive, run, browser, context, page;
  const tiles = [];
  before(async () => {
    // seed 18: 4 km on the main line, offset 180 m (1 m west, 180 m north)
    drive = makeDrive(extract.file, { seed: 18, offset: '180-180' });
    [run, browser] = await Promise.all([startDrive(extract.file, drive.file, { speedup: 2 }), launch()]);
    context = await newContext(browser);
    page = await newPage(context);
    page.on('request', r => {
      const url = new URL(r.url());
      if (url.pathname === '/rail') tiles.push(url.searchParams.get('bbox'));
    });
    await page.goto(run.relay.url);
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && matcher.status().current, null,
      { timeout: 120000 });
  });
  after(async () => {
    await browser?.close();
    await run?.stop();
    drive?.remove();
  });

  // The drive's sample at the page's last fed point (same raw position).
  async function lastFed() {
    const st = await page.evaluate(() => {
      const ob = diagObs[diagObs.length - 1].ob;
      return { raw: [ob.lat, ob.lon], shown: [train.getLatLng().lat, train.getLatLng().lng], done: ob._x !== undefined };
    });
    const sample = drive.samples.reduce((best, s) =>
      (distM([s.lat, s.lon], st.raw) < distM([best.lat, best.lon], st.raw) ? s : best));
    return { ...st, sample, rawMiss: distM([sample.lat, sample.lon], st.raw) };
  }

  test('rail tiles: 3 × 3 around the first point with five decimals, each asked once', () => {
    assert.ok(tiles.length >= 9);
    for (const b of tiles) assert.match(b, /^-?\d+\.\d{5},-?\d+\.\d{5},-?\d+\.\d{5},-?\d+\.\d{5}$/);
    assert.equal(new Set(tiles).size, tiles.length, 'a tile asked twice');
    const first = drive.samples[0];
    const i0 = Math.floor(first.lat / 0.02), j0 = Math.floor(first.lon / 0.03);
    const expect = [];
    for (let i = i0 - 1; i <= i0 + 1; i++) {
      for (let j = j0 - 1; j <= j0 + 1; j++) {
        expect.push([j * 0.03, i * 0.02, j * 0.03 + 0.03, i * 0.02 + 0.02].map(v => v.toFixed(5)).join(','));
      }
    }
    assert.deepEqual(tiles.slice(0, 9).sort(), expect.sort());
  });

  test('"Gleis" names the true track, "Versatz" the drive\'s offset, the train sits on the true position', async () => {
    const errors = [];
    for (let k = 0; k < 6; k++) {
      await sleep(2000);
      const at = await lastFed();
      if (!at.done || at.rawMiss > 0.5) continue;
      errors.push(distM(at.shown, [at.sample.trueLat, at.sample.trueLon]));
    }
    errors.sort((a, b) => a - b);
    assert.ok(errors.length >= 3, 'too few samples');
    assert.ok(errors[Math.floor(errors.length / 2)] < 8 && errors[errors.length - 1] < 20,
      `train off the true position by ${errors.map(e => e.toFixed(1)).join(', ')} m`);

    const at = await lastFed();
    const [track, offset, tip, wayName] = await page.evaluate(() => {
      const w = matcher.status().current.way;
      return [$('mTrack').textContent, $('mOffset').textContent, $('mOffset').title, w.name || w.ref || 'Gleis'];
    });
    assert.ok(track.startsWith(wayName), track);
    const { offE, offN } = at.sample;
    const bearing = ((Math.atan2(offE, offN) * 180 / Math.PI) + 360) % 360;
    const m = offset.match(/^(\d+) m nach (\S+)( \?)?$/);
    assert.ok(m, offset);
    assert.ok(Math.abs(m[1] - Math.hypot(offE, offN)) < (m[3] ? 10 : 6), `${offset} for ${offE}, ${offN}`);
    assert.equal(m[2], COMPASS[Math.round(bearing / 45) % 8]);
    // (a second line counts offsets still competing)
    const t = tip.match(/^Spielposition gegenüber OSM: ([OW]) (\d+\.\d) m, ([NS]) (\d+\.\d) m(\n|$)/);
    assert.ok(t, tip);
    const e = (t[1] === 'O' ? 1 : -1) * t[2], n = (t[3] === 'N' ? 1 : -1) * t[4];
    // While offsets still compete (a second line says how many) the leading one
    // may lie up to half the 15 m between hypotheses along a straight.
    const tol = t[5] ? 10 : 6;
    assert.ok(Math.hypot(e - offE, n - offN) < tol, `${tip} for ${offE}, ${offN}`);
    assert.deepEqual(page.errors, []);
  });

  test('the diagnosis file replays to the positions the page had', async () => {
    // the drive stops for a while after the warm-up; points commit once it goes
    // on and the offset stands confirmed by the longer line
    await page.waitForFunction(() => diagObs.filter(r => r.ob && r.ob.c).length > 30 && !matcher.status().busy, null,
      { timeout: 180000 });
    // committed points keep their positions, whatever comes after
    const shown = await page.evaluate(() => diagObs.filter(r => !r.start).map(r => ({
      c: !!r.ob.c, p: r.ob.arr[4] === null ? null : [r.ob.arr[4], r.ob.arr[5]],
    })));
    const file = await download(page, 'diagSave');
    assert.match(file.name, /^orvek-diagnose-\d{8}-\d{4}\.json$/);
    const doc = JSON.parse(file.text);
    const replay = replayDiagnosis(doc);
    assert.ok(replay.saved.length >= shown.length);
    assert.ok(replay.saved.filter(Boolean).length > 20);
    assert.deepEqual(replay.replayed, replay.saved);
    // every point the page had committed shows the replayed position in the route
    const committed = shown.map((s, i) => [s, replay.replayed[i]]).filter(([s]) => s.c);
    assert.ok(committed.length > 10);
    for (const [s, r] of committed) assert.deepEqual(s.p, r);
  });

  test('KML of the drive: GDAL lists its folders and the time tracks with one vertex per point', async t => {
    const file = await download(page, 'exportKml');
    const points = await page.evaluate(() => track.filter(r => r.points.length >= 2).map(r => r.points.length));
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-kml-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const kml = path.join(dir, file.name);
    fs.writeFileSync(kml, file.text);
    const layers = execFileSync('ogrinfo', ['-ro', '-q', kml], { encoding: 'utf8' });
    assert.match(layers, /^1: Fahrt 1: Messzug – /m);
    assert.match(layers, /: Zeitverlauf und Werte je Punkt$/m);
    // the page goes on recording while the file is read; the file holds what it had
    const tracks = execFileSync('ogrinfo', ['-ro', '-q', kml, 'Zeitverlauf und Werte je Punkt'], { encoding: 'utf8' });
    const vertices = [...tracks.matchAll(/LINESTRING Z \(([^)]*)\)/g)].map(m => m[1].split(',').length);
    const inFile = (file.text.match(/<when>/g) || []).length / 2;
    assert.deepEqual(vertices, [inFile, inFile]);
    assert.ok(inFile > 20 && inFile <= points[0]);
  });

  test('after a reload the route\'s offset, stored with where it was valid, is the known hint', async () => {
    await page.waitForFunction(() => localStorage.getItem('orvekTrackLoom.runOffset.v1') !== null, null, { timeout: 15000 });
    await page.reload();
    await page.waitForFunction(() => railInfo.available === true && diagHint !== null, null, { timeout: 20000 });
    const [hint, route, given] = await page.evaluate(() => [diagHint, JSON.parse(localStorage.getItem(RUN_OFFSET_KEY)),
      matcher.hint]);
    assert.deepEqual(hint, { e: route.e, n: route.n, known: true });
    assert.deepEqual([given.e, given.n, given.known], [route.e, route.n, true]);
    const { offE, offN } = drive.samples[0];
    assert.ok(Math.hypot(hint.e - offE, hint.n - offN) < 6, JSON.stringify(hint));
  });
});
