'use strict';
// Offset fitting: the chamfer search, its stages and sample, the hint, the
// ambiguity rules and the covariance from the shape of the line.

const test = require('node:test');
const assert = require('node:assert/strict');
const { OrvekMatcher, graphOf, polylineNodes, rng } = require('./rail_drawing.js');

const { fitOffset } = OrvekMatcher;
const { searchOffset, pickMinima, initialCov, MinimaSink } = OrvekMatcher.internals;
const near = (a, b, tol) => assert.ok(Math.abs(a - b) <= tol, `${a} is not within ${tol} of ${b}`);

/** Dense points along a polyline. */
function densify(points, step) {
  const out = [];
  for (let i = 0; i < points.length - 1; i++) {
    const [x0, y0] = points[i], [x1, y1] = points[i + 1];
    const n = Math.max(1, Math.round(Math.hypot(x1 - x0, y1 - y0) / step));
    for (let k = 0; k < n; k++) out.push([x0 + (x1 - x0) * k / n, y0 + (y1 - y0) * k / n]);
  }
  out.push(points[points.length - 1]);
  return out;
}

/** East 300 m, a left curve of radius 200 m through 90°, then north 300 m. */
function curveLine(shift = 0) {
  const r = 200 - shift, pts = [[0, -shift], [300, -shift]];
  for (let a = 5; a <= 90; a += 5) pts.push([300 + r * Math.sin(a * Math.PI / 180), 200 - r * Math.cos(a * Math.PI / 180)]);
  pts.push([500 + shift, 500]);
  return densify(pts, 10);
}

function trackOf(line, first, wid) {
  const nodes = line.map(([x, y], i) => [first + i, x, y]);
  return { nodes, way: [wid, nodes.map((n) => n[0])] };
}

const curve = trackOf(curveLine(), 1, 10);
const curveGraph = graphOf(curve.nodes, [curve.way]);
const beside = trackOf(curveLine(4.5), 1000, 11);
const twinGraph = graphOf([...curve.nodes, ...beside.nodes], [curve.way, beside.way]);
const straight = polylineNodes([[-2000, 0], [2000, 0]], 50, 1);
const straightGraph = graphOf(straight.rows, [[10, straight.ids]]);

/** Points every `step` m along the curve line between s0 and s1 metres, shifted by the offset. */
function curvePoints(off, s0 = 250, s1 = 600, step = 5) {
  const line = densify(curveLine(), 1);
  const out = [];
  for (let s = s0; s <= s1; s += step) out.push({ x: line[s][0] + off[0], y: line[s][1] + off[1] });
  return out;
}

test('searchOffset: the grid of tried offsets, sorted by score', () => {
  const pts = curvePoints([0, 0]);
  const cells = searchOffset(curveGraph, pts, { x: 0, y: 0 }, 16, 2, 0.004);
  assert.equal(cells.length, 289);
  for (let i = 1; i < cells.length; i++) assert.ok(cells[i - 1].s <= cells[i].s);
  assert.deepEqual([cells[0].x, cells[0].y], [0, 0]);
  near(cells[0].s, 0, 0.01);
  // From −radius on in whole steps: half-width 10 m in 3 m steps ends at 8 m.
  const xs = [...new Set(searchOffset(curveGraph, pts, { x: 0, y: 0 }, 10, 3, 0).map((c) => c.x))].sort((a, b) => a - b);
  assert.deepEqual(xs, [-10, -7, -4, -1, 2, 5, 8]);
  // Far from every track all scores are the squared cap plus the prior.
  const far = searchOffset(curveGraph, pts.map((p) => ({ x: p.x + 5000, y: p.y })), { x: 0, y: 0 }, 4, 2, 0.004, 20);
  assert.deepEqual([far[0].x, far[0].y], [0, 0]);
  near(far[1].s, 400 + 0.004 * 2, 1e-9);
});

test('pickMinima keeps cells that lie apart', () => {
  const cells = [{ x: 0, y: 0, s: 1 }, { x: 3, y: 0, s: 2 }, { x: 0, y: 7.9, s: 3 }, { x: -5, y: -5, s: 4 }];
  assert.deepEqual(pickMinima(cells, 4, 8), [cells[0]]);
  const more = [...cells, { x: 8, y: 0, s: 5 }, { x: 20, y: 0, s: 6 }, { x: 30, y: 0, s: 7 }];
  assert.deepEqual(pickMinima(more, 2, 8), [more[0], more[4]]);
});

// A search whose result only pickMinima(k, sep) reads leaves out cells
// once their score, summed point by point, exceeds the bound of its sink.
// Cells scored in any order and dropped as the scan drops them must leave
// the picks as those from every cell.
test('cells dropped above the bound never change the separated minima', () => {
  const r = rng(5);
  let dropped = 0;
  for (let trial = 0; trial < 400; trial++) {
    const n = 5 + Math.floor(r() * 12), k = [1, 2, 4, 6][trial % 4], sep = [0, 1.5, 3, 8][Math.floor(trial / 4) % 4];
    // Few distinct scores (many ties), low ones clustered round a few centres.
    const centres = Array.from({ length: 1 + Math.floor(r() * 4) }, () => [r() * n, r() * n]);
    const cells = [];
    for (let c = 0; c < n * n; c++) {
      const x = Math.floor(c / n), y = c % n;
      const d = Math.min(...centres.map(([cx, cy]) => Math.hypot(x - cx, y - cy)));
      cells.push({ x, y, s: Math.round(Math.min(d, 6) * 2 + r() * 3) / 2, c });
    }
    const sink = new MinimaSink(k, sep), order = cells.map((c) => c.c).sort(() => r() - 0.5);
    for (const c of order) {
      const cell = cells[c];
      if (cell.s > sink.bound) dropped++;
      else sink.add(cell.c, cell.x, cell.y, cell.s);
    }
    const kept = sink.cells.sort((a, b) => (a.s - b.s) || (a.c - b.c));
    const all = [...cells].sort((a, b) => a.s - b.s);
    const at = (list) => pickMinima(list, k, sep).map((c) => c.c);
    assert.deepEqual(at(kept), at(all), `trial ${trial}: n ${n}, k ${k}, sep ${sep}`);
  }
  assert.ok(dropped > 10000, `${dropped} cells dropped`);
});

test('searches cut short by the bound: the same minima as the full grid on drawn tracks', () => {
  const straightPts = [];
  for (let x = 0; x <= 350; x += 5) straightPts.push({ x: x + 40, y: -30 });
  // Twin tracks: a hint search on both; the straight track: ties along it.
  const cases = [
    ['coarse, curve', curveGraph, curvePoints([120, 80]), { x: 0, y: 0 }, 1000, 20, 30, 6, 40],
    ['coarse, twin tracks', twinGraph, curvePoints([60, -25]), { x: 0, y: 0 }, 1000, 20, 30, 6, 40],
    ['coarse, straight', straightGraph, straightPts, { x: 0, y: 0 }, 1000, 20, 30, 6, 40],
    ['middle, twin tracks', twinGraph, curvePoints([60, -25]), { x: 60, y: -20 }, 24, 3, 20, 2, 8],
    ['hint, straight', straightGraph, straightPts, { x: 35, y: -25 }, 16, 2, 20, 4, 8],
    ['local, twin tracks', twinGraph, curvePoints([60, -25]), { x: 20, y: 10 }, 90, 3, 20, 4, 8],
    ['best, straight', straightGraph, straightPts, { x: 40, y: -30 }, 10, 1, 20, 1, 0],
    ['best, twin tracks', twinGraph, curvePoints([60, -25]), { x: 61, y: -23 }, 1.5, 0.25, 20, 1, 0],
  ];
  for (const [name, g, pts, centre, radius, step, cap, k, sep] of cases) {
    const all = searchOffset(g, pts, centre, radius, step, 0.004, cap);
    const cut = searchOffset(g, pts, centre, radius, step, 0.004, cap, k, sep);
    assert.ok(cut.length < all.length, `${name}: ${cut.length} of ${all.length} cells scored in full`);
    assert.deepEqual(pickMinima(cut, k, sep), pickMinima(all, k, sep), name);
  }
  // Far from every track and without the prior every cell scores the same:
  // the first cells in the grid's order are the minima, however the search
  // walks it.
  const far = curvePoints([0, 0]).map((p) => ({ x: p.x + 8000, y: p.y }));
  for (const [k, sep] of [[1, 0], [4, 8]]) {
    const all = searchOffset(curveGraph, far, { x: 0, y: 0 }, 10, 1, 0, 20);
    assert.deepEqual(pickMinima(searchOffset(curveGraph, far, { x: 0, y: 0 }, 10, 1, 0, 20, k, sep), k, sep), pickMinima(all, k, sep));
    assert.deepEqual([all[0].x, all[0].y, all[0].s], [-10, -10, 400]);
  }
});

test('fitOffset without any track near: best cell nearest to no offset, not ok', () => {
  const pts = curvePoints([0, 0]).map((p) => ({ x: p.x + 8000, y: p.y - 8000 }));
  const fit = fitOffset(curveGraph, pts, null);
  assert.deepEqual([fit.x, fit.y, fit.ok], [0, 0, false]);
  near(fit.rms, 20, 1e-9);
});

test('fitOffset on a curve of a single track: exact and not ambiguous', () => {
  for (const off of [[120, 80], [-340, 410], [0, 0]]) {
    const fit = fitOffset(curveGraph, curvePoints(off), null);
    assert.ok(fit.ok && !fit.ambiguous, JSON.stringify(fit));
    near(fit.x, off[0], 0.3);
    near(fit.y, off[1], 0.3);
  }
});

test('fitOffset on a straight single track: ok but ambiguous along it', () => {
  const pts = [];
  for (let x = 0; x <= 350; x += 5) pts.push({ x: x + 40, y: -30 });
  const fit = fitOffset(straightGraph, pts, null);
  assert.ok(fit.ok && fit.ambiguous, JSON.stringify(fit));
  near(fit.y, -30, 0.3);
  const cov = initialCov(pts);
  assert.deepEqual(cov.P.map((v) => Math.round(v)), [3600, 0, 100]);
  assert.deepEqual(cov.along, { ux: 1, uy: 0 });
});

test('a second track 4.5 m beside the curve is a rival with and without a hint; the fit keeps the driven one', () => {
  // The neighbour shows as a rival when a refined seed ends on it. Around a
  // hint the basins lie on a 2 m grid and are refined within their own
  // cell, so the neighbour stays a candidate there too: this hint lies
  // 3.6 m from the driven track's offset and 3 m from the neighbour's.
  const off = [60, -25];
  for (const hint of [null, { x: off[0] + 3, y: off[1] - 2 }]) {
    const fit = fitOffset(twinGraph, curvePoints(off), hint);
    assert.ok(fit.ok && fit.ambiguous, JSON.stringify(fit));
    near(fit.x, off[0], 0.3);
    near(fit.y, off[1], 0.3);
    assert.ok(fit.cands.some((c) => Math.hypot(c.x - off[0], c.y - off[1]) > 4), JSON.stringify(fit.cands));
  }
});

test('fitOffset with a hint: accepted near the truth, rejected 100 m across', () => {
  const off = [200, 150], pts = curvePoints(off);
  for (const localOnly of [false, true]) {
    const fit = fitOffset(curveGraph, pts, { x: off[0] + 3, y: off[1] + 4 }, { localOnly });
    assert.ok(fit.ok);
    near(fit.x, off[0], 0.3);
    near(fit.y, off[1], 0.3);
  }
  // 100 m off across the first straight (north): the hint search finds nothing within 10.5 m rms.
  const bad = { x: off[0] - 40, y: off[1] + 100 };
  assert.deepEqual(fitOffset(curveGraph, pts, bad, { localOnly: true }), { ok: false });
  const full = fitOffset(curveGraph, pts, bad);
  assert.ok(full.ok);
  near(full.x, off[0], 0.3);
  near(full.y, off[1], 0.3);
  // A local search of a given half-width and step reaches it.
  const local = fitOffset(curveGraph, pts, bad, { radius: 120, step: 3, localOnly: true });
  assert.ok(local.ok);
  near(local.y, off[1], 0.3);
});

test('fitOffset samples every m-th point, m = ceil(count ÷ 45)', () => {
  // Points at multiples of m lie on the curve; the others far from any track.
  // The fit is good exactly when the sample holds only the former.
  const line = densify(curveLine(), 1);
  for (const [count, m, ok] of [[46, 2, true], [45, 2, false], [91, 3, true], [90, 3, false], [135, 3, true]]) {
    const pts = [];
    for (let i = 0; i < count; i++) {
      pts.push(i % m === 0 ? { x: line[100 + 5 * i][0], y: line[100 + 5 * i][1] } : { x: 5000 + i, y: -5000 });
    }
    assert.equal(fitOffset(curveGraph, pts, { x: 0, y: 0 }, { localOnly: true }).ok, ok, `${count} points`);
  }
});

test('initialCov compares the first and last quarter: points 0→2 against 5→7 of eight', () => {
  // Points 1 and 6 stray sideways; only the pairs 0→2 and 5→7 count.
  const pts = [[0, 0], [4, 10], [0, 20], [0, 30], [0, 40], [0, 50], [4, 60], [0, 70]].map(([x, y]) => ({ _x: x, _y: y }));
  const cov = initialCov(pts);
  assert.ok(cov.along, 'straight');
  near(cov.along.ux, 0, 0.1);
  near(cov.along.uy, 1, 0.01);
  near(cov.P[2], 3600, 40);
  near(cov.P[0], 100, 40);
  // A turn of 20° between the quarters is a curve.
  const bent = [[0, 0], [0, 10], [0, 20], [0, 30], [0, 40], [0, 50], [3.4, 59.4], [6.8, 68.8]].map(([x, y]) => ({ _x: x, _y: y }));
  assert.deepEqual(initialCov(bent), { P: [100, 0, 100], along: null });
});

test('initialCov of loops, turns round and standing: no straight axis, no NaN', () => {
  const U = [];
  for (let y = 0; y <= 300; y += 10) U.push([0, y]);
  for (let a = 10; a < 180; a += 10) U.push([50 - 50 * Math.cos(a * Math.PI / 180), 300 + 50 * Math.sin(a * Math.PI / 180)]);
  for (let y = 300; y >= 0; y -= 10) U.push([100, y]);
  const outAndBack = [];
  for (let y = 0; y <= 200; y += 5) outAndBack.push([0.5 * Math.sin(y), y]);
  for (let y = 200; y >= 0; y -= 5) outAndBack.push([-0.5 * Math.sin(y), y]);
  const sBend = [];
  for (let x = 0; x <= 400; x += 10) sBend.push([x, 60 / (1 + Math.exp(-(x - 200) / 30))]);
  const standing = Array.from({ length: 12 }, () => [5, 5]);
  for (const [name, pts, straight] of [['horseshoe', U, false], ['out and back', outAndBack, true], ['S-bend', sBend, false], ['standing', standing, false]]) {
    const cov = initialCov(pts.map(([x, y]) => ({ _x: x, _y: y })));
    assert.ok(cov.P.every(Number.isFinite), name);
    assert.equal(!!cov.along, straight, name);
    if (straight) near(Math.abs(cov.along.uy), 1, 0.01);
    else assert.deepEqual(cov.P, [100, 0, 100], name);
  }
});

test('on a straight line a basin\'s ridge reaches along the track as far as the line still fits', () => {
  // A straight track 1.2 km long, driven from 300 to 650 m, and the curve;
  // the game shows them 600 m east and 30 m south.
  const short = polylineNodes([[0, 0], [1200, 0]], 50, 1);
  const shortGraph = graphOf(short.rows, [[10, short.ids]]);
  const r = rng(5);
  const pts = [];
  for (let s = 300; s <= 650; s += 5) pts.push({ x: s + 600 + 1.5 * r.normal(), y: -30 + 1.5 * r.normal() });
  const cases = [
    // Shifted along, the points stay on the track from 550 m west of the
    // true offset to 300 m east of it (a few points past a track's end
    // still fit: up to 60 m more).
    { name: 'straight', g: shortGraph, pts, ridge: [-550, 300] },
    // A curve fixes the offset: no ridge.
    { name: 'curve', g: curveGraph, pts: curvePoints([600, -30]), ridge: null },
  ];
  for (const c of cases) {
    const fit = fitOffset(c.g, c.pts, null);
    assert.ok(fit.ok, `${c.name}: ${JSON.stringify(fit)}`);
    const best = fit.cands[0];
    if (!c.ridge) {
      assert.equal(best.ridge, undefined, `${c.name}: ${JSON.stringify(best.ridge)}`);
      continue;
    }
    // The ridge's ends less the true offset, along the track (east).
    const ends = [best.ridge.ax - 600, best.ridge.bx - 600].sort((a, b) => a - b);
    // Along the line's own axis, which the noise turns a little.
    near(best.ridge.ay, -30, 3);
    near(best.ridge.by, -30, 3);
    assert.ok(ends[0] <= c.ridge[0] && ends[0] >= c.ridge[0] - 60, `${c.name}: ridge ${ends}`);
    assert.ok(ends[1] >= c.ridge[1] && ends[1] <= c.ridge[1] + 60, `${c.name}: ridge ${ends}`);
  }
});

test('a basin is as sure along as its line tells: across it the fit\'s spread, along it as much wider as the line turns less', () => {
  // The straight of 1.2 km and the curve through 90°, shown 600 m east and
  // 30 m south: along the straight the spread of a fresh offset (10 m),
  // along the curve less.
  const short = polylineNodes([[0, 0], [1200, 0]], 50, 1);
  const r = rng(5);
  const pts = [];
  for (let s = 300; s <= 650; s += 5) pts.push({ x: s + 600 + 1.5 * r.normal(), y: -30 + 1.5 * r.normal() });
  const cases = [
    { name: 'straight', g: graphOf(short.rows, [[10, short.ids]]), pts, along: [100, 100] },
    { name: 'curve', g: curveGraph, pts: curvePoints([600, -30]), along: [9, 60] },
  ];
  for (const c of cases) {
    const fit = fitOffset(c.g, c.pts, null);
    assert.ok(fit.ok, `${c.name}: ${JSON.stringify(fit)}`);
    // Spread along and across: the eigenvalues of P, for every basin alike.
    for (const b of fit.cands) {
      const [pxx, pxy, pyy] = b.P, half = (pxx + pyy) / 2, root = Math.sqrt(((pxx - pyy) / 2) ** 2 + pxy * pxy);
      assert.ok(half + root >= c.along[0] - 1e-6 && half + root <= c.along[1] + 1e-6, `${c.name}: along ${half + root}`);
      near(half - root, 9, 0.5);
    }
  }
});
