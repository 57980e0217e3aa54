'use strict';
// Rail graph: building from "/rail" answers, the grid, distances, and the
// track functions (reachable, routeDist, beyondDeadEnd, propagate).

const test = require('node:test');
const assert = require('node:assert/strict');
const { OrvekMatcher, railAnswer, graphOf } = require('./rail_drawing.js');

const { RailGraph, reachable, CFG } = OrvekMatcher;
const { routeDist, beyondDeadEnd, propagate, angleDiffAxis, bearingOf, headingRad } = OrvekMatcher.internals;
const DEG = Math.PI / 180;

const key = (seg, dir) => seg.id * 2 + (dir > 0 ? 1 : 0);
/** The segment of way piece `wid` running between the nodes with ids ga and gb. */
function segOf(g, ga, gb) {
  const s = g.segs.find((s) => (s.a.gid === ga && s.b.gid === gb) || (s.a.gid === gb && s.b.gid === ga));
  assert.ok(s, `segment ${ga}-${gb}`);
  return s;
}
const near = (a, b, tol = 0.05) => assert.ok(Math.abs(a - b) <= tol, `${a} is not within ${tol} of ${b}`);

test('the script publishes exactly its five names', () => {
  assert.deepEqual(Object.keys(OrvekMatcher).sort(), ['CFG', 'Matcher', 'RailGraph', 'fitOffset', 'reachable']);
  assert.equal(typeof OrvekMatcher.RailGraph.project, 'function');
});

test('angle helpers: axis difference, bearing and the heading unit', () => {
  for (const [a, b, want] of [[0, 0, 0], [10, 170, 20], [0, 180, 0], [0, 90, 90], [350, 10, 20], [-30, 30, 60], [0, 100, 80]]) {
    near(angleDiffAxis(a * DEG, b * DEG) / DEG, want, 1e-9);
  }
  for (const [ux, uy, want] of [[0, 1, 0], [1, 0, 90], [0, -1, 180], [-1, 0, -90]]) near(bearingOf(ux, uy) / DEG, want, 1e-9);
  // Radians up to 2π + 0.01, degrees beyond, as the page reads headings.
  for (const [h, rad] of [[3, 3], [6.29, 6.29], [6.5, 6.5 * DEG], [90, 90 * DEG], [-90, -90 * DEG], [-6.2, -6.2]]) near(headingRad(h), rad, 1e-12);
});

test('addData: nodes, ways, segments, origin and repeated answers', () => {
  const nodes = [[1, 0, 0], [2, 100, 0], [3, 200, 0]];
  const ans = railAnswer(nodes, [[10, [1, 2, 3], { name: 'Hauptbahn', trackRef: '2', service: 1, flags: 1 }]]);
  const g = new RailGraph();
  assert.deepEqual(g.addData({ w: ans.w }), [], 'an answer without nodes adds nothing');
  assert.equal(g.origin, null);
  const added = g.addData(ans);
  assert.equal(added.length, 1);
  const w = added[0];
  assert.deepEqual([w.wid, w.name, w.trackRef, w.service, w.flags, w.ll.length], [10, 'Hauptbahn', '2', 1, 1, 3]);
  assert.equal(g.origin.lat, ans.n[0][1] / 1e7, 'origin at the first listed node');
  assert.equal(g.segs.length, 2);
  near(g.segs[0].len, 100);
  near(g.segs[0].ux, 1, 1e-4);
  assert.deepEqual(g.addData(ans), [], 'the same answer again adds nothing');
  assert.equal(g.segs.length, 2);
  assert.equal(g.nodes.size, 3);
});

test('answers of neighbouring tiles join at their shared node', () => {
  const g = graphOf([[1, 0, 0], [2, 100, 0]], [[10, [1, 2]]]);
  g.addData(railAnswer([[2, 100, 0], [3, 200, 0]], [[11, [2, 3]]]));
  const r = reachable({ seg: segOf(g, 1, 2), dir: 1, t: 0 }, 500);
  near(r.get(key(segOf(g, 2, 3), 1)), 100);
});

test('a node missing from the answer breaks the chain and the drawn line', () => {
  const ans = railAnswer([[1, 0, 0], [2, 100, 0], [3, 200, 0], [4, 300, 0]], [[10, [1, 2, 99, 3, 4]]]);
  const g = new RailGraph();
  const [w] = g.addData(ans);
  assert.equal(w.ll.length, 4);
  assert.equal(g.segs.length, 2);
  assert.equal(g.segs.filter((s) => s.a.gid === 2 || s.b.gid === 2).length, 1);
});

test('coincident nodes of one way are joined, so the chain goes on (regression: false dead end)', () => {
  // Node 3 lies 4 mm from node 2: the way 1-2-3 ends where way 3-4 begins.
  const nodes = [[1, 0, 0], [2, 100, 0], [3, 100.004, 0], [4, 200, 0], [5, 300, 0]];
  for (const ways of [
    [[10, [1, 2, 3]], [11, [3, 4]]],
    [[11, [3, 4]], [10, [1, 2, 3]]], // the continuation arrives first
    [[10, [1, 2, 3, 4, 5]]], // within one way
  ]) {
    const g = graphOf(nodes, ways);
    const first = g.segs.find((s) => s.a.gid === 1);
    const last = g.segs.find((s) => s.b.gid === 4);
    near(reachable({ seg: first, dir: 1, t: 0 }, 500).get(key(last, 1)), 100, 0.05);
    assert.equal(beyondDeadEnd(first, 30), false, 'the join is no dead end');
    const p = propagate({ seg: first, dir: 1, t: 50 }, 100);
    assert.equal(p.seg, last);
    assert.equal(p.over, 0);
  }
});

test('pieces of one way id split at missing nodes all enter the graph', () => {
  const nodes = [[1, 0, 0], [2, 100, 0], [5, 0, 50], [6, 100, 50]];
  const g = new RailGraph();
  const added = g.addData(railAnswer(nodes, [[77, [1, 2]], [77, [5, 6]]]));
  assert.deepEqual(added.map((w) => w.wid), [77, 77]);
  assert.equal(g.segs.length, 2);
  assert.deepEqual(g.addData(railAnswer([[5, 0, 50], [6, 100, 50]], [[77, [5, 6]]])), [], 'a piece delivered again');
  assert.equal(g.segs.length, 2);
});

test('turn limits: 49° drivable and 51° not between ways, 84° and 86° within a way', () => {
  for (const [deg, sameWay, ok] of [[49, false, true], [51, false, false], [84, true, true], [86, true, false]]) {
    const c = [100 + 100 * Math.cos(deg * DEG), 100 * Math.sin(deg * DEG)];
    const nodes = [[1, 0, 0], [2, 100, 0], [3, c[0], c[1]]];
    const g = graphOf(nodes, sameWay ? [[10, [1, 2, 3]]] : [[10, [1, 2]], [11, [2, 3]]]);
    const r = reachable({ seg: segOf(g, 1, 2), dir: 1, t: 0 }, 1000);
    assert.equal(r.has(key(segOf(g, 2, 3), 1)), ok, `${deg}° ${sameWay ? 'within a way' : 'between ways'}`);
    assert.equal(r.has(key(segOf(g, 2, 3), -1)), false, 'never backwards');
  }
});

test('reachable: distances to segment entries, bounded by maxD', () => {
  const g = graphOf([[1, 0, 0], [2, 100, 0], [3, 200, 0], [4, 300, 0]], [[10, [1, 2, 3, 4]]]);
  const [s0, s1, s2] = g.segs;
  for (const [maxD, want1, want2] of [[5, undefined, undefined], [50, 10, undefined], [111, 10, 110]]) {
    const r = reachable({ seg: s0, dir: 1, t: 90 }, maxD);
    assert.equal(r.get(key(s1, 1)) === undefined ? undefined : Math.round(r.get(key(s1, 1))), want1, `maxD ${maxD}`);
    assert.equal(r.get(key(s2, 1)) === undefined ? undefined : Math.round(r.get(key(s2, 1))), want2, `maxD ${maxD}`);
    assert.equal(r.has(key(s0, 1)), false, 'the start is not entered');
  }
  // Backwards along the line from the same place.
  const back = reachable({ seg: s1, dir: -1, t: 10 }, 500);
  near(back.get(key(s0, -1)), 10);
  assert.equal(back.has(key(s2, -1)), false);
});

test('reachable takes the shorter of two routes through a loop', () => {
  // A passing loop: 1-2-3-4 straight, 2-5-3 a longer parallel track.
  const nodes = [[1, 0, 0], [2, 100, 0], [3, 300, 0], [4, 400, 0], [5, 200, 30]];
  const g = graphOf(nodes, [[10, [1, 2, 3, 4]], [11, [2, 5, 3]]]);
  const r = reachable({ seg: segOf(g, 1, 2), dir: 1, t: 50 }, 1000);
  near(r.get(key(segOf(g, 3, 4), 1)), 250);
  near(r.get(key(segOf(g, 5, 3), 1)), 50 + Math.hypot(100, 30));
});

test('routeDist: forward, noise backwards, and unreachable', () => {
  const g = graphOf([[1, 0, 0], [2, 100, 0], [3, 200, 0]], [[10, [1, 2, 3]]]);
  const [s0, s1] = g.segs;
  const a = { seg: s0, dir: 1, t: 50 };
  const r = reachable(a, 500);
  for (const [b, want] of [
    [{ seg: s0, dir: 1, t: 70 }, 20],
    [{ seg: s0, dir: 1, t: 40 }, -10],
    [{ seg: s0, dir: 1, t: 30 }, undefined], // 20 m behind: looked up, not found on an open line
    [{ seg: s1, dir: 1, t: 30 }, 80],
    [{ seg: s1, dir: -1, t: 30 }, undefined],
  ]) {
    const d = routeDist(a, b, r);
    if (want === undefined) assert.equal(d, undefined);
    else near(d, want);
  }
  const rb = reachable({ seg: s1, dir: -1, t: 50 }, 500);
  near(routeDist({ seg: s1, dir: -1, t: 50 }, { seg: s0, dir: -1, t: 20 }, rb), 130);
});

test('beyondDeadEnd: 25 m of slack, then only where no track goes on', () => {
  const g = graphOf([[1, 0, 0], [2, 100, 0], [3, 200, 0]], [[10, [1, 2, 3]]]);
  const [s0, s1] = g.segs;
  for (const [seg, vt, want] of [
    [s1, 25, false], [s1, 25.1, true], [s1, -25.1, false], [s0, 25.1, false], [s0, -25.1, true], [s0, -25, false], [s1, 0, false],
  ]) assert.equal(beyondDeadEnd(seg, vt), want, `seg ${seg.id} vt ${vt}`);
});

test('propagate: along the line, into a buffer stop, and at a sharp branch', () => {
  // Buffer stop at node 2, 30 m ahead of t = 70.
  const g1 = graphOf([[1, 0, 0], [2, 100, 0]], [[10, [1, 2]]]);
  const p1 = propagate({ seg: g1.segs[0], dir: 1, t: 70 }, 50);
  assert.deepEqual([p1.seg, p1.t, p1.over], [g1.segs[0], g1.segs[0].len, p1.over]);
  near(p1.over, 20);
  // The only continuation bends by 60°, once as another way and once within the same way.
  const c = [100 + 100 * Math.cos(60 * DEG), 100 * Math.sin(60 * DEG)];
  for (const ways of [[[10, [1, 2]], [11, [2, 3]]], [[10, [1, 2, 3]]]]) {
    const g = graphOf([[1, 0, 0], [2, 100, 0], [3, c[0], c[1]]], ways);
    const p = propagate({ seg: segOf(g, 1, 2), dir: 1, t: 70 }, 50);
    assert.equal(p.seg, segOf(g, 1, 2));
    near(p.t, 100);
    assert.equal(p.over, 0);
  }
  // At a switch it goes straight on, also when driving against the segment direction.
  const g = graphOf([[1, 0, 0], [2, 100, 0], [3, 200, 0], [4, 190, 20]], [[10, [3, 2, 1]], [11, [2, 4]]]);
  const p = propagate({ seg: segOf(g, 1, 2), dir: -1, t: 30 }, 40);
  assert.equal(p.seg, segOf(g, 3, 2));
  assert.equal(p.dir, -1);
  near(p.t, 90);
});

test('nearestDist: capped, and weighted by the way\'s life', () => {
  const nodes = [[1, 0, 0], [2, 100, 0], [3, 0, 10], [4, 100, 10], [5, 0, -12], [6, 100, -12]];
  for (const [life, want] of [[0, 10], [4, 16], [6, 18], [9, 10]]) {
    const g = graphOf(nodes.slice(0, 4), [[10, [3, 4], { life }]]);
    near(g.nearestDist(50, 0, 20), want, 0.02);
  }
  const g = graphOf(nodes, [[10, [3, 4], { life: 4 }], [11, [5, 6]]]);
  near(g.nearestDist(50, 0, 20), 12, 0.02);
  near(g.nearestDist(50, 0, 11), 11, 1e-12);
  assert.equal(g.nearestDist(50, 500, 20), 20);
});

test('project clamps to the segment', () => {
  const g = graphOf([[1, 0, 0], [2, 100, 0]], [[10, [1, 2]]]);
  const s = g.segs[0];
  for (const [x, y, t, d] of [[50, 5, 50, 5], [-30, 40, 0, 50], [130, 0, 100, 30], [20, -3, 20, 3]]) {
    const p = RailGraph.project(s, x, y);
    near(p.t, t);
    near(p.d, d);
    near(p.px, s.a.x + t * s.ux);
  }
});

test('grid: near visits each segment once, long segments only along their line', () => {
  // A long diagonal (about 1.4 km) and a short piece beside its middle.
  const g = graphOf([[1, 0, 0], [2, 1000, 1000], [3, 500, 520], [4, 520, 520]], [[10, [1, 2]], [11, [3, 4]]]);
  const [diag, short] = g.segs;
  const visits = (x, y, r) => {
    const seen = [];
    g.near(x, y, r, (s) => seen.push(s.id));
    return seen;
  };
  assert.deepEqual(visits(500, 510, 60).sort(), [diag.id, short.id]);
  assert.deepEqual(visits(900, 100, 40), [], 'a corner of the long segment\'s box holds nothing');
  let cells = 0;
  for (const list of g.grid.values()) if (list.includes(diag.id)) cells++;
  assert.ok(cells <= 3 * 20 + 3 && cells >= 20, `the long segment lies in ${cells} cells`);
  // A short segment crossing a cell corner is entered in all four cells.
  const g2 = graphOf([[1, 40, 40], [2, 60, 60]], [[10, [1, 2]]]);
  assert.equal([...g2.grid.values()].filter((l) => l.includes(0)).length, 4);
  assert.equal(CFG.cell, 50);
});

test('joined into one classic script, the matcher adds only the global OrvekMatcher', () => {
  const vm = require('node:vm');
  const src = require('../../tools/bundle_matcher.js').bundleMatcher();
  const ctx = vm.createContext({});
  const before = new Set(vm.runInContext('Object.getOwnPropertyNames(globalThis)', ctx));
  vm.runInContext(src, ctx, { filename: 'matcher.js' });
  const added = vm.runInContext('Object.getOwnPropertyNames(globalThis)', ctx).filter((n) => !before.has(n));
  assert.deepEqual([...added], ['OrvekMatcher']);
  assert.equal(vm.runInContext('Object.keys(OrvekMatcher).sort().join()', ctx), 'CFG,Matcher,RailGraph,fitOffset,reachable');
  // It works there: a graph from an answer and a matcher over it.
  const g = vm.runInContext('new OrvekMatcher.RailGraph()', ctx);
  g.addData(railAnswer([[1, 0, 0], [2, 100, 0]], [[10, [1, 2]]]));
  assert.equal(g.segs.length, 1);
});
