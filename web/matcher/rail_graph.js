// The rail graph: the tracks of "/rail" answers as nodes and straight
// segments in a local plane, with a grid index for what lies near a point.

'use strict';

const { CELL_KEY_Y, DEG, CFG } = require('./settings.js');
const { tableValue, grown } = require('./helpers.js');

const R_EARTH = 111320; //         m per degree of latitude
const GRID_FULL_MAX = 16; //       cells; a segment whose box covers more is entered only along its line …
const GRID_SAMPLE_M = 25; //       m, … sampled at least every half cell
const MIN_SEG_M = 0.01; //         m, closer nodes make no segment and are joined into one

/**
 * @typedef {{gid:number, lat:number, lon:number, x:number, y:number, segs:Segment[], rep:?Node}} Node
 * @typedef {{wid:number, kind:number, life:number, flags:number, service:number, vmax:number,
 *   name:string, ref:string, trackRef:string, usage:string, ll:number[][]}} Way
 * @typedef {{id:number, way:Way, a:Node, b:Node, len:number, ux:number, uy:number}} Segment
 * @typedef {{seg:Segment, dir:number, t:number}} TrackPos
 * @typedef {{x:number, y:number}} Pt
 */


// ---- Rail graph --------------------------------------------------------

/** Follows joined nodes to the one that carries their segments. */
function repOf(node) {
  while (node.rep) node = node.rep;
  return node;
}

/** Joins node drop into node keep (they lie less than 1 cm apart). */
function joinNodes(keep, drop) {
  for (const s of drop.segs) if (s.a === keep || s.b === keep) return;
  for (const s of drop.segs) {
    if (s.a === drop) s.a = keep;
    if (s.b === drop) s.b = keep;
    keep.segs.push(s);
  }
  drop.segs = [];
  drop.rep = keep;
}

class RailGraph {
  constructor() {
    /** @type {Map<number, Node>} */
    this.nodes = new Map();
    /** @type {Map<string, Way>} pieces of a way by way id, first and last node */
    this.ways = new Map();
    /** @type {Segment[]} */
    this.segs = [];
    /** @type {Map<number, number[]>} cell key → segment ids */
    this.grid = new Map();
    this.origin = null;
    this._stamp = 0;
    // Segment geometry in flat arrays for the distance queries, and the query stamps.
    this._st = new Uint32Array(1024);
    this._ax = new Float64Array(1024);
    this._ay = new Float64Array(1024);
    this._ux = new Float64Array(1024);
    this._uy = new Float64Array(1024);
    this._len = new Float64Array(1024);
    this._lifeM = new Float64Array(1024);
    // The cells a segment is listed in: its box of cells [x0, y0, x1, y1],
    // or for a long segment entered along its line the cells in _lineCells.
    this._cells = new Int32Array(4096);
    this._lineCells = new Map();
  }

  setOrigin(lat, lon) {
    if (this.origin) return;
    this.origin = { lat, lon, kx: R_EARTH * Math.cos(lat * DEG), ky: R_EARTH };
  }

  toXY(lat, lon) {
    const o = this.origin;
    return { x: (lon - o.lon) * o.kx, y: (lat - o.lat) * o.ky };
  }

  toLatLon(x, y) {
    const o = this.origin;
    return { lat: o.lat + y / o.ky, lon: o.lon + x / o.kx };
  }

  /**
   * Adds one "/rail" answer; returns the ways (pieces) that were new.
   * @param {{n?:Array, w?:Array}} ans
   * @returns {Way[]}
   */
  addData(ans) {
    const added = [];
    if (!ans || !Array.isArray(ans.n)) return added;
    for (const e of ans.n) {
      if (!Array.isArray(e) || e.length < 3 || this.nodes.has(e[0])) continue;
      const lat = e[1] / 1e7, lon = e[2] / 1e7;
      // Only positions on the globe: the first of them is the plane's origin.
      if (!(Math.abs(lat) <= 90 && Math.abs(lon) <= 180)) continue;
      if (!this.origin) this.setOrigin(lat, lon);
      const p = this.toXY(lat, lon);
      this.nodes.set(e[0], { gid: e[0], lat, lon, x: p.x, y: p.y, segs: [], rep: null });
    }
    const ws = Array.isArray(ans.w) ? ans.w : [];
    for (const e of ws) {
      if (!Array.isArray(e) || e.length < 11 || !Array.isArray(e[10]) || !e[10].length) continue;
      const ids = e[10];
      // Pieces of one way split at missing nodes share the way id; first and
      // last node tell them apart and stay the same in every answer.
      const key = e[0] + ':' + ids[0] + ':' + ids[ids.length - 1];
      if (this.ways.has(key)) continue;
      const way = {
        wid: e[0], kind: e[1], life: e[2], flags: e[3], service: e[4], vmax: e[5],
        name: e[6], ref: e[7], trackRef: e[8], usage: e[9], ll: [],
      };
      this.ways.set(key, way);
      let prev = null;
      for (const id of ids) {
        const nd = this.nodes.get(id);
        if (!nd) {
          prev = null;
          continue;
        }
        way.ll.push([nd.lat, nd.lon]);
        const cur = repOf(nd);
        if (prev === null) {
          prev = cur;
        } else if (cur !== prev) {
          if (Math.hypot(cur.x - prev.x, cur.y - prev.y) < MIN_SEG_M) {
            joinNodes(prev, cur); // the chain goes on from the earlier node
          } else {
            this._addSeg(way, prev, cur);
            prev = cur;
          }
        }
      }
      added.push(way);
    }
    return added;
  }

  _addSeg(way, a, b) {
    const dx = b.x - a.x, dy = b.y - a.y, len = Math.hypot(dx, dy);
    const id = this.segs.length;
    const seg = { id, way, a, b, len, ux: dx / len, uy: dy / len };
    this.segs.push(seg);
    a.segs.push(seg);
    b.segs.push(seg);
    if (id >= this._ax.length) {
      const n = id + 1;
      this._st = grown(this._st, n);
      this._ax = grown(this._ax, n);
      this._ay = grown(this._ay, n);
      this._ux = grown(this._ux, n);
      this._uy = grown(this._uy, n);
      this._len = grown(this._len, n);
      this._lifeM = grown(this._lifeM, n);
      this._cells = grown(this._cells, 4 * n);
    }
    this._ax[id] = a.x;
    this._ay[id] = a.y;
    this._ux[id] = seg.ux;
    this._uy[id] = seg.uy;
    this._len[id] = len;
    this._lifeM[id] = tableValue(CFG.lifeMeters, way.life);
    this._enterGrid(seg);
  }

  _addToCell(cx, cy, id) {
    const key = cx * CELL_KEY_Y + cy;
    const list = this.grid.get(key);
    if (!list) this.grid.set(key, [id]);
    else if (list[list.length - 1] !== id) list.push(id);
  }

  _enterGrid(seg) {
    const c = CFG.cell, a = seg.a, b = seg.b;
    const cx0 = Math.floor(Math.min(a.x, b.x) / c), cx1 = Math.floor(Math.max(a.x, b.x) / c);
    const cy0 = Math.floor(Math.min(a.y, b.y) / c), cy1 = Math.floor(Math.max(a.y, b.y) / c);
    const r = 4 * seg.id;
    if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) <= GRID_FULL_MAX) {
      for (let cx = cx0; cx <= cx1; cx++) for (let cy = cy0; cy <= cy1; cy++) this._addToCell(cx, cy, seg.id);
      this._cells[r] = cx0;
      this._cells[r + 1] = cy0;
      this._cells[r + 2] = cx1;
      this._cells[r + 3] = cy1;
      return;
    }
    this._cells[r] = 1;
    this._cells[r + 2] = 0; // an empty box: look in _lineCells
    const n = Math.ceil(seg.len / GRID_SAMPLE_M), line = [];
    for (let i = 0; i <= n; i++) {
      const x = a.x + (b.x - a.x) * i / n, y = a.y + (b.y - a.y) * i / n;
      const cx = Math.floor(x / c), cy = Math.floor(y / c);
      this._addToCell(cx, cy, seg.id);
      line.push(cx, cy);
    }
    this._lineCells.set(seg.id, line);
  }

  /** Whether segment id is listed in a cell of the range [cx0, cx1] × [cy0, cy1]. */
  _listedIn(id, cx0, cy0, cx1, cy1) {
    const r = 4 * id, cells = this._cells;
    if (cells[r] <= cells[r + 2]) return cells[r] <= cx1 && cells[r + 2] >= cx0 && cells[r + 1] <= cy1 && cells[r + 3] >= cy0;
    const line = this._lineCells.get(id);
    for (let i = 0; i < line.length; i += 2) {
      if (line[i] >= cx0 && line[i] <= cx1 && line[i + 1] >= cy0 && line[i + 1] <= cy1) return true;
    }
    return false;
  }

  _nextStamp() {
    if (++this._stamp >= 0xffffffff) {
      this._st.fill(0);
      this._stamp = 1;
    }
    return this._stamp;
  }

  /** Calls visit(segment) once for every segment stored in a cell the square of half-width r touches. */
  near(x, y, r, visit) {
    const st = this._nextStamp(), c = CFG.cell;
    const cx1 = Math.floor((x + r) / c), cy0 = Math.floor((y - r) / c), cy1 = Math.floor((y + r) / c);
    for (let cx = Math.floor((x - r) / c); cx <= cx1; cx++) {
      for (let cy = cy0; cy <= cy1; cy++) {
        const list = this.grid.get(cx * CELL_KEY_Y + cy);
        if (!list) continue;
        for (let i = 0; i < list.length; i++) {
          const id = list[i];
          if (this._st[id] === st) continue;
          this._st[id] = st;
          visit(this.segs[id]);
        }
      }
    }
  }

  /** As near, but writes the segment ids into out and returns their count. */
  _nearIds(x, y, r, out) {
    const st = this._nextStamp(), c = CFG.cell;
    let n = 0;
    const cx1 = Math.floor((x + r) / c), cy0 = Math.floor((y - r) / c), cy1 = Math.floor((y + r) / c);
    for (let cx = Math.floor((x - r) / c); cx <= cx1; cx++) {
      for (let cy = cy0; cy <= cy1; cy++) {
        const list = this.grid.get(cx * CELL_KEY_Y + cy);
        if (!list) continue;
        for (let i = 0; i < list.length; i++) {
          const id = list[i];
          if (this._st[id] === st) continue;
          this._st[id] = st;
          out[n++] = id;
        }
      }
    }
    return n;
  }

  /** Distance from (x, y) to segment id. */
  _segDistId(id, x, y) {
    const dx = x - this._ax[id], dy = y - this._ay[id], ux = this._ux[id], uy = this._uy[id];
    let t = dx * ux + dy * uy;
    if (t < 0) t = 0;
    else if (t > this._len[id]) t = this._len[id];
    return Math.hypot(dx - t * ux, dy - t * uy);
  }

  /** Smallest distance from (x, y) to a segment plus its life's extra metres; never more than cap. */
  nearestDist(x, y, cap) {
    const c = CFG.cell;
    let best = cap;
    const cx1 = Math.floor((x + cap) / c), cy0 = Math.floor((y - cap) / c), cy1 = Math.floor((y + cap) / c);
    for (let cx = Math.floor((x - cap) / c); cx <= cx1; cx++) {
      for (let cy = cy0; cy <= cy1; cy++) {
        const list = this.grid.get(cx * CELL_KEY_Y + cy);
        if (list) best = this._nearestInList(list, list.length, x, y, best);
      }
    }
    return best;
  }

  /**
   * nearestDist over the first n segments of one cell's list: the smallest
   * of best and their distances from (x, y) plus their lives' extra metres.
   */
  _nearestInList(list, n, x, y, best) {
    const ax = this._ax, ay = this._ay, uxs = this._ux, uys = this._uy, lens = this._len, lifeM = this._lifeM;
    let best2 = best * best;
    for (let i = 0; i < n; i++) {
      const id = list[i];
      const dx = x - ax[id], dy = y - ay[id], ux = uxs[id], uy = uys[id];
      let t = dx * ux + dy * uy;
      if (t < 0) t = 0;
      else if (t > lens[id]) t = lens[id];
      const ex = dx - t * ux, ey = dy - t * uy, d2 = ex * ex + ey * ey;
      const lm = lifeM[id];
      if (lm === 0) {
        if (d2 < best2) {
          best2 = d2;
          best = Math.sqrt(d2);
        }
      } else {
        const d = Math.sqrt(d2) + lm;
        if (d < best) {
          best = d;
          best2 = d * d;
        }
      }
    }
    return best;
  }

  /** Foot of the perpendicular from (x, y) onto the segment, clamped to it. */
  static project(seg, x, y) {
    let t = (x - seg.a.x) * seg.ux + (y - seg.a.y) * seg.uy;
    if (t < 0) t = 0;
    else if (t > seg.len) t = seg.len;
    const px = seg.a.x + t * seg.ux, py = seg.a.y + t * seg.uy;
    return { t, px, py, d: Math.hypot(x - px, y - py) };
  }
}

module.exports = { RailGraph };
