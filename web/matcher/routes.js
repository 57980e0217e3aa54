// Driving on the rail graph: the distance along the tracks between two
// positions, what is reachable from a position, and moving a position on.

'use strict';

const { CFG } = require('./settings.js');
const { grown, hypot2 } = require('./helpers.js');

const ROUTE_BACK_M = 15; //        m, apparent backward movement on one segment taken as noise
const PROPAGATE_MAX = 200; //      segments driven on at most

function dirKey(seg, dir) {
  return seg.id * 2 + (dir > 0 ? 1 : 0);
}

/**
 * Result of reachable: directed-segment key → driven distance to the
 * segment's entry end. Reused across calls through stamps.
 */
class Reach {
  constructor() {
    this._st = new Uint32Array(256);
    this._d = new Float64Array(256);
    this._stamp = 0;
    this._keys = new Int32Array(64);
    this.size = 0;
  }
  _begin() {
    if (++this._stamp >= 0xffffffff) {
      this._st.fill(0);
      this._stamp = 1;
    }
    this.size = 0;
  }
  has(k) {
    return k < this._st.length && this._st[k] === this._stamp;
  }
  get(k) {
    return k < this._st.length && this._st[k] === this._stamp ? this._d[k] : undefined;
  }
  _set(k, d) {
    if (k >= this._st.length) {
      this._st = grown(this._st, k + 1);
      this._d = grown(this._d, k + 1);
    }
    if (this._st[k] !== this._stamp) {
      this._st[k] = this._stamp;
      if (this.size >= this._keys.length) this._keys = grown(this._keys, this.size + 1);
      this._keys[this.size++] = k;
    }
    this._d[k] = d;
  }
  /** The keys reached, in the order they were first reached. */
  keys() {
    return Array.from(this._keys.subarray(0, this.size));
  }
}

// Min-heap of the Dijkstra search: distance, directed key, segment.
let heapD = new Float64Array(256), heapK = new Int32Array(256);
const heapS = [];
let heapN = 0;

function heapPush(d, k, s) {
  if (heapN >= heapD.length) {
    heapD = grown(heapD, heapN + 1);
    heapK = grown(heapK, heapN + 1);
  }
  let i = heapN++;
  while (i > 0) {
    const p = (i - 1) >> 1;
    if (heapD[p] <= d) break;
    heapD[i] = heapD[p];
    heapK[i] = heapK[p];
    heapS[i] = heapS[p];
    i = p;
  }
  heapD[i] = d;
  heapK[i] = k;
  heapS[i] = s;
}

/** Removes the smallest entry into popD, popK, popS. */
let popD = 0, popK = 0, popS = null;
function heapPop() {
  popD = heapD[0];
  popK = heapK[0];
  popS = heapS[0];
  const n = --heapN;
  if (n === 0) return;
  const d = heapD[n], k = heapK[n], s = heapS[n];
  let i = 0;
  for (;;) {
    let c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && heapD[c + 1] < heapD[c]) c++;
    if (heapD[c] >= d) break;
    heapD[i] = heapD[c];
    heapK[i] = heapK[c];
    heapS[i] = heapS[c];
    i = c;
  }
  heapD[i] = d;
  heapK[i] = k;
  heapS[i] = s;
}

function expand(seg, dir, dExit, maxD, res) {
  if (dExit > maxD) return;
  const node = dir > 0 ? seg.b : seg.a;
  const tx = dir * seg.ux, ty = dir * seg.uy;
  const segs = node.segs;
  for (let i = 0; i < segs.length; i++) {
    const s2 = segs[i];
    if (s2 === seg) continue;
    const d2 = s2.a === node ? 1 : -1;
    const c = (tx * s2.ux + ty * s2.uy) * d2;
    if (c < (s2.way === seg.way ? CFG.turnCosSameWay : CFG.turnCos)) continue;
    const k = s2.id * 2 + (d2 > 0 ? 1 : 0);
    if (res.has(k) && res._d[k] <= dExit) continue;
    res._set(k, dExit);
    heapPush(dExit, k, s2);
  }
}

/**
 * Shortest drivable distances from a track position to the entry ends of
 * the directed segments within maxD metres.
 * @param {TrackPos} start
 * @param {number} maxD
 * @param {Reach} [out] a result to reuse
 * @returns {Reach}
 */
function reachable(start, maxD, out) {
  const res = out || new Reach();
  res._begin();
  heapN = 0;
  const seg = start.seg, dir = start.dir;
  expand(seg, dir, dir > 0 ? seg.len - start.t : start.t, maxD, res);
  while (heapN > 0) {
    heapPop();
    if (res._d[popK] < popD) continue; // stale
    expand(popS, popK & 1 ? 1 : -1, popD + popS.len, maxD, res);
  }
  return res;
}

/** Distance driven from track position a to b (NaN when b cannot be reached). */
function routeDistRaw(aSeg, aDir, aT, bSeg, bDir, bT, reach) {
  if (aSeg === bSeg && aDir === bDir) {
    const d = aDir > 0 ? bT - aT : aT - bT;
    if (d >= -ROUTE_BACK_M) return d;
  }
  const k = bSeg.id * 2 + (bDir > 0 ? 1 : 0);
  if (!reach.has(k)) return NaN;
  return reach._d[k] + (bDir > 0 ? bT : bSeg.len - bT);
}

/** Distance driven from a to b, or undefined when b is not reachable; reach is reachable() from a. */
function routeDist(a, b, reach) {
  const d = routeDistRaw(a.seg, a.dir, a.t, b.seg, b.dir, b.t, reach);
  return Number.isNaN(d) ? undefined : d;
}

/** Whether a position vt metres beyond an end of seg (vt > 0 beyond b, < 0 before a) lies beyond a dead end. */
function beyondDeadEnd(seg, vt) {
  if (Math.abs(vt) <= CFG.endSlack) return false;
  return (vt > 0 ? seg.b : seg.a).segs.length <= 1;
}

/**
 * Drives dist metres on from a track position, straight on at every node.
 * @returns {{seg:Segment, dir:number, t:number, over:number}} over: metres left at a dead end
 */
function propagate(pos, dist) {
  let seg = pos.seg, dir = pos.dir, t = pos.t, rem = dist;
  for (let n = 0; n < PROPAGATE_MAX; n++) {
    const left = dir > 0 ? seg.len - t : t;
    if (rem <= left) return { seg, dir, t: t + dir * rem, over: 0 };
    rem -= left;
    const node = dir > 0 ? seg.b : seg.a;
    const tx = dir * seg.ux, ty = dir * seg.uy;
    let next = null, nextDir = 0, nextCos = -Infinity;
    for (let i = 0; i < node.segs.length; i++) {
      const s2 = node.segs[i];
      if (s2 === seg) continue;
      const d2 = s2.a === node ? 1 : -1;
      const c = (tx * s2.ux + ty * s2.uy) * d2;
      if (c > nextCos) {
        nextCos = c;
        next = s2;
        nextDir = d2;
      }
    }
    if (!next || nextCos < CFG.turnCos) {
      return { seg, dir, t: dir > 0 ? seg.len : 0, over: node.segs.length <= 1 ? rem : 0 };
    }
    seg = next;
    dir = nextDir;
    t = dir > 0 ? 0 : seg.len;
  }
  return { seg, dir, t, over: 0 };
}

/**
 * The track position `shift` metres on from t on seg in direction dir
 * (back against it when negative), across nodes: at a node onto the
 * segment of `toward` (a position {seg, px, py} the move heads for, or
 * null) where that one joins there, else onto the drivable segment whose
 * line passes nearest to toward's position, or without it the straightest.
 * Stops at a node it cannot pass.
 * @returns {{seg:Segment, t:number}}
 */
function moveAlong(seg, t, dir, shift, toward) {
  let d = shift >= 0 ? dir : -dir, rem = Math.abs(shift);
  for (let n = 0; n < PROPAGATE_MAX; n++) {
    const left = d > 0 ? seg.len - t : t;
    if (rem <= left) return { seg, t: t + d * rem };
    rem -= left;
    const node = d > 0 ? seg.b : seg.a;
    const tx = d * seg.ux, ty = d * seg.uy;
    let next = null, nextDir = 0, best = Infinity;
    for (let i = 0; i < node.segs.length; i++) {
      const s2 = node.segs[i];
      if (s2 === seg) continue;
      const d2 = s2.a === node ? 1 : -1;
      const c = (tx * s2.ux + ty * s2.uy) * d2;
      if (c < (s2.way === seg.way ? CFG.turnCosSameWay : CFG.turnCos)) continue;
      let rank = -c;
      if (toward && toward.seg !== seg) rank = s2 === toward.seg ? -Infinity : lineDist(s2, toward.px, toward.py);
      if (rank < best) {
        best = rank;
        next = s2;
        nextDir = d2;
      }
    }
    if (!next) return { seg, t: d > 0 ? seg.len : 0 };
    seg = next;
    d = nextDir;
    t = d > 0 ? 0 : seg.len;
  }
  return { seg, t };
}

/** Distance from plane point (x, y) to segment seg. */
function lineDist(seg, x, y) {
  const dx = x - seg.a.x, dy = y - seg.a.y;
  let t = dx * seg.ux + dy * seg.uy;
  if (t < 0) t = 0;
  else if (t > seg.len) t = seg.len;
  return hypot2(dx - t * seg.ux, dy - t * seg.uy);
}

module.exports = { Reach, reachable, routeDistRaw, beyondDeadEnd, propagate, routeDist, moveAlong };
