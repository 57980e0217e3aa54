'use strict';
// Offset hypotheses: candidates of a fit that a dense place cannot win by
// density alone, one offset shared by every track under a hypothesis, the
// set opened again when a longer line shows another basin, a stop with a
// turn back under a settled offset, and a learned hint where the line
// cannot tell.

const test = require('node:test');
const assert = require('node:assert/strict');
const { OrvekMatcher, graphOf, polylineNodes, drive, trackingMatcher, feed, xyOf, latLonOf, offMapLine } = require('./rail_drawing.js');

const { Matcher, fitOffset } = OrvekMatcher;
const { densityScore } = OrvekMatcher.internals;

/** Share of committed observations matched to way wid. */
const shareOn = (obs, wid) => obs.filter((o) => o.c && o.w && o.w.wid === wid).length / obs.length;
/** Largest distance of a committed output from the true position. */
const maxErr = (obs) => Math.max(...obs.filter((o) => o.c).map((o) => {
  const [x, y] = xyOf(o.m);
  return Math.hypot(x - o.truth.x, y - o.truth.y);
}));
const runAll = (m, obs) => {
  for (const o of obs) {
    m.push(o);
    m.process();
  }
  m.flush();
};

// The true line runs 450 m east, then bends north-east; the game shows it
// 300 m east and 250 m north of where it lies. A yard of nine tracks 4.5 m
// apart lies where a shift of 100 m west and 700 m north would put the
// straight part, and ends where the line bends: the warm-up's noisy points
// find a track of the yard closer than their own line does.
const TRUE_PATH = [[-200, 0], [450, 0], [700, 250], [700, 1400]];
const line = polylineNodes(TRUE_PATH, 25, 1);
const yardRows = [], yardWays = [];
for (let k = 0; k < 9; k++) {
  const t = polylineNodes([[380, -468 + 4.5 * k], [880, -468 + 4.5 * k]], 25, 1000 + 100 * k);
  yardRows.push(...t.rows);
  yardWays.push([20 + k, t.ids]);
}
const yardGraph = graphOf([...line.rows, ...yardRows], [[1, line.ids], ...yardWays]);
const TRUE_OFF = [300, 250];
const yardDrive = () => drive(TRUE_PATH, { step: 6, offset: TRUE_OFF, noise: 2.5, seed: 4, from: 200 });

test('a yard fits a short warm-up better than the true line, yet the true offset is a candidate and wins', () => {
  const obs = yardDrive();
  const warm = obs.filter((o) => o.truth.s <= 550).map((o) => ({ _x: xyOf([o.lat, o.lon])[0], _y: xyOf([o.lat, o.lon])[1] }));
  const fit = fitOffset(yardGraph, warm, null);
  const pts = warm.map((p) => ({ x: p._x, y: p._y }));
  // The trap: by the plain distances the yard wins.
  assert.ok(Math.hypot(fit.x - TRUE_OFF[0], fit.y - TRUE_OFF[1]) > 100, `best fit ${fit.x}, ${fit.y}`);
  // Weighted by how many tracks lie near, the true offset scores better than the yard's.
  assert.ok(densityScore(yardGraph, pts, TRUE_OFF[0], TRUE_OFF[1], Infinity) < densityScore(yardGraph, pts, fit.x, fit.y, Infinity));
  // Among the candidates: the true line, exact across it (along it the
  // short stretch says little; the hypotheses seeded along it decide).
  assert.ok(fit.cands.some((c) => Math.abs(c.y - TRUE_OFF[1]) < 3), JSON.stringify(fit.cands));

  const m = new Matcher(yardGraph);
  runAll(m, obs);
  assert.ok(shareOn(obs, 1) > 0.99, `${shareOn(obs, 1)} on the true line`);
  assert.ok(maxErr(obs) < 12, `${maxErr(obs)} m`);
  assert.ok(Math.hypot(m.offset.x - TRUE_OFF[0], m.offset.y - TRUE_OFF[1]) < 3);
  assert.equal(m.status().offset.cands, 1);
});

test('parallel tracks 4.5 m apart under one settled offset: the driven one keeps every point', () => {
  const a = polylineNodes([[-500, 0], [3500, 0]], 50, 1), b = polylineNodes([[-500, 4.5], [3500, 4.5]], 50, 1000);
  const g = graphOf([...a.rows, ...b.rows], [[10, a.ids], [11, b.ids]]);
  // Noise of 2 m lets single points lie nearer the neighbour; the offset, shared
  // by the whole path, keeps the neighbour 4.5 m away at every point.
  const obs = drive([[0, 0], [3400, 0]], { step: 10, noise: 2, seed: 9 });
  const m = trackingMatcher(g, [0, 0], { P: [1, 0, 1] });
  runAll(m, obs);
  assert.equal(shareOn(obs, 10), 1);
  const nearer = obs.filter((o) => xyOf([o.lat, o.lon])[1] > 2.25).length;
  assert.ok(nearer > 20, `${nearer} raw positions lie nearer the neighbour`);
});

test('on a straight that never shows the along offset, a learned hint places the points', () => {
  // No curve in 2.5 km: every seed along the line fits as well as the
  // true one. The offset learned for the area, 1.5 m east and south of the
  // truth, makes the seeds near it likelier and adds one where it lies.
  const a = polylineNodes([[-500, 0], [3500, 0]], 50, 1);
  const g = graphOf(a.rows, [[10, a.ids]]);
  for (const seed of [1, 6, 9]) {
    const obs = drive([[0, 0], [2500, 0]], { step: 8, offset: [40, -25], noise: 2, seed });
    const m = new Matcher(g);
    m.setHint({ e: 41.5, n: -26.5 });
    runAll(m, obs);
    const errs = obs.filter((o) => o.c).map((o) => {
      const [x, y] = xyOf(o.m);
      return Math.hypot(x - o.truth.x, y - o.truth.y);
    }).sort((p, q) => p - q);
    assert.equal(errs.length, obs.length);
    assert.ok(errs[errs.length >> 1] < 3, `seed ${seed}: error p50 ${errs[errs.length >> 1]} m`);
  }
});

test('a learned hint that fits a neighbouring line only locally is overturned by the longer line', () => {
  // A second line 30 m north of the true one runs beside it for 1300 m
  // and then ends; the hint puts the drive onto it.
  const decoy = polylineNodes([[-300, 30], [1000, 30]], 25, 5000);
  const path = [[-200, 0], [900, 0], [1200, 300], [1200, 1500]];
  const l = polylineNodes(path, 25, 1);
  const g = graphOf([...l.rows, ...decoy.rows], [[1, l.ids], [2, decoy.ids]]);
  const obs = drive(path, { step: 6, offset: [0, 0], noise: 1.5, seed: 3 });
  const m = new Matcher(g);
  m.setHint({ e: 0, n: -30 });
  runAll(m, obs);
  assert.ok(shareOn(obs, 1) > 0.98, `${shareOn(obs, 1)} on the true line`);
  assert.ok(Math.hypot(m.offset.x, m.offset.y) < 3, `${m.offset.x}, ${m.offset.y}`);
});

test('a known offset of the route stands as soon as the drive fits it', () => {
  const obs = yardDrive();
  const m = new Matcher(yardGraph);
  m.setHint({ e: TRUE_OFF[0] + 2, n: TRUE_OFF[1] - 1, known: true });
  let trackingAt = null;
  for (const o of obs) {
    m.push(o);
    m.process();
    if (trackingAt === null && m.phase === 'tracking') trackingAt = o.truth.s - obs[0].truth.s;
  }
  assert.ok(trackingAt !== null && trackingAt <= 200, `tracking after ${trackingAt} m`);
  m.flush();
  assert.ok(shareOn(obs, 1) > 0.99);
});

test('a stop and a turn back on a curved line under a settled offset', () => {
  const path = [[0, 0], [300, 0], [500, 200], [500, 600]];
  const l = polylineNodes(path, 20, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  // Forward to 450 m, standing, back to 300 m, standing, forward to 700 m.
  const fwd = drive(path, { step: 6, noise: 1, seed: 5, to: 450 });
  const stand = (o, n) => Array.from({ length: n }, () => ({ ...o, kmh: 0, truth: o.truth }));
  const back = drive(path, { step: 6, noise: 1, seed: 6, from: 300, to: 450 }).reverse()
    .map((o) => ({ ...o, heading: o.heading + Math.PI, kmh: 30 }));
  const fwd2 = drive(path, { step: 6, noise: 1, seed: 7, from: 306, to: 700 });
  const obs = [...fwd, ...stand(fwd[fwd.length - 1], 5), ...back, ...stand(back[back.length - 1], 5), ...fwd2];
  // The first point after standing carries the stop, as the page sets it.
  for (let i = 1; i < obs.length; i++) if (obs[i - 1].kmh === 0 && obs[i].kmh > 0) obs[i].stopped = true;
  const m = trackingMatcher(g, [0, 0], { P: [4, 0, 4] });
  runAll(m, obs);
  assert.equal(shareOn(obs, 1), 1);
  assert.ok(maxErr(obs) < 5, `${maxErr(obs)} m`);
  assert.equal(m.recoveries, 0);
});

test('along a straight the speed places the points: the noise along the track averages out, bunched times move nothing', () => {
  const l = polylineNodes([[-500, 0], [3000, 0]], 50, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const alongErr = (obs) => obs.filter((o) => o.m).map((o) => Math.abs(xyOf(o.m)[0] - o.truth.x)).sort((a, b) => a - b);
  const run = (times) => {
    // 60 km/h, a point every 8 m: 480 ms apart in the game.
    const obs = drive([[0, 0], [2000, 0]], { step: 8, noise: 2.5, seed: 12, to: 600 });
    obs.forEach((o, i) => { o.t = times(i); });
    const m = trackingMatcher(g, [0, 0], { P: [4, 0, 4] });
    for (const o of obs) {
      m.push(o);
      m.process();
    }
    return { obs, m };
  };
  const raw = run(() => undefined), timed = run((i) => 1000 + i * 480), bunched = run((i) => 1000 + Math.floor(i / 10) * 4800);
  const p = (errs, q) => errs[Math.floor(q * (errs.length - 1))];
  // Without times each point lies where its own noise puts it.
  const e0 = alongErr(raw.obs.slice(20, -20)), e1 = alongErr(timed.obs.slice(20, -20));
  assert.ok(p(e0, 0.5) > 1.2, `p50 ${p(e0, 0.5)} m without times`);
  assert.ok(p(e1, 0.5) < 0.6 * p(e0, 0.5) && p(e1, 0.95) < 0.6 * p(e0, 0.95),
    `p50 ${p(e1, 0.5)}, p95 ${p(e1, 0.95)} m with times against ${p(e0, 0.5)}, ${p(e0, 0.95)} m`);
  // Times that came ten at a time say another distance than the positions: nothing moves.
  bunched.obs.forEach((o, i) => assert.deepEqual(o.m, raw.obs[i].m, `point ${i}`));
});

test('a position far off along the track for one point: the distance driven carries the train over it', () => {
  // 60 km/h, a point every 8 m, 2.5 m of noise; the 81st position lies 12
  // or 20 m ahead or behind where it should (a burst of the game's
  // position, or of the map's). The speed places it, and the points after
  // it go on being placed by the speed. Restarted there, the burst point
  // lay at its foot point (10 to 22 m off in 8 of the 9 cases), and the
  // points after it by their own for 50 m (up to 5.9 m off).
  const l = polylineNodes([[-500, 0], [3000, 0]], 50, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const cases = [];
  for (const jump of [12, -12, 20]) for (const seed of [1, 2, 3]) cases.push({ jump, seed });
  for (const { jump, seed } of cases) {
    const obs = drive([[0, 0], [2000, 0]], { step: 8, noise: 2.5, seed, to: 1200 });
    obs.forEach((o, i) => { o.t = 1000 + i * 480; });
    const b = 80, [x, y] = xyOf([obs[b].lat, obs[b].lon]);
    [obs[b].lat, obs[b].lon] = latLonOf(x + jump, y);
    const m = trackingMatcher(g, [0, 0], { P: [1, 0, 1] });
    runAll(m, obs);
    const errs = obs.slice(b, b + 8).map((o) => Math.abs(xyOf(o.m)[0] - o.truth.x));
    assert.ok(Math.max(...errs) < 1.5, `jump ${jump} m, seed ${seed}: errors ${errs.map((e) => e.toFixed(1)).join(' ')} m from the burst on`);
  }
});

test('the first 50 m of a run are placed by the speed once the run has agreed with its foot points', () => {
  // 36 km/h, a point every 5 m, 3 m of noise, on a straight under a settled
  // offset. A run of the speed starts afresh at the first point and after
  // a stop; until it has agreed with the foot points over 50 m it does not
  // place its points, and then it places those 50 m as well. Left at their
  // foot points, their error along the track was the noise's (p50 1.6 to
  // 2.3 m in these cases, and 3 to 8 m apart from the run's own error;
  // placed by the run, within 0.7 m of it). What the whole run is off
  // along the track is what the offset is off along it, which no point of
  // a straight shows: it is bounded over all cases together.
  const l = polylineNodes([[-500, 0], [2000, 0]], 50, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const stand = (o, n) => Array.from({ length: n }, () => ({ ...o, kmh: 0, truth: o.truth }));
  const cases = [];
  for (const seed of [1, 2, 3]) {
    cases.push({ name: `from the start, seed ${seed}`, from: 0, make: () => drive([[0, 0], [1500, 0]], { step: 5, noise: 3, seed, kmh: 36, to: 600 }) });
    cases.push({
      name: `after a stop, seed ${seed}`, from: 400, make: () => {
        const a = drive([[0, 0], [1500, 0]], { step: 5, noise: 3, seed, kmh: 36, to: 400 });
        const b = drive([[0, 0], [1500, 0]], { step: 5, noise: 3, seed: seed + 10, kmh: 36, from: 405, to: 1000 });
        return [...a, ...stand(a[a.length - 1], 5), ...b];
      },
    });
  }
  const all = [];
  for (const c of cases) {
    const obs = c.make();
    let t = 1000;
    for (let i = 0; i < obs.length; i++) {
      t += obs[i].kmh > 0 ? 500 : 20000;
      obs[i].t = t;
      if (i > 0 && obs[i - 1].kmh === 0 && obs[i].kmh > 0) obs[i].stopped = true;
    }
    const m = trackingMatcher(g, [0, 0], { P: [1, 0, 1] });
    runAll(m, obs);
    const errs = obs.filter((o) => o.kmh > 0 && o.truth.s > c.from + 5 && o.truth.s <= c.from + 50)
      .map((o) => xyOf(o.m)[0] - o.truth.x);
    assert.ok(errs.length >= 8, `${c.name}: ${errs.length} points`);
    const run = [...errs].sort((a, b) => a - b)[errs.length >> 1];
    const apart = Math.max(...errs.map((e) => Math.abs(e - run)));
    assert.ok(apart < 1.5, `${c.name}: a point ${apart.toFixed(2)} m apart from the run's along error ${run.toFixed(2)} m over its first 50 m`);
    all.push(...errs.map(Math.abs));
  }
  all.sort((a, b) => a - b);
  assert.ok(all[all.length >> 1] < 1.2, `along error p50 ${all[all.length >> 1].toFixed(2)} m over the runs' first 50 m`);
});

test('a known offset keeps the driven one of two parallel tracks 4 m apart', () => {
  // Two tracks 4 m apart bend together; with σ 3 m the warm-up's points
  // fit either of them (or the gap between) about as well, so the known
  // offset, half a metre off the truth, has to decide.
  const path = [[-200, 0], [800, 0], [1100, 300], [1100, 2000]];
  const shifted = [[-200, 4], [801.7, 4], [1096, 301.7], [1096, 2000]];
  const a = polylineNodes(path, 25, 1), b = polylineNodes(shifted, 25, 5000);
  const g = graphOf([...a.rows, ...b.rows], [[1, a.ids], [2, b.ids]]);
  for (const seed of [2, 5, 8, 11]) {
    const obs = drive(path, { step: 7, offset: [120, -80], noise: 3, seed, from: 100 });
    const m = new Matcher(g);
    m.setHint({ e: 120.3, n: -80.4, known: true });
    runAll(m, obs);
    assert.ok(shareOn(obs, 1) > 0.99, `seed ${seed}: ${shareOn(obs, 1)} on the driven track`);
  }
});

test('a line curving over a wide yard is no fit: the warm-up waits for tracks that run its way', () => {
  // Thirty tracks 4.5 m apart, 1.2 km long, lie 300 m south of where the
  // train drives off the map: an arc of 400 m radius whose 136 m bow fits
  // inside the yard, so some track lies within 2.3 m of every point under
  // a shift of about 300 m, while the heading turns 90° across tracks
  // that all run east.
  const rows = [], ways = [];
  for (let k = 0; k < 30; k++) {
    const t = polylineNodes([[-600, -400 + 4.5 * k], [600, -400 + 4.5 * k]], 50, 1 + 100 * k);
    rows.push(...t.rows);
    ways.push([10 + k, t.ids]);
  }
  const g = graphOf(rows, ways);
  const arc = [];
  for (let a = -45; a <= 45; a += 3) arc.push([400 * Math.sin(a * Math.PI / 180), 400 * Math.cos(a * Math.PI / 180) - 400 - 30]);
  for (const seed of [1, 2, 3]) {
    const obs = drive(arc, { step: 6, noise: 1.5, seed });
    const m = new Matcher(g);
    for (const o of obs) {
      m.push(o);
      m.process();
      assert.notEqual(m.phase, 'tracking', `seed ${seed}: tracking at ${o.truth.s.toFixed(0)} m`);
    }
  }
});

test('along a straight the offset drifts unseen, the distance driven keeps the train where it is', () => {
  // North to a corner, which shows the offset both ways, then 2 km east,
  // where the offset drifts 3 m per km along the track: only the speed
  // can tell the drift from the train's own progress.
  const path = [[0, -600], [0, 0], [2500, 0]];
  const l = polylineNodes(path, 50, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const offset = (s) => [60 + 0.003 * Math.max(0, s - 600), 40];
  for (const seed of [3, 4]) {
    const obs = drive(path, { step: 8, noise: 2.5, seed, offset });
    obs.forEach((o, i) => { o.t = 1000 + i * 480; });
    const m = trackingMatcher(g, [60, 40], { P: [1, 0, 1] });
    runAll(m, obs);
    const late = obs.filter((o) => o.c && o.truth.x > 1500).map((o) => Math.abs(xyOf(o.m)[0] - o.truth.x)).sort((a, b) => a - b);
    assert.ok(late.length > 50);
    const p50 = late[late.length >> 1];
    // The foot points still pull a little (the filter cannot tell a slow
    // drift from a wrong start at once); a placement by the foot points
    // alone is off by the whole drift.
    assert.ok(p50 < 0.7 * 0.003 * 1500, `seed ${seed}: along error p50 ${p50} m after 1.5 km of drift (the drift is ${0.003 * 1500} m)`);
  }
});

test('a drive from off the map is tracking within a kilometre of reaching it', () => {
  // 2.5 km where no track is, then onto a line with two bends. The whole
  // warm-up cannot fit until its points from off the map are gone; its
  // newest stretch alone fits as soon as the train is on the line, and two
  // such stretches in turn that agree decide it.
  const { g, off, mapFrom, drive: offMapDrive } = offMapLine();
  for (const seed of [1, 2]) {
    const obs = offMapDrive(seed);
    const m = new Matcher(g);
    let from = null;
    for (const o of obs) {
      m.push(o);
      m.process();
      const onMap = o.truth.s - mapFrom;
      if (from === null && m.phase === 'tracking' && onMap > 0) from = onMap;
    }
    m.flush();
    assert.ok(from !== null && from <= 1100, `seed ${seed}: tracking from ${from} m on the map`);
    assert.ok(Math.hypot(m.offset.x - off[0], m.offset.y - off[1]) < 5, `seed ${seed}: offset ${m.offset.x}, ${m.offset.y}`);
  }
});

test('a point whose foot falls past where one way joins the next is placed, way and all, where the speed says', () => {
  // A straight line with 4 m of noise. The noise along the track puts the
  // foot points of the points near a joint on either side of it, or
  // beyond a short way there altogether; the distance driven tells where
  // the train is, and the point goes there with the way it is on.
  // ways 100 m long, one after the other
  const plain = () => {
    const l = polylineNodes([[0, 0], [2000, 0]], 50, 1), ways = [];
    for (let k = 0; k + 2 < l.ids.length; k += 2) ways.push([10 + k, l.ids.slice(k, k + 3)]);
    return { rows: l.rows, ways, wayAt: (x) => 10 + 2 * Math.floor(x / 100) };
  };
  // at every 100 m a way of three 2 m segments (a switch's or crossing's
  // own way, as tram lines are drawn), then one of 94 m
  const short = () => {
    const rows = [], ways = [], at = new Map();
    const node = (x) => {
      if (!at.has(x)) {
        at.set(x, rows.length + 1);
        rows.push([rows.length + 1, x, 0]);
      }
      return at.get(x);
    };
    for (let b = 0; b < 2000; b += 100) {
      ways.push([1000 + b / 100, [node(b), node(b + 2), node(b + 4), node(b + 6)]]);
      ways.push([2000 + b / 100, [node(b + 6), node(b + 53), node(b + 100)]]);
    }
    return { rows, ways, wayAt: (x) => (x % 100 < 6 ? 1000 : 2000) + Math.floor(x / 100) };
  };
  // Placed by the foot points alone, or moved only onto a segment that
  // joins there: 13 of 432 points and 82 of 432 on the other way.
  for (const c of [{ name: 'plain', layout: plain }, { name: 'short ways', layout: short }]) {
    const L = c.layout(), g = graphOf(L.rows, L.ways);
    let wrong = 0, near = 0;
    for (const seed of [1, 2, 3, 4, 5, 6, 7, 8]) {
      const obs = drive([[0, 0], [2000, 0]], { step: 5, noise: 4, seed, offset: [40, 30], kmh: 36 });
      obs.forEach((o, i) => { o.t = 1000 + i * 500; });
      const m = trackingMatcher(g, [40, 30], { P: [1, 0, 1] });
      runAll(m, obs);
      for (const o of obs) {
        // within 8 m before a joint or 14 m after it, but not within 1 m of a node of a way's end
        const off = o.truth.x % 100;
        if (!o.c || !o.w || o.truth.x < 150 || o.truth.x > 1950 || (off > 14 && off < 92) || off < 1 || off > 99 || Math.abs(off - 6) < 1) continue;
        near++;
        if (o.w.wid !== L.wayAt(o.truth.x)) wrong++;
      }
    }
    assert.ok(near > 400, `${c.name}: ${near} points near joints`);
    assert.ok(wrong <= near * 0.01, `${c.name}: ${wrong} of ${near} points near a joint on the other way`);
  }
});

test('the offset is called certain only once its hypotheses competed over a kilometre or a longer line confirmed it, never while it is wrong', () => {
  // A straight before a curve: a warm-up on it knows nothing of the offset
  // along it, and the true one lies beyond the hypotheses seeded along the
  // line around the fit. The one that reaches the curve first is left
  // alone, and the curve soon shows it wrong.
  const path = [[0, 0], [3000, 0], [3300, 300], [3300, 3500]];
  const l = polylineNodes(path, 25, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const cases = [
    { name: 'yard', g: yardGraph, obs: yardDrive(), off: TRUE_OFF },
    { name: 'straight', g, obs: drive(path, { step: 6, offset: [400, 0], noise: 1.5, seed: 3, from: 2100 }), off: [400, 0] },
  ];
  for (const c of cases) {
    const m = new Matcher(c.g);
    let sureWrong = null;
    for (const o of c.obs) {
      m.push(o);
      m.process();
      const off = m.status().offset;
      if (!off || off.conf !== 'sicher') continue;
      const miss = Math.hypot(off.e - c.off[0], off.n - c.off[1]);
      if (miss > 10 && sureWrong === null) sureWrong = `${miss.toFixed(1)} m off at ${(o.truth.s - c.obs[0].truth.s).toFixed(0)} m`;
    }
    m.flush();
    assert.equal(sureWrong, null, `${c.name}: "sicher" while ${sureWrong}`);
    assert.equal(m.status().offset.conf, 'sicher', `${c.name}: ${JSON.stringify(m.status().offset)} confirmed ${m._confirmed} hyps ${m.hyps.filter((H) => H.alive).length}`);
  }
});

test('once the points run beside every track, the offset is no longer called certain', () => {
  const l = polylineNodes([[0, 0], [800, 0], [800, 800], [1600, 800]], 25, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  // The train leaves the line at 1300 m east on a branch the map lacks.
  const obs = drive([[0, 0], [800, 0], [800, 800], [1300, 800], [1300, 1400]], { step: 6, offset: [40, -30], noise: 1.5, seed: 7 });
  const m = new Matcher(g);
  const confAt = (s) => obs.find((o) => o.truth.s >= s).conf;
  for (const o of obs) {
    m.push(o);
    m.process();
    o.conf = m.status().offset && m.status().offset.conf;
  }
  assert.equal(confAt(2050), 'sicher', 'on the line');
  // 80 m past where it left, and on
  assert.ok(obs.filter((o) => o.truth.s >= 2180).every((o) => o.conf !== 'sicher'),
    obs.filter((o) => o.truth.s >= 2100).map((o) => `${o.truth.s.toFixed(0)} ${o.conf}`).join(', '));
});

test('an offset the hypotheses seeded cannot reach is not called certain: not while the last one left is still pulled along, nor while no fit of the line lists it', () => {
  // A straight of 2 km or more before the first bend, driven from its
  // start: the warm-up knows nothing of the offset along it, and the true
  // one lies beyond the hypotheses seeded along the line around the fit.
  // Where the line bends or ends, those seeded fall off one by one; the
  // last one left has no rival and a small spread, yet the bend pulls it
  // along towards the truth (straight, then one bend), or it has won only
  // against the others seeded, while a fit of the whole line puts the
  // offset elsewhere (two bends close together).
  const straight = [[0, 0], [2000, 0], [2200, 200], [2200, 1000], [2500, 1300], [4000, 1300]];
  const long = [[0, 0], [3000, 0], [3300, 300], [3300, 3500]];
  const zigzag = [[0, 0], [1500, 0], [1700, 150], [3000, 150], [3200, 0], [5000, 0]];
  const cases = [
    { name: 'pulled along after 2 km', path: straight, off: [400, 0] },
    { name: 'pulled along after 3 km', path: long, off: [600, -30] },
    { name: 'beaten by a fit of the line, 2 km', path: straight, off: [600, -30] },
    { name: 'beaten by a fit of the line, two bends', path: zigzag, off: [400, 0] },
  ];
  for (const c of cases) {
    const l = polylineNodes(c.path, 25, 1);
    const g = graphOf(l.rows, [[1, l.ids]]);
    const m = new Matcher(g);
    let sureWrong = null;
    for (const o of drive(c.path, { step: 6, offset: c.off, noise: 2, seed: 1 })) {
      m.push(o);
      m.process();
      const off = m.status().offset;
      if (!off || off.conf !== 'sicher') continue;
      const miss = Math.hypot(off.e - c.off[0], off.n - c.off[1]);
      if (miss > 20 && sureWrong === null) sureWrong = `${miss.toFixed(1)} m off at ${o.truth.s.toFixed(0)} m`;
    }
    m.flush();
    assert.equal(sureWrong, null, `${c.name}: "sicher" while ${sureWrong}`);
    // The bends decide it in the end.
    const off = m.status().offset;
    assert.equal(off.conf, 'sicher', `${c.name}: ${JSON.stringify(off)}`);
    assert.ok(Math.hypot(off.e - c.off[0], off.n - c.off[1]) < 3, `${c.name}: ${JSON.stringify(off)}`);
  }
});

test('a straight warm-up seeds hypotheses along the whole of its ridge: the true offset far along the line is among them from the start', () => {
  // A straight of 2 km before the first bend, driven from its start with
  // the true offset 400 m along it (east), or 650 m along and 20 m across:
  // the fit of the warm-up finds some place along the straight, and only
  // the bend will tell which. A hypothesis must follow the truth from the
  // first step on, so the bend decides it without a re-fit of the set.
  const path = [[0, 0], [2000, 0], [2200, 200], [2200, 1000]];
  const l = polylineNodes(path, 25, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  for (const off of [[400, 0], [650, -20], [-300, 10]]) {
    const m = new Matcher(g);
    const obs = drive(path, { step: 6, offset: off, noise: 2, seed: 2 });
    let nearest = null, rightAt = null;
    for (const o of obs) {
      m.push(o);
      m.process();
      const alive = (m.hyps || []).filter((H) => H.alive);
      if (nearest === null && alive.length) nearest = Math.min(...alive.map((H) => Math.hypot(H.x - off[0], H.y - off[1])));
      const st = m.status().offset;
      if (st && Math.hypot(st.e - off[0], st.n - off[1]) < 5) {
        if (rightAt === null) rightAt = o.truth.s;
      } else {
        rightAt = null;
      }
    }
    m.flush();
    assert.ok(nearest !== null && nearest < 15, `${off}: nearest hypothesis ${nearest} m off`);
    // Right from soon after the bend on, to the end.
    assert.ok(rightAt !== null && rightAt < 2300, `${off}: right from ${rightAt}`);
  }
});

test('a decided offset the points leave is opened again after the recovery and decided anew, never certain while wrong', () => {
  // The game's map shifts by 108 m at 2.5 km of a winding line (another
  // section of the route, placed otherwise): the decided offset no longer
  // fits, and nothing around it does.
  const path = [[0, 0], [600, 0], [900, 300], [900, 900], [1400, 1200], [2000, 1200], [2300, 1700], [2300, 2500],
    [2900, 2800], [3500, 2800], [3800, 3300]];
  const l = polylineNodes(path, 25, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const A = [120, -80], B = [210, -20], JUMP_AT = 2500;
  const obs = drive(path, { step: 6, offset: (s) => (s < JUMP_AT ? A : B), noise: 1.5, seed: 5 });
  const m = new Matcher(g);
  const miss = (off, [e, n]) => Math.hypot(off.e - e, off.n - n);
  let sureOnA = false, wrongSure = null, reopened = false;
  for (const o of obs) {
    m.push(o);
    m.process();
    const off = m.status().offset, s = o.truth.s;
    if (!off) continue;
    if (s < JUMP_AT && off.conf === 'sicher' && miss(off, A) < 5) sureOnA = true;
    if (s >= JUMP_AT && off.cands > 1) reopened = true;
    // a few points past the shift the old offset may still stand
    if (s >= JUMP_AT + 60 && off.conf === 'sicher' && miss(off, B) > 20 && wrongSure === null) {
      wrongSure = `${miss(off, B).toFixed(0)} m off at ${s.toFixed(0)} m`;
    }
  }
  assert.ok(sureOnA, 'decided before the shift');
  assert.equal(wrongSure, null, `"sicher" while ${wrongSure}`);
  assert.ok(m.status().recoveries >= 1, 'a recovery');
  assert.ok(reopened, 'the set of offsets was opened again');
  const end = m.status().offset;
  assert.equal(end.conf, 'sicher', JSON.stringify(end));
  assert.ok(miss(end, B) < 5, `the new offset: ${JSON.stringify(end)}`);
});
