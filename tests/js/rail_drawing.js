'use strict';
// Small track drawings for the matcher tests: nodes and ways drawn in metres
// east and north of a fixed point, turned into "/rail" answers as the relay
// writes them (coordinates in 1e-7 degree), and drives over them.

const OrvekMatcher = require('../../web/matcher.js');

const LAT0 = 52.5;
const LON0 = 13.4;
const KY = 111320;
const KX = 111320 * Math.cos(LAT0 * Math.PI / 180);

function latLonOf(x, y) {
  return [LAT0 + y / KY, LON0 + x / KX];
}

/**
 * A "/rail" answer from a drawing.
 * @param {Array<[number, number, number]>} nodes rows [node id, x m east, y m north]
 * @param {Array<[number, number[], Object?]>} ways rows [way id, node ids, {kind, life, flags, service, name, …}]
 */
function railAnswer(nodes, ways) {
  const n = nodes.map(([id, x, y]) => {
    const [lat, lon] = latLonOf(x, y);
    return [id, Math.round(lat * 1e7), Math.round(lon * 1e7)];
  });
  const w = ways.map(([wid, ids, o = {}]) => [
    wid, o.kind || 0, o.life || 0, o.flags || 0, o.service || 0, o.vmax || 0,
    o.name || '', o.ref || '', o.trackRef || '', o.usage || '', ids,
  ]);
  return { w, n };
}

/** A rail graph whose plane origin is the drawing's (0, 0), holding the drawing. */
function graphOf(nodes, ways) {
  const g = new OrvekMatcher.RailGraph();
  g.setOrigin(LAT0, LON0);
  g.addData(railAnswer(nodes, ways));
  return g;
}

/** Nodes every `step` metres along a polyline, numbered from `first`; returns rows and ids. */
function polylineNodes(points, step, first) {
  const rows = [];
  let id = first;
  for (let i = 0; i < points.length - 1; i++) {
    const [x0, y0] = points[i], [x1, y1] = points[i + 1];
    const len = Math.hypot(x1 - x0, y1 - y0), n = Math.max(1, Math.round(len / step));
    for (let k = 0; k < n; k++) rows.push([id++, x0 + (x1 - x0) * k / n, y0 + (y1 - y0) * k / n]);
  }
  const [xl, yl] = points[points.length - 1];
  rows.push([id++, xl, yl]);
  return { rows, ids: rows.map((r) => r[0]) };
}

/** Deterministic random numbers (mulberry32) with a normal deviate. */
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.normal = () => {
    const u = Math.max(next(), 1e-12), v = next();
    return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v);
  };
  return next;
}

/**
 * Observations every `step` metres along a path drawn in metres, shifted by
 * an offset (raw = true + offset) plus noise, with the heading of the path
 * in radians. Each carries its truth {x, y, s} (s: metres along the path).
 * @param {Array<[number, number]>} path
 * @param {{step?:number, offset?:number[]|function(number):number[], noise?:number, seed?:number,
 *          kmh?:?number, tunnel?:?boolean, from?:number, to?:number}} [o]
 */
function drive(path, o = {}) {
  const step = o.step || 5, noise = o.noise || 0, r = rng(o.seed || 1);
  const offsetAt = typeof o.offset === 'function' ? o.offset : () => o.offset || [0, 0];
  const legs = [];
  let total = 0;
  for (let i = 0; i < path.length - 1; i++) {
    const [x0, y0] = path[i], [x1, y1] = path[i + 1];
    const len = Math.hypot(x1 - x0, y1 - y0);
    legs.push({ x0, y0, ux: (x1 - x0) / len, uy: (y1 - y0) / len, s0: total, len });
    total += len;
  }
  const out = [];
  const from = o.from || 0, to = o.to === undefined ? total : Math.min(o.to, total);
  for (let s = from; s <= to + 1e-9; s += step) {
    const leg = legs.find((l) => s <= l.s0 + l.len + 1e-9) || legs[legs.length - 1];
    const x = leg.x0 + leg.ux * (s - leg.s0), y = leg.y0 + leg.uy * (s - leg.s0);
    const [oe, on] = offsetAt(s);
    const rx = x + oe + noise * r.normal(), ry = y + on + noise * r.normal();
    const [lat, lon] = latLonOf(rx, ry);
    out.push({
      lat, lon, heading: Math.atan2(leg.ux, leg.uy), kmh: o.kmh === undefined ? 60 : o.kmh,
      tunnel: o.tunnel === undefined ? null : o.tunnel, stopped: false, truth: { x, y, s },
    });
  }
  return out;
}

/** Plane position (metres of the drawing) of a matched output [lat, lon]. */
function xyOf(m) {
  return [(m[1] - LON0) * KX, (m[0] - LAT0) * KY];
}

/**
 * A matcher that is already tracking with the given offset [east, north] and
 * covariance, as after a warm-up fit (along: direction of a straight warm-up).
 */
function trackingMatcher(g, off, { P = [100, 0, 100], along = null, ...opts } = {}) {
  const m = new OrvekMatcher.Matcher(g, opts);
  m.phase = 'tracking';
  m.offset = { x: off[0], y: off[1], conf: 'sicher', rms: 1, P, pxx: P[0], pyy: P[2] };
  m.along = along;
  return m;
}

/** Pushes and processes observations one at a time, as the page does. */
function feed(m, obs) {
  for (const o of obs) {
    m.push(o);
    m.process();
  }
}

/** An observation at plane position (x, y) of the drawing. */
function obsAt(x, y, extra = {}) {
  const [lat, lon] = latLonOf(x, y);
  return { lat, lon, heading: Math.PI / 2, kmh: 60, tunnel: null, stopped: false, ...extra };
}

/**
 * A drive from off the map: `lead` metres east where no track is, 800 m
 * north, then onto a line with two bends, shown 300 m east and 250 m
 * north; the graph holds only the line, and with `decoy` also a straight
 * track 300 m south of the lead's east leg and as long (a fit of the lead
 * alone finds it as well, under an offset 300 m off). drive(seed) gives
 * its observations (noise 2 m).
 */
function offMapLine({ lead = 2500, decoy = false } = {}) {
  const path = [[-lead, -800], [0, -800], [0, 0], [1200, 0], [1800, 400], [3300, 400]];
  const l = polylineNodes(path.slice(2), 50, 1);
  const rows = [...l.rows], ways = [[1, l.ids]];
  if (decoy) {
    const d = polylineNodes([[-lead - 200, -1100], [-100, -1100]], 50, 5000);
    rows.push(...d.rows);
    ways.push([2, d.ids]);
  }
  const off = [300, 250];
  return {
    lead, off, g: graphOf(rows, ways),
    // metres driven where the line begins
    mapFrom: lead + 800,
    drive: (seed) => drive(path, { step: 6, offset: off, noise: 2, seed }),
  };
}

// Two straight tracks 4.5 m apart from 500 m west to 4500 m east: A (way
// 10) on y = 0, B (way 11) on y = 4.5; each crossover [x, from] a service
// track (way 20, 21, …) from track `from` ('A' or 'B') at x to the other
// at x + 50, about 5° off the line.
function twinTracks(crossovers) {
  const A = polylineNodes([[-500, 0], [4500, 0]], 50, 1), B = polylineNodes([[-500, 4.5], [4500, 4.5]], 50, 1000);
  const idAt = (t, x) => t.rows.find((r) => Math.abs(r[1] - x) < 1e-6)[0];
  return graphOf([...A.rows, ...B.rows], [
    [10, A.ids], [11, B.ids],
    ...crossovers.map(([x, from], k) => {
      const [a, b] = from === 'A' ? [A, B] : [B, A];
      return [20 + k, [idAt(a, x), idAt(b, x + 50)], { service: 4 }];
    }),
  ]);
}

module.exports = {
  offMapLine, twinTracks, trackingMatcher, feed, obsAt, OrvekMatcher, LAT0, LON0, latLonOf, railAnswer, graphOf, polylineNodes, rng, drive, xyOf };
