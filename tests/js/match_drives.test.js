'use strict';
// Whole drives through the matcher, the way the page runs them, against the
// truth drivegen knows: short drives (fixed seeds) on the real extracts in
// ../shared/data, made at test time by build/release/tools/drivegen/drivegen
// and fed through bench/match_eval.js with tiles from the built relay. Each
// asserts a floor that today's matcher clears with room; a regression that
// puts the train on another track, loses it, or finds the offset late fails
// here.
//
// Skips (with a message) when the extracts or the built programs are absent.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const ROOT = path.resolve(__dirname, '../..');
const DATA = process.env.RELAY_DATA_DIR || path.join(ROOT, '../shared/data');
const BUILD = process.env.ORVEK_BUILD || path.join(ROOT, 'build/release');
const DRIVEGEN = path.join(BUILD, 'tools/drivegen/drivegen');
const RELAY = path.join(BUILD, 'Orvek_TSC_Trassenblick');
const { evaluate, collect, driveRow } = require('../../bench/match_eval.js');

// Each drive: its extract, drivegen's options, and what it must reach.
// Offsets are fixed, so the warm-up has a single answer to find; the noise is
// the middle of the range the benchmark uses.
const DRIVES = [
  { name: 'main line with parallel tracks', pbf: 'baltimore.osm.pbf',
    args: ['--seed=1', '--length=2', '--kinds=rail', '--start=main', '--offset=-150,80', '--noise=2'] },
  { name: 'out of a yard', pbf: 'baltimore.osm.pbf',
    args: ['--seed=3', '--length=2', '--kinds=rail', '--start=yard', '--offset=60,210', '--noise=2'] },
  { name: 'subway in its tunnel', pbf: 'baltimore.osm.pbf',
    args: ['--seed=23', '--length=2', '--kinds=subway', '--offset=-40,-120', '--noise=1.5'] },
  { name: 'tram through the city', pbf: 'Helsinki.osm.pbf',
    args: ['--seed=1', '--length=2', '--kinds=tram', '--offset=90,-60', '--noise=2'] },
  // Drives whose short warm-up fits a wrong place better than the truth (a
  // yard, a denser part of the network): a matcher that settles on the best
  // warm-up basin places none of their points on the driven track.
  { name: 'main line whose warm-up fits a yard better', pbf: 'baltimore.osm.pbf', hard: true,
    args: ['--seed=4', '--length=3', '--kinds=rail', '--start=main', '--offset=0-500', '--noise=2.5'] },
  { name: 'out of a yard, warm-up fitting another yard', pbf: 'baltimore.osm.pbf', hard: true,
    args: ['--seed=11', '--length=3', '--kinds=rail', '--start=yard', '--offset=0-500', '--noise=2'] },
  { name: 'tram 400 m off among the city\'s lines', pbf: 'Helsinki.osm.pbf', hard: true,
    args: ['--seed=32', '--length=3', '--kinds=tram', '--offset=0-500', '--noise=3'] },
  // 2 km from off the map, where the warm-up can only find a wrong place;
  // the train must reach the true line soon after it enters the map (the
  // points before that lie on no true way).
  { name: 'from 2 km off the map onto the main line', pbf: 'baltimore.osm.pbf', hard: true,
    floor: { onWayPct: 70, onTrackPct: 70, acrossP95: 5 },
    args: ['--seed=75', '--length=5', '--kinds=rail', '--start=main', '--lead-in=2000', '--offset=0-1000', '--noise=1'] },
];
const FLOOR = {
  onTrackPct: 97,   // committed points on the driven track
  hardOnTrackPct: 90, // the same on the hard drives
  onWayPct: 95,     // committed points on the true way (its id, or a way through the true position)
  hardOnWayPct: 88, // the same on the hard drives
  acrossP95: 1,     // m from the driven track
  errP95: 10,       // m from the true position (the noise alone gives about 4 along the track)
  firstTracking: 500,  // m driven
};

const missing = [DATA, DRIVEGEN, RELAY].filter((p) => !fs.existsSync(p));
const skip = missing.length ? `needs ${missing.join(', ')} (build the release preset; extracts in ../shared/data)` : false;

test('whole drives keep to the driven track', { skip, timeout: 120000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'match-drives-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const files = DRIVES.map((d, i) => {
    const out = path.join(dir, `${i}.jsonl`);
    execFileSync(DRIVEGEN, [`--pbf=${path.join(DATA, d.pbf)}`, `--out=${out}`, ...d.args], { stdio: 'ignore' });
    return out;
  });
  const results = await evaluate(collect(files, [DATA]), RELAY);
  // evaluate runs the drives grouped by extract; find each by its file.
  const byFile = new Map(results.map((r) => [r.name, r]));
  DRIVES.forEach((d, i) => {
    const r = byFile.get(`${i}.jsonl`);
    assert.ok(r, `${d.name}: not evaluated`);
    const x = driveRow(r);
    const what = `${d.name} (drivegen ${d.args.join(' ')}): ${JSON.stringify(x)}`;
    assert.equal(r.uncommitted, 0, `${what}: points left uncommitted`);
    assert.equal(r.noPos, 0, `${what}: points without a position`);
    const onTrack = d.floor?.onTrackPct ?? (d.hard ? FLOOR.hardOnTrackPct : FLOOR.onTrackPct);
    assert.ok(x.onTrackPct >= onTrack, `${what}: on the driven track ${x.onTrackPct.toFixed(2)} %`);
    const onWay = d.floor?.onWayPct ?? (d.hard ? FLOOR.hardOnWayPct : FLOOR.onWayPct);
    assert.ok(x.onWayPct >= onWay, `${what}: on the true way ${x.onWayPct.toFixed(2)} %`);
    assert.ok(x.acrossP95 <= (d.floor?.acrossP95 ?? FLOOR.acrossP95), `${what}: p95 across the track ${x.acrossP95.toFixed(2)} m`);
    assert.ok(x.errP95 <= FLOOR.errP95, `${what}: p95 position error ${x.errP95.toFixed(2)} m`);
    assert.ok(x.firstTracking !== null && x.firstTracking <= FLOOR.firstTracking,
      `${what}: first tracking after ${x.firstTracking} m`);
    // The page stores a certain offset as learned for the area: a wrong one would start the next drive there wrong.
    assert.equal(r.sureWrong, false, `${what}: "sicher" while more than 20 m off: ${JSON.stringify(r.sureWrongAt)}`);
  });
});
