'use strict';
// An offset learned for the area (or the route's own, known): one that
// fits the drive decides the offset at once, also among parallel tracks
// the points cannot tell apart, and on a drive from off the map once it
// reaches the area; one that is stale loses to the evidence and is never
// called certain while it is wrong.

const test = require('node:test');
const assert = require('node:assert/strict');
const { OrvekMatcher, graphOf, polylineNodes, drive, offMapLine, xyOf } = require('./rail_drawing.js');

const { Matcher } = OrvekMatcher;

/** The line east, a bend of 45°, north; as seen d m to its left (parallel all along). */
const bendLeft = (d) => [[-300, d], [1500 - 0.414 * d, d], [1800 - d, 300 + 0.414 * d], [1800 - d, 2500]];

/**
 * Runs a drive and tells from how many metres on the offset was "sicher"
 * and within 20 m of the truth up to the end (null: not by the end), the
 * first call at which it was "sicher" while more than 20 m off, and from
 * how many metres on the matcher was tracking with a position.
 */
function certainty(m, obs, off) {
  let decided = null, sureWrong = null, tracking = null;
  for (const o of obs) {
    m.push(o);
    m.process();
    const status = m.status(), st = status.offset, s = o.truth.s - obs[0].truth.s;
    if (tracking === null && status.phase === 'tracking' && status.current) tracking = s;
    const miss = st ? Math.hypot(st.e - off[0], st.n - off[1]) : Infinity;
    const sure = !!st && st.conf === 'sicher';
    if (sure && miss > 20 && sureWrong === null) sureWrong = `${miss.toFixed(1)} m off at ${s.toFixed(0)} m`;
    if (sure && miss <= 20) decided = decided === null ? s : decided;
    else decided = null;
  }
  m.flush();
  return { decided, sureWrong, tracking };
}

test('a hint that fits among parallel tracks decides the offset within 200 m and keeps it', () => {
  // Four tracks 4 m apart, bending together; the train drives the second.
  // The points fit each of them as well, so the rivals on the others live
  // for as long as the tracks run together: only the hint tells them
  // apart. A learned hint misses the truth by 1.5 m east and south, a
  // known one (the route's own, carried over a reload) by 0.5 m.
  const ways = [-4, 0, 4, 8].map((d, k) => [10 + k, polylineNodes(bendLeft(d), 25, 1000 * (k + 1))]);
  const g = graphOf(ways.flatMap(([, l]) => l.rows), ways.map(([w, l]) => [w, l.ids]));
  const off = [250, -120];
  const cases = [
    { name: 'learned', hint: { e: off[0] + 1.5, n: off[1] - 1.5 } },
    { name: 'known', hint: { e: off[0] + 0.5, n: off[1] - 0.5, known: true } },
  ];
  for (const c of cases) {
    for (const seed of [3, 7]) {
      const obs = drive(bendLeft(0), { step: 7, offset: off, noise: 2, seed, from: 50 });
      const m = new Matcher(g);
      m.setHint(c.hint);
      const r = certainty(m, obs, off);
      assert.equal(r.sureWrong, null, `${c.name}, seed ${seed}: "sicher" while ${r.sureWrong}`);
      assert.ok(r.decided !== null && r.decided <= 200, `${c.name}, seed ${seed}: decided from ${r.decided} m`);
    }
  }
});

test('a stale hint that fits a line beside the driven one is never called certain, and the drive decides', () => {
  // A second line runs beside the true one for 1300 m and then ends; a hint
  // from another scenario puts the drive onto it, and the warm-up's
  // stretch fits it as well as the true line. Only the line's end tells.
  for (const gap of [60, 300]) {
    const path = [[-200, 0], [900, 0], [1200, 300], [1200, 1800]];
    const l = polylineNodes(path, 25, 1), decoy = polylineNodes([[-300, gap], [1000, gap]], 25, 5000);
    const g = graphOf([...l.rows, ...decoy.rows], [[1, l.ids], [2, decoy.ids]]);
    const off = [0, 0];
    const obs = drive(path, { step: 6, offset: off, noise: 1.5, seed: 3 });
    const m = new Matcher(g);
    m.setHint({ e: 1.5, n: -gap - 1.5 });
    const r = certainty(m, obs, off);
    assert.equal(r.sureWrong, null, `${gap} m: "sicher" while ${r.sureWrong}`);
    assert.ok(r.decided !== null, `${gap} m: never decided`);
    const share = obs.filter((o) => o.c && o.w && o.w.wid === 1).length / obs.length;
    assert.ok(share > 0.98, `${gap} m: ${share} on the true line`);
  }
});

test('a drive from off the map with a learned hint is decided soon after it reaches the area', () => {
  // 2.5 km where no track is, then onto a line with two bends. The hint's
  // first try, on points from off the map, cannot fit; the newest stretch
  // tries it again once the train is on the line.
  const { g, off, mapFrom, drive: offMapDrive } = offMapLine();
  for (const seed of [1, 2]) {
    const obs = offMapDrive(seed);
    const m = new Matcher(g);
    m.setHint({ e: off[0] + 1.5, n: off[1] - 1.5 });
    const r = certainty(m, obs, off);
    assert.equal(r.sureWrong, null, `seed ${seed}: "sicher" while ${r.sureWrong}`);
    const onMap = r.decided === null ? null : r.decided - mapFrom;
    assert.ok(onMap !== null && onMap <= 800, `seed ${seed}: decided ${onMap} m after reaching the map`);
  }
});

test("the route's own offset outlasts a stretch off the map: tracking as the points reach the line, and none placed on a track far across", () => {
  // 1.5 km east where no track is, 300 m north of a straight track that a
  // fit of that stretch alone finds as well (under an offset 300 m off),
  // then 800 m north onto the line. Under the known offset the lead lies
  // where no track is, which does not contradict it: it stays the offset
  // to try, and stands as soon as the points run along the line.
  const { g, off, mapFrom, drive: offMapDrive } = offMapLine({ lead: 1500, decoy: true });
  for (const seed of [1, 2, 3]) {
    const obs = offMapDrive(seed);
    const m = new Matcher(g);
    m.setHint({ e: off[0] + 0.5, n: off[1] - 0.5, known: true });
    const r = certainty(m, obs, off);
    assert.equal(r.sureWrong, null, `seed ${seed}: "sicher" while ${r.sureWrong}`);
    const on = (v) => (v === null ? null : v - mapFrom);
    assert.ok(r.tracking !== null && on(r.tracking) <= 100, `seed ${seed}: tracking ${on(r.tracking)} m after reaching the map`);
    assert.ok(r.decided !== null && on(r.decided) <= 200, `seed ${seed}: decided ${on(r.decided)} m after reaching the map`);
    const far = obs.filter((o) => o.w && Math.hypot(xyOf(o.m)[0] - o.truth.x, xyOf(o.m)[1] - o.truth.y) > 20);
    assert.equal(far.length, 0, `seed ${seed}: ${far.length} points placed more than 20 m off, the first at ${far.length ? far[0].truth.s.toFixed(0) : 0} m`);
    const placed = obs.filter((o) => o.truth.s >= mapFrom + 100 && o.w).length / obs.filter((o) => o.truth.s >= mapFrom + 100).length;
    assert.ok(placed > 0.98, `seed ${seed}: ${placed} of the points on the line placed on it`);
  }
});

test("off the map the route's own offset is held for the tracks, a learned one is not", () => {
  // While no track lies under it, nothing contradicts the route's offset:
  // the page keeps it for a reload there. An offset learned for the area
  // is no more than a guess, and tracking ends the holding.
  const { g, off, mapFrom, drive: offMapDrive } = offMapLine({ lead: 1500 });
  for (const [label, known, heldOffMap] of [['known', true, true], ['learned', false, false]]) {
    const m = new Matcher(g);
    m.setHint({ e: off[0] + 0.5, n: off[1] - 0.5, known });
    const seen = { nomatch: new Set(), tracking: new Set() };
    for (const o of offMapDrive(1)) {
      m.push(o);
      m.process();
      const st = m.status();
      if (st.phase === 'nomatch' && o.truth.s < mapFrom) seen.nomatch.add(st.hintHeld);
      if (st.phase === 'tracking') seen.tracking.add(st.hintHeld);
    }
    assert.deepEqual([...seen.nomatch], [heldOffMap], `${label}: held off the map`);
    assert.deepEqual([...seen.tracking], [false], `${label}: held while tracking`);
  }
});

/**
 * Twenty tracks 4.5 m apart east from x = -100: the southernmost, the
 * driven one (way 1), runs on into a bend at 1400 m (yardPath); the
 * others are sidings ending after ends to ends + 74 m, but those numbered
 * in runOn run on straight to 2000 m.
 */
const yardPath = [[-100, 0], [1400, 0], [1800, 400], [1800, 2000]];
function yard(runOn, ends) {
  const rows = [], ways = [];
  for (let k = 0, id = 1; k < 20; k++) {
    const y = 4.5 * k, p = k === 0 ? yardPath : runOn.includes(k) ? [[-100, y], [2000, y]] : [[-100, y], [ends + 37 * (k % 3), y]];
    const l = polylineNodes(p, 25, id);
    id += l.rows.length + 1;
    rows.push(...l.rows);
    ways.push([k + 1, l.ids]);
  }
  return graphOf(rows, ways);
}

test('a stale hint in a yard is never called certain while the truth is among basins the fit left out', () => {
  // The driven track (the southernmost) and one 58.5 m north of it run on.
  // The first 150 m fit every track alike, more basins than a fit lists,
  // and the truth's (at the yard's edge) is left out; a stale hint on the
  // northern track outruns the sidings' basins listed as its rivals, and
  // only the bend tells it from the truth.
  const g = yard([13], 300);
  const off = [350, 280];
  for (const seed of [1, 2, 4]) {
    const obs = drive(yardPath, { step: 6, offset: off, noise: 1.5, seed, from: 50 });
    const m = new Matcher(g);
    m.setHint({ e: off[0] + 1.5, n: off[1] - 58.5 - 1.5 });
    const r = certainty(m, obs, off);
    assert.equal(r.sureWrong, null, `seed ${seed}: "sicher" while ${r.sureWrong}`);
    assert.ok(r.decided !== null, `seed ${seed}: never decided`);
    const share = obs.filter((o) => o.c && o.w && o.w.wid === 1).length / obs.length;
    assert.ok(share > 0.98, `seed ${seed}: ${share} on the driven track`);
  }
});

test("the route's own offset after a long stretch off the map does not put the drive onto the track beside the driven one", () => {
  // 3 km east where no track is, on into a double line whose tracks begin
  // there, 4 m apart; they bend together twice, and then the driven one
  // parts from the other. The offset drifts 4 m towards the other track
  // over the lead (1.3 m per km), so under the offset known at the start
  // the points lie on it: only where the tracks part does the drive tell
  // which it is on, and until then none may be committed to the other.
  const lead = 3000, off = [300, 250];
  const line = [[0, 0], [800, 0], [1300, 500], [2500, 500], [2900, 900], [2900, 2000]];
  const path = [[-lead, 0], ...line];
  for (const side of [4, -4]) {
    // the other track, side m to the left of the driven one (right where negative), on east past the parting
    const besidePath = [[0, side], [800 - 0.414 * side, side], [1300 - 0.414 * side, 500 + side], [3500, 500 + side]];
    const l = polylineNodes(line, 50, 1), beside = polylineNodes(besidePath, 50, 5000);
    const g = graphOf([...l.rows, ...beside.rows], [[1, l.ids], [2, beside.ids]]);
    const offsetAt = (s) => [off[0], off[1] + side * s / lead];
    for (const seed of [1, 2]) {
      const obs = drive(path, { step: 6, offset: offsetAt, noise: 1.5, seed });
      const m = new Matcher(g);
      m.setHint({ e: off[0] + 0.5, n: off[1] - 0.5, known: true });
      const r = certainty(m, obs, offsetAt(obs[obs.length - 1].truth.s));
      const label = `beside ${side} m, seed ${seed}`;
      assert.equal(r.sureWrong, null, `${label}: "sicher" while ${r.sureWrong}`);
      const onLine = obs.filter((o) => o.truth.s >= lead + 50);
      const wrong = onLine.filter((o) => o.w && o.w.wid === 2).length;
      assert.equal(wrong, 0, `${label}: ${wrong} points on the other track`);
      const share = onLine.filter((o) => o.w && o.w.wid === 1).length / onLine.length;
      assert.ok(share > 0.98, `${label}: ${share} of the points on the line placed on it`);
    }
  }
});

test('a right hint in a yard whose first fit left out basins as good is decided once a fit of the line leaves out none better', () => {
  // Only the driven track runs on; the sidings end after 100-174 m. The
  // first 150 m fit every track alike, and the fit leaves out basins as
  // good as the hint's; once the hint has outrun its rivals, a fit of the
  // line lists others but leaves out none that fits the line better than
  // the hint's own basin does, and the hint stands.
  const g = yard([], 100);
  const off = [350, 280];
  for (const seed of [1, 3, 4]) {
    const obs = drive(yardPath, { step: 6, offset: off, noise: 1.5, seed, from: 50 });
    const m = new Matcher(g);
    m.setHint({ e: off[0] + 1.5, n: off[1] - 1.5 });
    const r = certainty(m, obs, off);
    assert.equal(r.sureWrong, null, `seed ${seed}: "sicher" while ${r.sureWrong}`);
    assert.ok(r.decided !== null && r.decided <= 400, `seed ${seed}: decided from ${r.decided} m`);
    const share = obs.filter((o) => o.c && o.w && o.w.wid === 1).length / obs.length;
    assert.ok(share > 0.98, `seed ${seed}: ${share} on the driven track`);
  }
});
