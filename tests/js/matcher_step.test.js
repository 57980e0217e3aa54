'use strict';
// One step of the matcher: the offset update, the priors, the transitions,
// the chain start with its seeds, the queue and the warm-up.

const test = require('node:test');
const assert = require('node:assert/strict');
const {
  OrvekMatcher, graphOf, polylineNodes, drive, trackingMatcher, feed, obsAt, latLonOf, railAnswer,
} = require('./rail_drawing.js');

const { Matcher } = OrvekMatcher;
const { emitInto, updateAcross } = OrvekMatcher.internals;
const DEG = Math.PI / 180;
const near = (a, b, tol) => assert.ok(Math.abs(a - b) <= tol, `${a} is not within ${tol} of ${b}`);

const line = polylineNodes([[-2000, 0], [2000, 0]], 50, 1);
const straightGraph = () => graphOf(line.rows, [[10, line.ids]]);
const lastStates = (m) => m.win[m.win.length - 1].states;
/** Best score among the states of the last step that satisfy pick. */
const bestOf = (m, pick) => Math.max(...lastStates(m).filter(pick).map((s) => s.score));

test('offset update of a fresh hypothesis 10 m beside a track (Kalman numbers)', () => {
  const g = straightGraph(), seg = g.segs.find((s) => s.a.x <= 510 && s.b.x > 510);
  const u = updateAcross(0, 0, [100, 0, 100], seg, 510, 10);
  near(u.y, 10 * 100 / 106.25, 1e-9); // moved 9.4 m towards the track
  near(u.x, 0, 1e-9);
  near(u.P[2], 100 - 100 * 100 / 106.25, 1e-9); // 5.9 m² across
  near(u.P[0], 100, 1e-9); // nothing learned along the track
  // From 3 σ = √(9 × 106.25) ≈ 30.9 m on, the observation deviates.
  const F = { t: [0], px: [0], py: [0], d: [0], ll: [0], vt: [0], out: [0] };
  for (const [y, out] of [[10, 0], [30.8, 0], [31.0, 1]]) {
    emitInto(F, 0, 510, y, { x: 0, y: 0, p0: 100, p1: 0, p2: 100 }, seg);
    assert.equal(F.out[0], out, `${y} m`);
    near(F.d[0], y, 0.02);
    near(F.px[0], 510, 0.02);
  }
  // In the matcher a deviating observation leaves its hypothesis' offset alone.
  const m = trackingMatcher(g, [0, 0]);
  feed(m, [obsAt(510, 31)]);
  const s = lastStates(m).find((st) => st.seed === 0);
  assert.equal(s.out, true);
  assert.deepEqual([s.ox, s.oy], [0, 0]);
});

test('heading prior: only the axis counts, capped at 4, not when slow or missing', () => {
  // Track A runs east 5 m south of the position; track B passes 5 m away at angle θ to A.
  const cases = [
    { theta: 90, heading: Math.PI / 2, cost: 4 },
    { theta: 30, heading: Math.PI / 2, cost: 0.5 * (30 * DEG / 0.3) ** 2 },
    { theta: 150, heading: Math.PI / 2, cost: 0.5 * (30 * DEG / 0.3) ** 2 },
    { theta: 30, heading: -Math.PI / 2, cost: 0.5 * (30 * DEG / 0.3) ** 2 }, // heading west: the same axis
    { theta: 90, heading: 90, cost: 4 }, // degrees
    { theta: 90, heading: Math.PI / 2, kmh: 1, cost: 0 },
    { theta: 90, heading: Math.PI / 2, kmh: null, cost: 4 },
    { theta: 90, heading: null, cost: 0 },
    { theta: 90, heading: NaN, cost: 0 },
  ];
  for (const c of cases) {
    const t = c.theta * DEG, nx = -Math.sin(t), ny = Math.cos(t), ux = Math.cos(t), uy = Math.sin(t);
    const g = graphOf(
      [[1, -200, -5], [2, 200, -5], [3, 5 * nx - 200 * ux, 5 * ny - 200 * uy], [4, 5 * nx + 200 * ux, 5 * ny + 200 * uy]],
      [[10, [1, 2]], [11, [3, 4]]]);
    const m = trackingMatcher(g, [0, 0]);
    feed(m, [obsAt(0, 0, { heading: c.heading, kmh: c.kmh === undefined ? 60 : c.kmh })]);
    // Each track under the offset that puts the position onto it: only the priors differ.
    const diff = bestOf(m, (s) => s.d < 0.5 && s.seg.way.wid === 10) - bestOf(m, (s) => s.d < 0.5 && s.seg.way.wid === 11);
    near(diff, c.cost, 2e-3); // the drawing's coordinates are rounded to about 1 cm
  }
});

test('tunnel, life, kind and service priors', () => {
  // Two tracks 5 m either side of the position; B carries the codes under test.
  for (const [codes, tunnel, cost] of [
    [{ flags: 1 }, null, 0], [{ flags: 1 }, false, 0.4], [{ flags: 0 }, true, 1.5], [{ flags: 1 }, true, 0],
    [{ life: 1 }, null, 0.6], [{ life: 4 }, null, 3], [{ life: 9 }, null, 0], [{ kind: 4 }, null, 1],
    [{ service: 2 }, null, 0.4], [{ service: 4 }, null, 0], [{ life: 2, kind: 5, service: 1 }, null, 3.3],
  ]) {
    const g = graphOf([[1, -200, -5], [2, 200, -5], [3, -200, 5], [4, 200, 5]], [[10, [1, 2], { flags: tunnel ? 1 : 0 }], [11, [3, 4], codes]]);
    const m = trackingMatcher(g, [0, 0]);
    feed(m, [obsAt(0, 0, { tunnel })]);
    // Each track under the offset that puts the position onto it: only the priors differ.
    near(bestOf(m, (s) => s.d < 0.5 && s.seg.way.wid === 10) - bestOf(m, (s) => s.d < 0.5 && s.seg.way.wid === 11), cost, 1e-9);
  }
});

test('running against the motion costs 4; after standing, turning round costs 1', () => {
  const run = (steps) => {
    const m = trackingMatcher(straightGraph(), [0, 0]);
    feed(m, steps.map(([x, stopped]) => obsAt(x, 0.5, { stopped })));
    return bestOf(m, (s) => s.dir === 1) - bestOf(m, (s) => s.dir === -1);
  };
  const beta = 6 + 0.15 * 10, back = 20 / beta; // 10 m driven, the backward hypothesis finds −10
  near(run([[110, false], [120, false]]), back + 4, 1e-6);
  near(run([[110, false], [120, true]]), back, 1e-6);
  // Driving 10 m back after standing: the turned hypothesis wins at the price of 1.
  near(run([[110, false], [120, false], [110, true]]), -(back - 1), 1e-6);
  near(run([[110, false], [120, false], [110, false]]), 0, 1e-6);
});

test('transition cost: a route of 80 m for 50 m driven costs 30 ÷ 13.5', () => {
  // A runs straight; B, 3 m beside it, has a bump that lengthens its route from x = 0 to x = 50 to 80 m.
  const L = 30 / (2 * (1 - Math.cos(80 * DEG))), dx = L * Math.cos(80 * DEG), dy = L * Math.sin(80 * DEG);
  const g = graphOf(
    [[1, -100, 0], [2, 200, 0], [3, -100, 3], [4, 10, 3], [5, 10 + dx, 3 + dy], [6, 40 - dx, 3 + dy], [7, 40, 3], [8, 200, 3]],
    [[10, [1, 2]], [11, [3, 4, 5, 6, 7, 8]]]);
  // The positions lie on A; B is followed under its own offset 3 m across,
  // so both paths lie exactly on their tracks and only the routes differ
  // (and B's offset, moved 3 m from the one carried with σ 3 m, starts
  // half a log unit behind).
  const m = trackingMatcher(g, [0, 0], { P: [9, 0, 9] });
  feed(m, [obsAt(0, 0), obsAt(50, 0)]);
  const onOwn = (wid) => (s) => s.seg.way.wid === wid && s.dir === 1 && s.d < 0.01;
  near(bestOf(m, onOwn(10)) - bestOf(m, onOwn(11)), 30 / 13.5 + 0.5, 0.01);
});

test('chain start: 21 hypotheses along the track after a straight warm-up, one after a curved one', () => {
  const along = { ux: 1, uy: 0 };
  const m = trackingMatcher(straightGraph(), [40, -3], { along, P: [3600, 0, 100] });
  feed(m, [obsAt(500, 0)]);
  const alongOffsets = [...new Set(lastStates(m).map((s) => Math.round(s.ox - 40)))].sort((a, b) => a - b);
  assert.deepEqual(alongOffsets, Array.from({ length: 21 }, (_, i) => -150 + 15 * i));
  // Each also under the offset that puts the position onto the track 3 m away.
  const onTrack = lastStates(m).filter((s) => s.d < 0.01);
  assert.equal(new Set(onTrack.map((s) => s.seed)).size, 21);
  // The seed prior: −(k ÷ 60)² ÷ 2 below the middle seed.
  const at = (k) => Math.max(...onTrack.filter((s) => Math.round(s.ox - 40) === k).map((s) => s.score));
  near(at(0) - at(150), 0.5 * (150 / 60) ** 2, 1e-6);
  near(at(0) - at(-150), 0.5 * (150 / 60) ** 2, 1e-6);
  assert.equal(m.chainStarted, true);

  const m2 = trackingMatcher(straightGraph(), [40, -3]);
  feed(m2, [obsAt(500, 0)]);
  assert.deepEqual([...new Set(lastStates(m2).map((s) => Math.round(s.ox)))], [40]);
});

test('warm-up: a straight stretch is fitted, then matched after the fact starting from 21 seeds', () => {
  const g = straightGraph();
  const m = new Matcher(g);
  const obs = drive([[-600, 0], [600, 0]], { step: 5, offset: [35, 12], noise: 1, seed: 7, to: 400 });
  for (const o of obs) m.push(o);
  // One observation at a time: process with a tiny budget stops after each.
  while (m.phase !== 'tracking') assert.ok(m.process(1e-6));
  assert.equal(m.win.length, 0);
  assert.ok(m.along && Math.abs(m.along.ux) > 0.99);
  assert.ok(m.status().busy && m.hasWork());
  m.process(1e-6);
  assert.equal(m.win.length, 1);
  assert.ok(new Set(lastStates(m).map((s) => Math.round(s.ox))).size >= 21); // along offsets, each also across onto the track
  assert.equal(m.offset.pxx, m.offset.P[0]);
  assert.equal(m.offset.pyy, m.offset.P[2]);
  m.process();
  assert.equal(m.status().busy, false);
  assert.ok(obs.every((o) => o.m && o.w && o.w.wid === 10));
  for (const o of obs) near(o.m[0], latLonOf(0, 0)[0], 2.5 / 111320);
});

test('failed warm-up fits: retried every 350 m, also after the warm-up was cut to its latest 200 points', () => {
  // No track within reach of the drive: every fit fails.
  const g = graphOf([[1, 5000, 5000], [2, 5100, 5000]], [[10, [1, 2]]]);
  const m = new Matcher(g);
  const obs = drive([[0, 0], [3000, 0]], { step: 5, to: 2500 });
  const failedAt = [];
  for (const o of obs) {
    m.push(o);
    m.process();
    if (m.failedFits > failedAt.length) {
      failedAt.push(o.truth.s);
      assert.equal(m.status().warmup, 0, 'progress starts afresh');
      assert.equal(m.phase, 'nomatch');
    }
    if (o.truth.s === 525) near(m.status().warmup, 0.5, 0.02);
  }
  // At 2100 m the warm-up held 421 points and kept the latest 200; the next
  // attempt still came 350 m later (regression: it waited 1400 m).
  assert.deepEqual(failedAt.map((s) => Math.round(s / 350)), [1, 2, 3, 4, 5, 6, 7]);
  for (let i = 1; i < failedAt.length; i++) {
    const gap = failedAt[i] - failedAt[i - 1];
    assert.ok(gap >= 350 && gap <= 355, `${gap} m between attempts`);
  }
  assert.equal(m.warm.length, obs.length - obs.filter((o) => o.c).length);
  assert.ok(m.warm.length < 300 && m.warm[0].truth.s > 1000);
  near(m.warmLen, m.warm[m.warm.length - 1].truth.s - m.warm[0].truth.s, 1e-6);
  assert.ok(obs.filter((o) => o.c).every((o) => o.m === undefined), 'dropped unchanged');
});

test('the queue waits for loaded surroundings of every observation', () => {
  const g = straightGraph();
  let loadedTo = 120; // m east
  const m = new Matcher(g, { isCovered: (lat, lon) => lon <= latLonOf(loadedTo, 0)[1] + 1e-12 });
  const obs = [0, 50, 100, 150, 200].map((x) => obsAt(x, 0));
  for (const o of obs) m.push(o);
  assert.equal(m.process(), true);
  assert.equal(m.status().pending, 2);
  assert.equal(m.hasWork(), false);
  assert.equal(m.process(), false);
  loadedTo = 1000;
  assert.equal(m.hasWork(), true);
  assert.equal(m.process(), true);
  assert.equal(m.status().pending, 0);
  assert.equal(m.warm.length, 5);
});

// Drives that make every kind of offset fit: a warm-up fit by the full
// search (or with a hint that does not fit), re-fits after a lasting jump of
// the offset, after losing the tracks in a gap, and failed warm-up fits
// before mapped track begins.
const BUDGET_DRIVES = [
  { name: 'jump of the offset across the line', hint: null,
    track: [[0, 0], [800, 0], [1300, 500], [1300, 1500]],
    path: [[0, 0], [800, 0], [1300, 500], [1300, 1500]],
    offset: (s) => (s < 1200 ? [80, -40] : [92, -52]) },
  { name: 'gap in the tracks, a hint far off', hint: { e: -300, n: 250 },
    track: [[0, 0], [900, 0], [1200, 300]], more: [[1200, 700], [1200, 1600]],
    path: [[0, 0], [900, 0], [1200, 300], [1200, 1600]],
    offset: () => [-60, 140] },
  { name: 'no track for the first 500 m', hint: null,
    track: [[600, 0], [1000, 0], [1300, 300], [1300, 1000]],
    path: [[0, 0], [1000, 0], [1300, 300], [1300, 1000]],
    offset: () => [25, 70] },
];

function budgetGraph(d) {
  const A = polylineNodes(d.track, 25, 1), ways = [[10, A.ids]], rows = [...A.rows];
  if (d.more) {
    const B = polylineNodes(d.more, 25, 5000);
    rows.push(...B.rows);
    ways.push([11, B.ids]);
  }
  return graphOf(rows, ways);
}

test('process in tiny slices gives the outputs of unlimited calls, fits spread over calls while the queue waits', () => {
  for (const d of BUDGET_DRIVES) {
    const g = budgetGraph(d);
    const run = (sliced) => {
      const m = new Matcher(g);
      m.setHint(d.hint);
      const fits = new Set(), obs = drive(d.path, { step: 6, offset: d.offset, noise: 1, seed: 11 });
      let fitCalls = 0;
      if (!sliced) {
        for (const o of obs) {
          m.push(o);
          m.process();
        }
      } else {
        // All observations waiting at once; each call does one piece of work.
        for (const o of obs) m.push(o);
        while (m.hasWork()) {
          const pending = m.status().pending, fitBefore = m._jobs.find((j) => j.fit);
          assert.ok(m.process(1e-6));
          const fit = m._jobs.find((j) => j.fit);
          if (fit) {
            fits.add(fit);
            fitCalls++;
            assert.equal(m.status().busy, true);
          }
          if (fitBefore) assert.equal(m.status().pending, pending, `${d.name}: no observation taken while a fit is unfinished`);
        }
      }
      m.flush();
      return {
        fitCalls, fits: [...fits].map((j) => j.kind),
        out: { recoveries: m.recoveries, phase: m.phase, outs: obs.map((o) => [o.m, o.w && o.w.wid, o.o, o.out, o.re, o.c]) },
      };
    };
    const whole = run(false), sliced = run(true);
    assert.deepEqual(sliced.out, whole.out, d.name);
    assert.ok(sliced.fitCalls > 2 * sliced.fits.length, `${d.name}: fits ran in pieces (${sliced.fitCalls} calls for ${sliced.fits.length})`);
    d.kinds = new Set(sliced.fits);
  }
  // The table makes each kind of fit.
  const kinds = new Set(BUDGET_DRIVES.flatMap((d) => [...d.kinds]));
  assert.deepEqual([...kinds].sort(), ['loss', 'recover', 'reopen', 'warmup']);
  assert.ok(BUDGET_DRIVES[0].kinds.has('recover') && BUDGET_DRIVES[1].kinds.has('loss'));
});

test('rail data that arrives while a fit is spread over calls leaves its result as when it began', () => {
  const path = [[0, 0], [300, 0], [500, 200], [500, 700]], off = [35, 12];
  const A = polylineNodes(path, 25, 1);
  // A track right under the raw positions: with it, offset (0, 0) fits best.
  const B = polylineNodes(path.map(([x, y]) => [x + off[0], y + off[1]]), 25, 5000);
  for (const pieces of [0, 60, 250]) {
    const g = graphOf(A.rows, [[10, A.ids]]);
    const m = new Matcher(g);
    for (const o of drive(path, { step: 5, offset: off, noise: 0.5, seed: 3, to: 400 })) m.push(o);
    while (!m._jobs.some((j) => j.fit)) m.process(1e-6);
    for (let i = 0; i < pieces; i++) m.process(1e-6);
    assert.ok(m._jobs.some((j) => j.fit), `the fit is still running after ${pieces} pieces`);
    g.addData(railAnswer(B.rows, [[11, B.ids]]));
    while (m._jobs.some((j) => j.fit)) m.process(1e-6);
    // The fit's points go through the step again now.
    const pts = m._jobs[m._jobs.length - 1].obs;
    const before = OrvekMatcher.fitOffset(graphOf(A.rows, [[10, A.ids]]), pts, null);
    near(before.x, off[0], 2);
    near(before.y, off[1], 2);
    assert.deepEqual([m.offset.x, m.offset.y, m.offset.rms], [before.x, before.y, before.rms], `data added after ${pieces} pieces`);
    // A fit that begins after the data has arrived uses it.
    const after = OrvekMatcher.fitOffset(g, pts, null);
    assert.ok(Math.hypot(after.x, after.y) < 3, `${JSON.stringify(after)} uses the new track`);
  }
});
