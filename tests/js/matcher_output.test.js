'use strict';
// What the matcher makes of its hypotheses: outputs along the best path,
// smoothing, commits (convergence and lag), certainty, the recovery after a
// lasting deviation, giving a deviation up, misses and the return to the
// warm-up, and flushing.

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  OrvekMatcher, graphOf, polylineNodes, drive, trackingMatcher, feed, obsAt, xyOf,
} = require('./rail_drawing.js');

const { Matcher } = OrvekMatcher;
const near = (a, b, tol) => assert.ok(Math.abs(a - b) <= tol, `${a} is not within ${tol} of ${b}`);

const line = polylineNodes([[-2000, 0], [4000, 0]], 50, 1);
const straightGraph = graphOf(line.rows, [[10, line.ids]]);
/** Two unconnected straight tracks 4.5 m apart. */
const twinA = polylineNodes([[-500, 0], [4500, 0]], 50, 1);
const twinB = polylineNodes([[-500, 4.5], [4500, 4.5]], 50, 1000);
const twinGraph = graphOf([...twinA.rows, ...twinB.rows], [[10, twinA.ids], [11, twinB.ids]]);
const best = (m) => m.win[m.win.length - 1].states[0];
/** A track 1200 m east, then 2 km north. */
const ELL = [[0, 0], [1200, 0], [1200, 2000]];
const ellLine = polylineNodes([[-2000, 0], ...ELL], 50, 1);
const ellGraph = graphOf(ellLine.rows, [[10, ellLine.ids]]);

test('on a single track all hypotheses soon share their past; its points wait for the curve that shows the offset along it', () => {
  let offsets = 0;
  const m = trackingMatcher(ellGraph, [0, 0], { onOffset: () => offsets++ });
  const obs = drive(ELL, { step: 10, noise: 1, seed: 2, to: 1600 });
  const straight = obs.filter((o) => o.truth.s <= 1000);
  feed(m, straight);
  // Sure of the track, but not of the offset: along a straight it is as
  // unknown as it began (σ 10 m), so it is not learned for the area, and a
  // curve to come can still move every point of the straight along it.
  assert.equal(m.current.sure, true);
  assert.equal(m.status().offset.conf, 'unsicher');
  assert.ok(straight.every((o) => !o.c && o.w.wid === 10));
  assert.equal(new Set(m.win[m.win.length - 1].states.map((s) => s._root)).size, 1);
  // The offset is reported step by step all the same (the page learns it
  // for the area the train is in).
  assert.ok(offsets >= straight.length - 20, `${offsets} reports`);
  // 400 m past the corner the straight is committed; the northward leg
  // waits for its own curve in turn.
  feed(m, obs.slice(straight.length));
  const corner = obs.filter((o) => o.truth.s <= 1200 - 30);
  assert.ok(corner.every((o) => o.c && o.w.wid === 10));
  assert.ok(obs.filter((o) => o.truth.s >= 1300).every((o) => !o.c));
  near(m.current.lat, obs[obs.length - 1].lat, 3 / 111320);
});

test('two parallel tracks keep the window open until 3000 m lie in it, then commit along the best path', () => {
  const m = trackingMatcher(twinGraph, [0, 0]);
  const obs = drive([[0, 2.25], [4000, 2.25]], { step: 25, noise: 0.3, seed: 5, to: 3600 });
  let firstCommit = null;
  for (const o of obs) {
    feed(m, [o]);
    const span = m.win[m.win.length - 1].cum - m.win[0].cum;
    assert.ok(span <= 3000 + 25 + 1, `window spans ${span} m`);
    if (firstCommit === null && obs[0].c) firstCommit = o.truth.s;
    if (firstCommit === null) {
      assert.equal(m.current.sure, false, 'the neighbour scores within 3');
      assert.equal(m.status().offset.conf, 'unsicher');
    }
  }
  // The raw distances (with their noise) pass 3000 m at about 3000 m driven.
  assert.ok(firstCommit >= 3000 && firstCommit <= 3025, `${firstCommit}`);
  const committed = obs.filter((o) => o.c);
  assert.ok(committed.length >= 20);
  // Committed along one path: no jump between the tracks without a reason.
  assert.equal(new Set(committed.map((o) => o.w.wid)).size, 1);
  // Every hypothesis left descends from the last committed state.
  const first = m.win[0];
  for (const s of m.win[m.win.length - 1].states) {
    let a = s;
    for (let i = m.win.length - 1; i > 0; i--) a = a.prev;
    assert.ok(first.states.includes(a));
  }
});

test('an offset that drifts unseen along a straight is placed right once the curve after it shows the drift', () => {
  // East along 1200 m while the offset drifts 5 m east (along the track,
  // where no point can see it), then north, where it shows across.
  const offset = (s) => [0.005 * Math.min(s, 1000), 0];
  for (const seed of [3, 4]) {
    const m = trackingMatcher(ellGraph, [0, 0], { P: [1, 0, 1] });
    const obs = drive(ELL, { step: 8, noise: 1.5, seed, offset, to: 1900 });
    obs.forEach((o, i) => { o.t = 1000 + i * 480; });
    feed(m, obs);
    m.flush();
    const err = obs.filter((o) => o.truth.s >= 500 && o.truth.s <= 1100).map((o) => Math.abs(xyOf(o.m)[0] - o.truth.x));
    err.sort((a, b) => a - b);
    // Placed by the offset each point had when it was matched, with the
    // speed, the points before the corner lie about 2.3 m behind at the
    // median, 3 m at the 95th percentile.
    const p50 = err[err.length >> 1], p95 = err[Math.floor(err.length * 0.95)];
    assert.ok(p50 < 1 && p95 < 2, `seed ${seed}: along error p50 ${p50.toFixed(2)} m, p95 ${p95.toFixed(2)} m`);
  }
});

/** A drive along the straight whose offset jumps across the track at 300 m. */
function jumpDrive(step, jump, to = 600) {
  return drive([[0, 0], [3000, 0]], { step, offset: (s) => (s < 300 ? [0, 0] : jump), to });
}

test('a lasting deviation of 12 m across: 8 deviating points are fitted again and matched anew', () => {
  const m = trackingMatcher(straightGraph, [0, 0]);
  const obs = jumpDrive(15, [0, 12], 1200);
  const devFrom = obs.findIndex((o) => o.truth.s >= 300);
  feed(m, obs.slice(0, devFrom + 7));
  // The deviating steps and the step before them stay in the window.
  assert.equal(best(m).out, true);
  assert.ok(obs.slice(devFrom - 1, devFrom + 7).every((o) => !o.c));
  assert.ok(obs.slice(devFrom, devFrom + 7).every((o) => o.out === true && o.w));
  assert.equal(m.recoveries, 0);
  feed(m, [obs[devFrom + 7]]);
  assert.equal(m.recoveries, 1);
  const again = obs.filter((o) => o.re === 1);
  assert.deepEqual(again, obs.slice(devFrom, devFrom + 8));
  for (const o of again) {
    assert.ok(o.w && o.out === false, 'matched anew, not deviating');
    near(xyOf(o.m)[1], 0, 0.5);
    near(o.o[1], 12, 0.5);
  }
  // The step before the deviation keeps showing its old offset.
  near(obs[devFrom - 1].o[1], 0, 0.5);
  near(m.offset.y, 12, 0.5);
  near(m.offset.x, 0, 0.5);
  assert.equal(m.offset.pyy, m.offset.P[2]);
  // What came before the deviation is committed as it was.
  assert.ok(obs.slice(0, devFrom - 1).every((o) => o.c));
  feed(m, obs.slice(devFrom + 8));
  assert.ok(obs.slice(devFrom + 8).every((o) => o.w && !o.out && o.re === undefined));
  for (const o of obs.slice(devFrom)) near(xyOf(o.m)[1], 0, 0.5);
  // The new offset is confirmed by a re-fit 400 m on.
  assert.equal(m._confirmed, true);
});

test('recovery needs 8 deviating points and tries at most once per 50 m', () => {
  // 17.2 m steps: the run reaches 120 m with 7 deviating points.
  const m = trackingMatcher(straightGraph, [0, 0]);
  const obs = jumpDrive(17.2, [0, 12]);
  const devFrom = obs.findIndex((o) => o.truth.s >= 300);
  feed(m, obs.slice(0, devFrom + 7));
  assert.ok(best(m).outRun >= 120);
  assert.equal(m.recoveries, 0, '7 points: no re-fit');
  const tried = m.lastTry;
  assert.ok(tried !== null);
  feed(m, obs.slice(devFrom + 7, devFrom + 9));
  assert.equal(m.lastTry, tried, 'within 50 m no second attempt');
  assert.equal(m.recoveries, 0);
  feed(m, [obs[devFrom + 9]]);
  assert.equal(m.recoveries, 1);
  assert.equal(obs.filter((o) => o.re === 1).length, 10);
});

test('a jump of 5 m across never passes the gate: the offset follows without a deviation', () => {
  const m = trackingMatcher(straightGraph, [0, 0]);
  const obs = jumpDrive(15, [0, 5]);
  let deviated = false;
  for (const o of obs) {
    feed(m, [o]);
    deviated = deviated || best(m).out;
  }
  assert.equal(deviated, false);
  assert.equal(m.recoveries, 0);
  near(m.offset.y, 5, 0.5); // followed step by step (about 10 % a step at this certainty)
  assert.ok(obs.every((o) => o.w && o.re === undefined));
});

test('on a straight a re-fit corrects only across the track', () => {
  // The offset jumps 25 m along and 12 m across; along a straight the fit cannot tell the former.
  // The track ends at a buffer stop at x = 400, so the deviating positions near it pull the fit
  // 15 m along (the drive stops at 390): only the across part of the correction may be taken.
  const ends = polylineNodes([[-2000, 0], [400, 0]], 50, 1);
  const m = trackingMatcher(graphOf(ends.rows, [[10, ends.ids]]), [0, 0]);
  const fits = [];
  const refitted = m._refitted.bind(m);
  m._refitted = (fit, k, dev) => {
    fits.push(fit);
    return refitted(fit, k, dev);
  };
  feed(m, jumpDrive(10, [25, 12], 390));
  assert.equal(m.recoveries, 1);
  assert.ok(Math.abs(fits[0].x) >= 5, `the fit landed ${fits[0].x} m along, not off the offset along the track`);
  near(m.offset.x, 0, 0.5);
  near(m.offset.y, 12, 0.5);
});

test('a deviation that no re-fit explains is given up after 400 m: shown shifted by the offset only', () => {
  // The drive leaves the track at 30° after 300 m.
  const c = Math.cos(Math.PI / 6), s = Math.sin(Math.PI / 6);
  const m = trackingMatcher(straightGraph, [0, 0]);
  const obs = drive([[0, 0], [300, 0], [300 + 800 * c, 800 * s]], { step: 10, to: 760 });
  let given = null;
  for (const o of obs) {
    feed(m, [o]);
    if (given === null && m.win.length === 0) given = o;
    if (given === null) assert.ok(best(m).outRun < 400);
  }
  assert.ok(given, 'given up');
  const dev = obs.filter((o) => o.truth.s > 300 && o.truth.s <= given.truth.s && o.w === null);
  assert.ok(dev.length >= 38, `${dev.length} points shifted by the offset`);
  for (const o of dev) {
    assert.equal(o.c, true);
    assert.equal(o.out, false);
    const [x, y] = xyOf(o.m); // raw position (= truth here) minus the offset
    near(x + o.o[0], o.truth.x, 0.05);
    near(y + o.o[1], o.truth.y, 0.05);
    assert.ok(Math.hypot(o.o[0], o.o[1]) < 1);
  }
  assert.ok(obs.filter((o) => o.truth.s <= 300).every((o) => o.w && o.w.wid === 10));
});

test('misses: counted across steps whose tracks all end behind the position (regression: reset by any candidate)', () => {
  // A buffer stop at x = 1000; the drive goes on east. The positions 30 to 50 m
  // beyond it still find the last segment as candidate, but only beyond its end.
  const short = polylineNodes([[-2000, 0], [1000, 0]], 50, 1);
  const g = graphOf(short.rows, [[10, short.ids]]);
  const m = trackingMatcher(g, [0, 0]);
  feed(m, drive([[0, 0], [2000, 0]], { step: 10, to: 1000 }));
  const misses = [];
  for (const x of [1030, 1040, 1050]) {
    feed(m, [obsAt(x, 0)]);
    misses.push(m.misses);
  }
  assert.deepEqual(misses, [1, 2, 3]);
  assert.equal(m.win.length, 0);
  assert.equal(m.current, null);
});

test('every 4th miss in a row tries a re-fit from the last 450 m driven', () => {
  // Behind a buffer stop the drive goes on straight ahead; the history still
  // holds the stretch on the track, so the re-fit succeeds and a new chain
  // starts from hypotheses along the track.
  const short = polylineNodes([[-2000, 0], [1000, 0]], 50, 1);
  const g = graphOf(short.rows, [[10, short.ids]]);
  const infos = [];
  const m = trackingMatcher(g, [0, 0], { onOffset: (o) => infos.push(o) });
  feed(m, drive([[0, 0], [2000, 0]], { step: 10, to: 1000 }));
  const counts = [];
  for (const x of [1030, 1040, 1050, 1060]) {
    infos.length = 0;
    feed(m, [obsAt(x, 0)]);
    counts.push([m.misses, m.recoveries]);
  }
  assert.deepEqual(counts, [[1, 0], [2, 0], [3, 0], [0, 1]]);
  assert.equal(m.chainStarted, false);
  assert.ok(m.along && Math.abs(m.along.ux) > 0.99);
  assert.equal(m.offset.conf, 'unsicher');
  assert.equal(infos[infos.length - 1].conf, 'unsicher');
});

test('more than 60 misses: back to the warm-up, carrying the offset on', () => {
  // The drive turns north at the buffer stop; the re-fits every 4th miss find nothing.
  const short = polylineNodes([[-2000, 0], [1000, 0]], 50, 1);
  const g = graphOf(short.rows, [[10, short.ids]]);
  const m = trackingMatcher(g, [7, -4]);
  const obs = drive([[0, 0], [1000, 0], [1000, 3000]], { step: 10, offset: [7, -4], to: 2100 });
  let turned = null;
  for (const o of obs) {
    const before = m.misses;
    feed(m, [o]);
    if (before === 60) turned = o;
    if (turned === null && m.misses > 0) {
      assert.equal(o.w, null);
      assert.equal(o.c, true);
      assert.deepEqual(o.o, [m.offset.x, m.offset.y]);
    }
  }
  assert.ok(turned, '61 misses in a row');
  assert.equal(m.phase === 'warmup' || m.phase === 'nomatch', true);
  assert.equal(m.offset, null);
  near(m.carry.x, 7, 0.5);
  near(m.hint.e, 7, 0.5);
  near(m.hint.n, -4, 0.5);
  const later = obs.filter((o) => o.truth.s > turned.truth.s);
  assert.ok(later.length > 5);
  for (const o of later) {
    assert.equal(o.w, null);
    const [x, y] = xyOf(o.m);
    near(x, o.truth.x, 0.6);
    near(y, o.truth.y, 0.6);
  }
});

test('more than 60 misses during a re-pass: the rest goes to the warm-up, and recovery is not left running', () => {
  const m = trackingMatcher(straightGraph, [3, 2]);
  // A re-pass (as after a recovery) of 70 points far from every track.
  const obs = drive([[0, 5000], [2000, 5000]], { step: 10, to: 690 });
  for (const o of obs) {
    const p = straightGraph.toXY(o.lat, o.lon);
    o._x = p.x;
    o._y = p.y;
  }
  m.recovering = true;
  m._jobs.push({ obs, i: 0, re: 1 });
  assert.equal(m.process(), true);
  assert.equal(m.recovering, false);
  assert.equal(m.phase, 'warmup');
  assert.ok(obs.slice(0, 61).every((o) => o.c && o.w === null && o.o[0] === 3));
  assert.deepEqual(m.warm, obs.slice(61));
  assert.ok(m.warm.every((o) => !o.c && o.o[0] === 3 && o.re === undefined));
  // Recoveries work again afterwards: the next warm-up fit is due as usual.
  assert.equal(m.status().busy, false);
  m.flush();
  assert.ok(obs.every((o) => o.c));
});

test('flush in the warm-up commits its points, with carried positions or none, and starts the warm-up afresh', () => {
  for (const carry of [null, { x: 20, y: -10 }]) {
    const m = new Matcher(straightGraph);
    m.carry = carry;
    const obs = drive([[0, 0], [1000, 0]], { step: 10, to: 300 });
    feed(m, obs);
    assert.equal(m.phase, 'warmup');
    m.flush();
    assert.ok(obs.every((o) => o.c));
    for (const o of obs) {
      if (!carry) {
        assert.equal(o.m, undefined);
        continue;
      }
      const [x, y] = xyOf(o.m);
      near(x, o.truth.x - 20, 0.05);
      near(y, o.truth.y + 10, 0.05);
      assert.deepEqual([o.w, o.o], [null, [20, -10]]);
    }
    assert.equal(m.warmLen, 0);
    assert.equal(m.status().warmup, 0);
    // (Regression: the old length was kept and the next fit came after 40 m.)
    const more = drive([[0, 0], [1000, 0]], { step: 10, from: 300, to: 340 });
    feed(m, more);
    assert.equal(m.phase, 'warmup');
    assert.equal(m.offset, null);
  }
});

test('flush while tracking commits the window; the history keeps about the last 800 m', () => {
  const m = trackingMatcher(twinGraph, [0, 0]);
  const obs = drive([[0, 2.25], [4000, 2.25]], { step: 20, to: 1500 });
  feed(m, obs);
  assert.ok(m.win.length > 10);
  near(m.odo, 1500, 0.5);
  assert.ok(m.histLen <= 800 && m.histLen > 779, `${m.histLen}`);
  near(m.hist[m.hist.length - 1].truth.s - m.hist[0].truth.s, m.histLen, 0.5);
  m.flush();
  assert.equal(m.win.length, 0);
  assert.equal(m.last, null);
  assert.ok(obs.every((o) => o.c && o.w));
});
