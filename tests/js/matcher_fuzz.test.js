'use strict';
// Property run of the matcher over arbitrary input, with fixed seeds: "/rail"
// answers as the relay writes them, cut into tiles that overlap and arrive
// late, mixed with answers that are malformed in every way JSON allows, and
// observations that drive along, beside and away from the tracks, stand
// still, jump kilometres, and lack heading, speed or a sane time. Whatever
// comes, addData and push/process never throw, the graph holds only finite
// positions, the status stays well-formed, and every output lies on the way
// it names (or, naming none, at the raw position moved by its offset), with a
// finite offset; the same input gives the same outputs.

const test = require('node:test');
const assert = require('node:assert/strict');
const { OrvekMatcher, rng } = require('./rail_drawing.js');

const { Matcher, RailGraph } = OrvekMatcher;
const R = 6371000; // m, only to lay out the drawings; the matcher has its own

/** Junk of every JSON kind, and arrays of it. */
function junk(r, depth = 0) {
  const k = Math.floor(r() * 9);
  switch (k) {
    case 0: return null;
    case 1: return 'x'.repeat(Math.floor(r() * 4));
    case 2: return r() < 0.5 ? 1e308 : -1e308;
    case 3: return Math.floor(r() * 2 ** 31) * (r() < 0.5 ? -1 : 1);
    case 4: return r() < 0.5;
    case 5: return {};
    case 6: return depth < 2 ? Array.from({ length: Math.floor(r() * 12) }, () => junk(r, depth + 1)) : [];
    case 7: return r() * 1e9;
    default: return 0;
  }
}

/** A malformed answer: the right outline with wrong parts, or none at all. */
function badAnswer(r, good) {
  switch (Math.floor(r() * 7)) {
    case 0: return junk(r);
    case 1: return { w: junk(r), n: junk(r) };
    case 2: return { n: good.n.map((e) => (r() < 0.3 ? junk(r) : e)), w: good.w };
    case 3: return { n: good.n, w: good.w.map((e) => (r() < 0.3 ? e.map((v) => (r() < 0.3 ? junk(r) : v)) : e)) };
    case 4: return { n: good.n.slice(0, Math.floor(good.n.length / 2)), w: good.w }; // ways reach missing nodes
    case 5: return { n: [[1, 'a', null], ...good.n], w: good.w }; // a first node without a position
    default: return { n: [], w: good.w.map((e) => [...e.slice(0, 10), e[10].map((id) => (r() < 0.2 ? -id : id))]) };
  }
}

/**
 * A network of a few tracks around (lat0, lon0): polylines with nodes some
 * metres to a few hundred apart, some of them shared (junctions), some twice
 * in a row or closer than a metre, as OSM has them; in the relay's answer form.
 */
function network(r, lat0, lon0) {
  const kx = (R * Math.PI / 180) * Math.cos(lat0 * Math.PI / 180), ky = R * Math.PI / 180;
  const nodes = [], ways = [];
  let id = 1 + Math.floor(r() * 1e6);
  const tracks = 1 + Math.floor(r() * 5);
  for (let t = 0; t < tracks; t++) {
    let x = (r() - 0.5) * 3000, y = (r() - 0.5) * 3000, dir = r() * 2 * Math.PI;
    const ids = [];
    if (nodes.length && r() < 0.5) ids.push(nodes[Math.floor(r() * nodes.length)][0]); // a junction
    for (let k = 0, n = 2 + Math.floor(r() * 40); k < n; k++) {
      const step = r() < 0.1 ? r() : 5 + r() * 200;
      dir += (r() - 0.5) * 0.3;
      x += step * Math.sin(dir);
      y += step * Math.cos(dir);
      const node = [id++, Math.round((lat0 + y / ky) * 1e7), Math.round((lon0 + x / kx) * 1e7)];
      nodes.push(node);
      ids.push(node[0]);
      if (r() < 0.05) ids.push(node[0]); // the same node twice
    }
    if (r() < 0.1) ids.push(ids[0]); // a loop
    ways.push([100 + t, Math.floor(r() * 6), Math.floor(r() * 7), Math.floor(r() * 4), Math.floor(r() * 5),
      Math.floor(r() * 300), r() < 0.5 ? 'Strecke ' + t : '', '', r() < 0.3 ? String(t) : '', 'main', ids]);
  }
  return { n: nodes, w: ways, kx, ky };
}

/** Tiles of an answer: each way with its nodes, in overlapping groups, as boxes give them. */
function tiles(r, net) {
  const byId = new Map(net.n.map((e) => [e[0], e]));
  const out = [];
  for (const w of net.w) {
    const n = [...new Set(w[10])].map((id) => byId.get(id)).filter(Boolean);
    out.push({ w: [w], n });
    if (r() < 0.3) out.push({ w: [w], n }); // the same tile again
  }
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(r() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

/** Observations along the first track, beside it, standing and jumping away. */
function observations(r, net, lat0, lon0) {
  const byId = new Map(net.n.map((e) => [e[0], e]));
  const path = net.w[0][10].map((id) => byId.get(id)).map((e) => [e[1] / 1e7, e[2] / 1e7]);
  const obs = [];
  const off = [(r() - 0.5) * 400 / net.ky, (r() - 0.5) * 400 / net.kx];
  let t = Date.UTC(2026, 0, 1);
  for (let i = 0; i < path.length - 1 && obs.length < 250; i++) {
    const [a, b] = [path[i], path[i + 1]];
    for (let f = 0; f < 1; f += 0.1 + r() * 0.4) {
      let lat = a[0] + (b[0] - a[0]) * f + off[0] + (r() - 0.5) * 20 / net.ky;
      let lon = a[1] + (b[1] - a[1]) * f + off[1] + (r() - 0.5) * 20 / net.kx;
      if (r() < 0.02) lat += (r() - 0.5) * 0.2, lon += (r() - 0.5) * 0.2; // a jump of kilometres
      if (r() < 0.01) lat = lat0, lon = lon0;
      const heading = r() < 0.2 ? null : r() < 0.5 ? r() * 360 : (r() - 0.5) * 20;
      const kmh = r() < 0.2 ? null : r() < 0.1 ? -5 : r() < 0.05 ? 1e6 : r() * 160;
      t += r() < 0.05 ? -5000 : r() < 0.1 ? 0 : 200 + r() * 2000;
      const ob = { lat, lon, heading, kmh, tunnel: r() < 0.1 ? true : null, stopped: kmh !== null && kmh < 1 };
      if (r() > 0.05) ob.t = t;
      const copies = r() < 0.05 ? 5 : 1; // standing: the same position again
      for (let k = 0; k < copies; k++) obs.push({ ...ob });
    }
  }
  return obs;
}

/** Distance in metres from plane point (x, y) to the way's nearest segment in graph g. */
function distToWay(g, way, x, y) {
  let best = Infinity;
  for (const s of g.segs) {
    if (s.way !== way) continue;
    const t = Math.max(0, Math.min(s.len, (x - s.a.x) * s.ux + (y - s.a.y) * s.uy));
    best = Math.min(best, Math.hypot(s.a.x + s.ux * t - x, s.a.y + s.uy * t - y));
  }
  return best;
}

function checkState(m, g, label) {
  const st = m.status();
  assert.ok(['warmup', 'tracking', 'nomatch'].includes(st.phase), `${label}: phase ${st.phase}`);
  assert.ok(Number.isInteger(st.pending) && st.pending >= 0, `${label}: pending ${st.pending}`);
  assert.ok(st.warmup >= 0 && st.warmup <= 1, `${label}: warmup ${st.warmup}`);
  if (st.offset) assert.ok(Number.isFinite(st.offset.e) && Number.isFinite(st.offset.n), `${label}: offset`);
  if (g.origin) assert.ok(Number.isFinite(g.origin.lat) && Number.isFinite(g.origin.lon), `${label}: origin`);
}

/** One seeded run; returns the outputs of the observations. */
function run(seed) {
  const r = rng(seed);
  const lat0 = (r() - 0.5) * 150, lon0 = (r() - 0.5) * 358;
  const net = network(r, lat0, lon0);
  const pieces = tiles(r, net);
  const obs = observations(r, net, lat0, lon0);
  const g = new RailGraph();
  const m = new Matcher(g, {});
  m.reset();
  if (r() < 0.3) m.setHint({ e: (r() - 0.5) * 400, n: (r() - 0.5) * 400, known: r() < 0.5 });
  const label = (i) => `Startwert ${seed}, Schritt ${i}`;
  for (let i = 0; i < obs.length; i++) {
    // Rail data arrives now and then, late, and mixed with malformed answers.
    if (pieces.length && (i === 0 || r() < 0.1)) {
      const ans = r() < 0.3 ? badAnswer(r, pieces[pieces.length - 1]) : pieces.pop();
      assert.ok(Array.isArray(g.addData(ans)), label(i));
      for (const nd of g.nodes.values()) assert.ok(Number.isFinite(nd.x) && Number.isFinite(nd.y), label(i));
    }
    m.push(obs[i]);
    m.process();
    checkState(m, g, label(i));
  }
  while (pieces.length) g.addData(pieces.pop());
  m.process();
  m.flush();
  checkState(m, g, label('Ende'));
  const outputs = [];
  for (const [i, ob] of obs.entries()) {
    if (!ob.m) continue;
    assert.ok(Number.isFinite(ob.m[0]) && Number.isFinite(ob.m[1]), label(i));
    assert.ok(ob.o && Number.isFinite(ob.o[0]) && Number.isFinite(ob.o[1]), label(i));
    const p = g.toXY(ob.m[0], ob.m[1]);
    if (ob.w) {
      const d = distToWay(g, ob.w, p.x, p.y);
      assert.ok(d < 0.5, `${label(i)}: output ${d} m off its way`);
    } else {
      // Off the tracks: the raw position moved by the offset.
      const raw = g.toXY(ob.lat, ob.lon);
      assert.ok(Math.hypot(raw.x - ob.o[0] - p.x, raw.y - ob.o[1] - p.y) < 0.5, `${label(i)}: output off its offset`);
    }
    outputs.push([i, ob.m[0], ob.m[1], ob.w ? ob.w.wid : null, !!ob.c]);
  }
  return outputs;
}

test('addData and push/process hold their invariants over arbitrary answers and observations', () => {
  let matched = 0;
  for (let seed = 1; seed <= 60; seed++) matched += run(seed).length;
  // The runs are no idle loop: most drives are matched for a good part.
  assert.ok(matched > 2000, `only ${matched} outputs`);
});

test('the same input gives the same outputs', () => {
  for (const seed of [3, 17, 42]) assert.deepEqual(run(seed), run(seed));
});

// A first node of an answer without a usable position must not become the
// graph's origin (it makes every position NaN, or kilometres into nowhere)
// nor stop the answer; the first node with a position does.
test('a first node without a usable position is passed over', () => {
  const good = [2, 525000000, 134000000];
  for (const first of [null, 'x', [1, 'a', null], [1, 1e308, 5], [1, 525000000], {}]) {
    const g = new RailGraph();
    assert.doesNotThrow(() => g.addData({ n: [first, good], w: [] }), JSON.stringify(first));
    assert.deepEqual([g.origin.lat, g.origin.lon], [52.5, 13.4], JSON.stringify(first));
    const nd = g.nodes.get(2);
    assert.deepEqual([nd.x, nd.y], [0, 0], JSON.stringify(first));
  }
});
