'use strict';
// The GPX export: stored routes saved through the button, read back by
// GDAL's ogrinfo (tracks per run, segments split at jumps of the matched
// position, a time and the speed in m/s on every point), matched or raw
// positions as the alignment switch says, and texts escaped.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { liveSuite } = require('./support/live');
const { download } = require('./support/rail');
const { seedRoute } = require('./support/stored');

const R_DEG = 6371000 * Math.PI / 180;
const BASE = [50.01, 8.01], T0 = Date.UTC(2024, 5, 1, 10, 0, 0);
const north = m => BASE[0] + m / R_DEG;
const LOCO = 'DB.:.BR 101 & "Söhne" >1';

// A point m metres north of BASE at second i, matched mNorth north when given.
function pt(i, m, { matched = null, kmh = 36 } = {}) {
  const p = [north(m), BASE[1], T0 + i * 1000, kmh, null, null, 90, 0];
  if (matched !== null) p.push(null, null, null, null), p[4] = north(matched), p[5] = BASE[1], p[10] = 0;
  return p;
}

// Run 1: matched, with a jump (50 m matched for 10 m driven) between points 1 and 2;
// run 2: another locomotive, never matched, one point without a speed.
const ROUTE = [
  { loco: LOCO, points: [pt(0, 0, { matched: 3 }), pt(1, 10, { matched: 13 }), pt(2, 20, { matched: 63 }),
    pt(3, 30, { matched: 73 })] },
  { loco: 'DB.:.Lok B', points: [pt(10, 500, { kmh: 72 }), pt(11, 520, { kmh: null }), pt(12, 540)] },
];

function ogr(t, text, args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-gpx-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'fahrt.gpx');
  fs.writeFileSync(file, text);
  return execFileSync('ogrinfo', ['-ro', '-al', '-q', '--config', 'GPX_USE_EXTENSIONS', 'YES', file, ...args],
    { encoding: 'utf8' });
}

// ogrinfo's features of a layer: each { field: value, geometry }.
function features(out) {
  return out.split(/\nOGRFeature\(\w+\):\d+\n/).slice(1).map(block => {
    const f = {};
    for (const line of block.split('\n')) {
      const m = /^ {2}(\w+) \(\w+\) = (.*)$/.exec(line);
      if (m) f[m[1]] = m[2];
      else if (/^ {2}[A-Z]+/.test(line)) f.geometry = line.trim();
    }
    return f;
  });
}

describe('GPX export', () => {
  const live = liveSuite();

  async function pageWith(t, settings = {}) {
    const page = await live.openPage(t);
    await seedRoute(page.context(), ROUTE, settings);
    await live.attach(page);
    return page;
  }

  test('GDAL reads one track per run, segments split at the jump, a time and the speed on every point', async t => {
    const page = await pageWith(t);
    const file = await download(page, 'exportGpx');
    assert.match(file.name, /^tsc-pfad-\d{8}-\d{4}\.gpx$/);
    assert.ok(file.text.startsWith('<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="Orvek TSC Trassenblick'));

    const tracks = features(ogr(t, file.text, ['tracks']));
    assert.equal(tracks.length, 2);
    assert.match(tracks[0].name, /^Fahrt 1: BR 101 & "Söhne" >1 – \d/);
    assert.match(tracks[1].name, /^Fahrt 2: Lok B – /);
    assert.equal(tracks[0].desc.split('\n')[0], 'DB.:.BR 101 & "Söhne" >1');
    // the matched positions, a new segment where they jump
    const c = m => `${BASE[1]} ${+north(m).toFixed(7)}`;
    assert.equal(tracks[0].geometry, `MULTILINESTRING ((${c(3)},${c(13)}),(${c(63)},${c(73)}))`);
    assert.equal(tracks[1].geometry, `MULTILINESTRING ((${c(500)},${c(520)},${c(540)}))`);

    const points = features(ogr(t, file.text, ['track_points']));
    assert.deepEqual(points.map(p => [p.track_fid, p.track_seg_id]),
      [['0', '0'], ['0', '0'], ['0', '1'], ['0', '1'], ['1', '0'], ['1', '0'], ['1', '0']]);
    const times = [0, 1, 2, 3, 10, 11, 12].map(i => new Date(T0 + i * 1000).toISOString().slice(0, 19).replace(/-/g, '/')
      .replace('T', ' ') + '+00');
    assert.deepEqual(points.map(p => p.time), times);
    const speed = p => /<gpxtpx:speed>([^<]*)<\/gpxtpx:speed>/.exec(p.gpxtpx_TrackPointExtension || '')?.[1] ?? null;
    // 36 km/h is 10 m/s, 72 km/h 20 m/s; no speed, no element
    assert.deepEqual(points.map(speed), ['10.00', '10.00', '10.00', '10.00', '20.00', null, '10.00']);
    assert.ok(points.every(p => /<gpxtpx:course>90\.0<\/gpxtpx:course>/.test(p.gpxtpx_TrackPointExtension)));
    assert.deepEqual(page.errors, []);
  });

  test('alignment off: the raw positions in one segment; every text escaped', async t => {
    const page = await pageWith(t, { align: '0' });
    const text = await page.evaluate(() => buildGpx());
    const tracks = features(ogr(t, text, ['tracks']));
    const c = m => `${BASE[1]} ${+north(m).toFixed(7)}`;
    assert.equal(tracks[0].geometry, `MULTILINESTRING ((${c(0)},${c(10)},${c(20)},${c(30)}))`);
    assert.ok(text.includes('BR 101 &amp; &quot;Söhne&quot; &gt;1'));
    assert.equal(tracks[0].desc.split('\n')[0], 'DB.:.BR 101 & "Söhne" >1');
  });
});
