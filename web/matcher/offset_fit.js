// The offset fit: where the warm-up's raw positions lie on the tracks.
//
// A fit scores grids of offsets; its full search alone scores 10,201
// offsets for up to 45 points. So that the page never waits for it, a fit
// is a generator (fitSteps) that yields after every row's worth of
// offsets of a grid; the matcher runs it piece by piece between its time
// checks, and fitOffset runs it to the end at once. A fit sees only the
// segments the graph held when it began (ids below lim), so rail data that
// arrives while it is spread over several calls leaves its result as it
// would have been.

'use strict';

const { CELL_KEY_Y, DEG, CFG } = require('./settings.js');
const { angleDiffAxis, bearingOf, xOf, yOf, hintVar, hintLogPrior, headingRad, hypot2 } = require('./helpers.js');

const FIT_SAMPLE = 45; //          points used by one fit at most
const FIT_PRIOR = 0.004; //        score per metre of offset, pulls towards small offsets
const COARSE_STEP = 20, COARSE_CAP = 30, COARSE_KEEP = 32, COARSE_SEP = 40; // m, m, cells, m
const MIDDLE_RADIUS = 24, MIDDLE_STEP = 3, MIDDLE_KEEP = 3, SEED_KEEP = 5, SEED_SEP = 8;
// Candidates of a fit: refined basins that score within factor × best +
// add (mean squared metres), at least CAND_MIN_SEP apart, so that tracks
// 4.5 m apart give two; at most CAND_KEEP of them.
const CAND_KEEP = 8, CAND_SEP = 4, CAND_MIN_SEP = 2;
// Basins ranked by densityScore that become candidates too, the radius in
// which tracks count as near, and the middle minima scored between yields.
const DENSE_KEEP = 4, DENSE_R = 6, DENSE_YIELD = 16;
const REST_KEEP = 24; //           middle minima looked at for the basins a fit's list leaves out
const HINT_RADIUS = 16, HINT_STEP = 2, HINT_KEEP = 4, HINT_SEP = 4; // m, m, cells, m
const KNOWN_HINT_RADIUS = 4; //    m, the same around a known hint (four times its spread)
const HINT_REJECT = 1.5; //        × fitMaxRms: the hint does not fit above this rms
const REFINE1_RADIUS = 10, REFINE1_STEP = 1, REFINE2_RADIUS = 1.5, REFINE2_STEP = 0.25; // m
const RIVAL_SEP = 3, RIVAL_FACTOR = 1.5, RIVAL_ADD = 4; // m; a rival scores below factor × best + add
const STRAIGHT_TURN = 15 * DEG; // turn between first and last quarter below which a line is straight
const STRAIGHT_MIN_AXIS = 1; //    m, spread along the axis below which the points have no axis
const STRAIGHT_SPREAD_MIN = 5; //  m, rms across the axis a straight line may have …
const STRAIGHT_SPREAD_SHARE = 0.05; // … or this share of its rms along the axis, whichever is larger
const STRAIGHT_CHORD_MIN = 1; //   m, quarter chords shorter than this give no bearing
// A basin holds only where the train's heading runs along the tracks its
// points lie near: a curving line over a wide yard finds a track near
// every point at many shifts, but not one that runs its way. A point
// agrees when a track within HEAD_NEAR_M lies within HEAD_AGREE of its
// heading; a basin where less than HEAD_SHARE of the points with a heading
// agree is dropped (checked only with HEAD_MIN_POINTS such points).
const HEAD_NEAR_M = 10, HEAD_AGREE = 25 * DEG, HEAD_SHARE = 0.7, HEAD_MIN_POINTS = 10;
const HEAD_MIN_KMH = 2; //         km/h, heading used above this speed
const HEAD_CHORD_MIN = 5, HEAD_TRUST = 45 * DEG; // m, rad: the raw line's own direction a heading must match …
const HEAD_TRUST_SHARE = 0.8; //   … and the share of the headings that must, or none counts
const LINE_CHORD_M = 50; //        m, chords of the line shorter than this give no direction (noise turns them)
const RIDGE_ACROSS = 3; //         m across a straight line within which a basin lies on another's ridge

/**
 * The grid cells of a rectangle of cells as a dense table, so that the
 * offset scans, which query the same area hundreds of thousands of times,
 * look cells up by index instead of by key. A cell lists its segments in
 * the order they were added, so those below lim are the first counts[i].
 */
function denseCells(g, cx0, cy0, cx1, cy1, lim) {
  const w = cx1 - cx0 + 1, h = cy1 - cy0 + 1;
  const lists = new Array(w * h).fill(null), counts = new Int32Array(w * h);
  // occ: summed-area table of the cells holding segments, (w + 1) × (h + 1).
  const occ = new Int32Array((w + 1) * (h + 1));
  for (let i = 0; i < w; i++) {
    let col = 0;
    for (let j = 0; j < h; j++) {
      const list = g.grid.get((cx0 + i) * CELL_KEY_Y + cy0 + j);
      let n = list ? list.length : 0;
      while (n > 0 && list[n - 1] >= lim) n--;
      if (n > 0) {
        lists[i * h + j] = list;
        counts[i * h + j] = n;
        col++;
      }
      occ[(i + 1) * (h + 1) + j + 1] = occ[i * (h + 1) + j + 1] + col;
    }
  }
  return { cx0, cy0, cx1, cy1, h, lists, counts, occ };
}

/** nearestDist of the graph through a dense cell table that covers the query. */
function nearestDistDense(g, dc, x, y, cap) {
  const c = CFG.cell, lists = dc.lists, counts = dc.counts, h = dc.h;
  let best = cap;
  const cx0 = Math.floor((x - cap) / c) - dc.cx0, cx1 = Math.floor((x + cap) / c) - dc.cx0;
  const cy0 = Math.floor((y - cap) / c) - dc.cy0, cy1 = Math.floor((y + cap) / c) - dc.cy0;
  const occ = dc.occ, h1 = h + 1;
  if (occ[(cx1 + 1) * h1 + cy1 + 1] - occ[cx0 * h1 + cy1 + 1] - occ[(cx1 + 1) * h1 + cy0] + occ[cx0 * h1 + cy0] === 0) return cap;
  for (let cx = cx0; cx <= cx1; cx++) {
    for (let cy = cy0; cy <= cy1; cy++) {
      const list = lists[cx * h + cy];
      if (list !== null) best = g._nearestInList(list, counts[cx * h + cy], x, y, best);
    }
  }
  return best;
}

const NEAR_SCAN_MAX = 30; // m, scans up to this half-width (hint, middle, refinement) go through per-point lists

/**
 * The offsets centre + (i × step, j × step) for i and j from −radius to
 * +radius, numbered i × rows + j, scored a range of them at a time (run):
 * each offset's score is the mean of the points' squared nearestDist
 * (capped) plus prior × its distance from (0, 0), summed over the points
 * in their order. Only segments with ids below lim count.
 *
 * A scan of small half-width goes through per-point lists: every point's
 * queries stay within radius + cap of its position at the centre, so the
 * segments listed there are collected once, sorted by their distance at
 * the centre. A segment's distance changes by at most the shift from the
 * centre, so a query stops at the first segment whose distance at the
 * centre, less that shift, cannot beat the best; a segment counts only when
 * listed in a cell of the query's own square, as in nearestDist. A wide
 * scan makes every query through a dense table of the grid's cells over
 * the whole area. Both give nearestDist's scores.
 */
class OffsetScan {
  constructor(g, pts, centre, radius, step, prior, cap, lim) {
    let n = 0;
    while (-radius + n * step <= radius + 1e-9) n++;
    const np = pts.length, px = new Float64Array(np), py = new Float64Array(np);
    for (let k = 0; k < np; k++) {
      px[k] = pts[k].x;
      py[k] = pts[k].y;
    }
    Object.assign(this, { g, centre, radius, step, prior, cap, rows: n, np, px, py });
    this.wide = radius > NEAR_SCAN_MAX;
    if (this.wide) this._prepWide(lim);
    else this._prepNear(lim);
  }

  _prepNear(lim) {
    const g = this.g, np = this.np, centre = this.centre, reach = this.radius + this.cap + 1;
    const ax = g._ax, ay = g._ay, uxs = g._ux, uys = g._uy, lens = g._len, lifeM = g._lifeM;
    const lists = [], tmp = [];
    let total = 0;
    for (let k = 0; k < np; k++) {
      const x = this.px[k] - centre.x, y = this.py[k] - centre.y;
      const found = g._nearIds(x, y, reach, tmp);
      let n = 0;
      for (let i = 0; i < found; i++) if (tmp[i] < lim) tmp[n++] = tmp[i];
      const ids = Int32Array.from(tmp.slice(0, n)), w = new Float64Array(n), order = new Int32Array(n);
      for (let i = 0; i < n; i++) {
        const id = ids[i], dx = x - ax[id], dy = y - ay[id];
        let t = dx * uxs[id] + dy * uys[id];
        if (t < 0) t = 0;
        else if (t > lens[id]) t = lens[id];
        w[i] = hypot2(dx - t * uxs[id], dy - t * uys[id]) + lifeM[id];
        order[i] = i;
      }
      order.sort((a, b) => (w[a] - w[b]) || (a - b));
      lists.push({ ids, w, order });
      total += n;
    }
    const from = new Int32Array(np + 1), W0 = new Float64Array(total), IDS = new Int32Array(total);
    for (let k = 0, e = 0; k < np; k++) {
      from[k] = e;
      const { ids, w, order } = lists[k];
      for (let i = 0; i < order.length; i++, e++) {
        W0[e] = w[order[i]];
        IDS[e] = ids[order[i]];
      }
    }
    from[np] = total;
    Object.assign(this, { from, W0, IDS });
  }

  _prepWide(lim) {
    const np = this.np, px = this.px, py = this.py, centre = this.centre;
    let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
    for (let k = 0; k < np; k++) {
      minX = Math.min(minX, px[k]);
      maxX = Math.max(maxX, px[k]);
      minY = Math.min(minY, py[k]);
      maxY = Math.max(maxY, py[k]);
    }
    const c = CFG.cell, reach = this.radius + this.cap + 1;
    this.dc = np ? denseCells(this.g,
      Math.floor((minX - centre.x - reach) / c), Math.floor((minY - centre.y - reach) / c),
      Math.floor((maxX - centre.x + reach) / c), Math.floor((maxY - centre.y + reach) / c), lim) : null;
  }

  /**
   * Scores the offsets order[from] … order[to − 1] (cell numbers i × rows
   * + j; without order, the numbers from … to − 1) and hands each to
   * sink.add(number, x, y, score). An offset whose score, summed so far,
   * already exceeds sink.bound is left out: the sums only grow.
   */
  run(order, from, to, sink) {
    if (this.wide) this._runWide(order, from, to, sink);
    else this._runNear(order, from, to, sink);
  }

  _runWide(order, from, to, sink) {
    const g = this.g, dc = this.dc, np = this.np, px = this.px, py = this.py, cap = this.cap, prior = this.prior;
    const radius = this.radius, step = this.step, centre = this.centre, n = this.rows;
    for (let q = from; q < to; q++) {
      const c = order ? order[q] : q, i = (c / n) | 0, j = c - i * n;
      const bx = centre.x - radius + i * step, by = centre.y - radius + j * step;
      const pr = prior * hypot2(bx, by), bound = sink.bound;
      let s = 0, k = 0;
      for (; k < np; k++) {
        const d = nearestDistDense(g, dc, px[k] - bx, py[k] - by, cap);
        s += d * d;
        if (s / np + pr > bound) break;
      }
      if (k === np) sink.add(c, bx, by, (np ? s / np : 0) + pr);
    }
  }

  _runNear(order, from, to, sink) {
    const g = this.g, np = this.np, px = this.px, py = this.py, cap = this.cap, prior = this.prior, cs = CFG.cell;
    const radius = this.radius, step = this.step, centre = this.centre, n = this.rows;
    const from_ = this.from, W0 = this.W0, IDS = this.IDS;
    const ax = g._ax, ay = g._ay, uxs = g._ux, uys = g._uy, lens = g._len, lifeM = g._lifeM;
    for (let q = from; q < to; q++) {
      const c = order ? order[q] : q, i = (c / n) | 0, j = c - i * n;
      const bx = centre.x - radius + i * step, by = centre.y - radius + j * step;
      const shift = hypot2(bx - centre.x, by - centre.y) + 1e-9;
      const pr = prior * hypot2(bx, by), bound = sink.bound;
      let s = 0, k = 0;
      for (; k < np; k++) {
        const x = px[k] - bx, y = py[k] - by;
        const qx0 = Math.floor((x - cap) / cs), qx1 = Math.floor((x + cap) / cs);
        const qy0 = Math.floor((y - cap) / cs), qy1 = Math.floor((y + cap) / cs);
        let best = cap, best2 = cap * cap;
        for (let e = from_[k], end = from_[k + 1]; e < end; e++) {
          if (W0[e] - shift >= best) break;
          const id = IDS[e];
          const dx = x - ax[id], dy = y - ay[id], ux = uxs[id], uy = uys[id];
          let t = dx * ux + dy * uy;
          if (t < 0) t = 0;
          else if (t > lens[id]) t = lens[id];
          const ex = dx - t * ux, ey = dy - t * uy, d2 = ex * ex + ey * ey;
          const lm = lifeM[id];
          if (lm === 0) {
            if (d2 < best2 && g._listedIn(id, qx0, qy0, qx1, qy1)) {
              best2 = d2;
              best = Math.sqrt(d2);
            }
          } else {
            const d = Math.sqrt(d2) + lm;
            if (d < best && g._listedIn(id, qx0, qy0, qx1, qy1)) {
              best = d;
              best2 = d * d;
            }
          }
        }
        s += best * best;
        if (s / np + pr > bound) break;
      }
      if (k === np) sink.add(c, bx, by, (np ? s / np : 0) + pr);
    }
  }
}

const SEP_MARGIN = 1e-6; // m, so that rounding cannot bring two kept cells within twice the separation

/**
 * Collects the cells of a scan whose sorted list the caller reads only as
 * far as pickMinima(cells, k, sep) does. It holds up to k scored cells
 * that lie pairwise more than 2 × sep apart; once it holds k, the largest
 * of their scores is the bound. When pickMinima's walk reaches one of
 * them, it takes it or has taken a cell within sep of it, and no taken
 * cell lies within sep of two of them (that would put the two within
 * 2 × sep); so by the last of them it has taken k cells, and a cell that
 * scores above the bound comes after that and changes nothing. Without k
 * every cell is kept; with k = 1 and sep = 0, what the best cell needs.
 */
class MinimaSink {
  constructor(k, sep) {
    this.cells = [];
    this.bound = Infinity;
    this.k = k || 0;
    this.far = 2 * (sep || 0) + SEP_MARGIN;
    this.q = [];
  }

  add(c, x, y, s) {
    const cell = { x, y, s, c };
    this.cells.push(cell);
    if (!this.k || !(s < this.bound)) return;
    const q = this.q;
    let hit = -1;
    for (let i = 0; i < q.length; i++) {
      if (hypot2(x - q[i].x, y - q[i].y) <= this.far) {
        if (hit >= 0) return; // near two of them
        hit = i;
      }
    }
    if (hit >= 0) {
      if (s < q[hit].s) q[hit] = cell;
    } else if (q.length < this.k) {
      q.push(cell);
    } else {
      let worst = 0;
      for (let i = 1; i < q.length; i++) if (q[i].s > q[worst].s) worst = i;
      q[worst] = cell;
    }
    if (q.length === this.k) {
      let b = -Infinity;
      for (const o of q) if (o.s > b) b = o.s;
      this.bound = b;
    }
  }
}

/**
 * The offsets of a scan sorted by score (smaller is better; equal scores
 * in the order of generation); yields after the set-up and after every
 * row's worth of offsets. With k, only those that pickMinima(result, k,
 * sep) can read (MinimaSink), scored in scanOrder; without, all of them
 * in the order of generation.
 * @returns {Generator<undefined, {x:number, y:number, s:number}[]>}
 */
function* searchSteps(g, pts, centre, radius, step, prior, cap, lim, k, sep) {
  const scan = new OffsetScan(g, pts, centre, radius, step, prior, cap, lim), sink = new MinimaSink(k, sep);
  const n = scan.rows, order = k ? scanOrder(n) : null;
  yield;
  for (let i = 0; i < n; i++) {
    scan.run(order, i * n, (i + 1) * n, sink);
    yield;
  }
  const cells = sink.cells;
  cells.sort((a, b) => (a.s - b.s) || (a.c - b.c));
  return cells;
}

/** The best cell of a refinement scan (the first of equal scores). */
function* bestSteps(g, pts, centre, radius, step, lim) {
  const cells = yield* searchSteps(g, pts, centre, radius, step, FIT_PRIOR, CFG.chamferCap, lim, 1, 0);
  return { x: cells[0].x, y: cells[0].y, s: cells[0].s };
}

const scanOrders = new Map();

/**
 * The cells of an n × n scan in the order a search scores them: coarse to
 * fine (first the cells on every 8th row and column counted from the
 * middle, then every 4th, every 2nd, then the rest), each level from the
 * middle outwards, ties by number. Good cells spread over the whole grid
 * and those round the centre come early and make the bound low soon.
 */
function scanOrder(n) {
  let order = scanOrders.get(n);
  if (order) return order;
  const m = (n - 1) / 2, mid = Math.floor(m), level = new Int32Array(n * n), d = new Float64Array(n * n);
  order = new Int32Array(n * n);
  for (let c = 0; c < n * n; c++) {
    const i = (c / n) | 0, j = c - i * n, di = Math.abs(i - mid), dj = Math.abs(j - mid);
    level[c] = di % 8 === 0 && dj % 8 === 0 ? 0 : di % 4 === 0 && dj % 4 === 0 ? 1 : di % 2 === 0 && dj % 2 === 0 ? 2 : 3;
    d[c] = (i - m) * (i - m) + (j - m) * (j - m);
    order[c] = c;
  }
  order.sort((a, b) => (level[a] - level[b]) || (d[a] - d[b]) || (a - b));
  scanOrders.set(n, order);
  return order;
}

/** Runs a generator of steps to its end; its result. */
function finish(it) {
  for (;;) {
    const r = it.next();
    if (r.done) return r.value;
  }
}

/**
 * All tried offsets, sorted by score (smaller is better; equal scores keep
 * the order of generation); with k, only those that pickMinima(result, k,
 * sep) reads.
 * @returns {{x:number, y:number, s:number}[]}
 */
function searchOffset(g, pts, centre, radius, step, prior, cap, k, sep) {
  return finish(searchSteps(g, pts, centre, radius, step, prior, cap === undefined ? CFG.chamferCap : cap, g.segs.length, k, sep));
}

/** Up to k cells from sorted cells, each at least sep metres from those taken before. */
function pickMinima(cells, k, sep) {
  const out = [];
  for (const c of cells) {
    if (out.length >= k) break;
    let far = true;
    for (const o of out) {
      if (Math.hypot(c.x - o.x, c.y - o.y) < sep) {
        far = false;
        break;
      }
    }
    if (far) out.push(c);
  }
  return out;
}

/** Every m-th point, m = ceil(count ÷ 45), as plane points. */
function samplePoints(points) {
  const n = points.length, m = n > FIT_SAMPLE ? Math.ceil(n / FIT_SAMPLE) : 1;
  const out = [];
  for (let i = 0; i < n; i += m) {
    const p = points[i], q = { x: xOf(p), y: yOf(p) }, h = p.heading;
    if (typeof h === 'number' && Number.isFinite(h) && (typeof p.kmh !== 'number' || p.kmh > HEAD_MIN_KMH)) {
      q.h = headingRad(h);
    }
    out.push(q);
  }
  // Headings count only where the raw line itself runs their way, and
  // only when most do: a game whose heading means something else leaves
  // the fit to the positions.
  let headed = 0, trusted = 0;
  for (let i = 0; i < out.length; i++) {
    const q = out[i];
    if (q.h === undefined) continue;
    const a = out[Math.max(0, i - 1)], b = out[Math.min(out.length - 1, i + 1)];
    const dx = b.x - a.x, dy = b.y - a.y;
    headed++;
    if (Math.hypot(dx, dy) >= HEAD_CHORD_MIN && angleDiffAxis(q.h, bearingOf(dx, dy)) <= HEAD_TRUST) trusted++;
    else q.h = undefined;
  }
  if (trusted < HEAD_TRUST_SHARE * headed) for (const q of out) q.h = undefined;
  return out;
}

/**
 * Share of the points with a heading that have a track running their way
 * within HEAD_NEAR_M when shifted by (ox, oy); 1 with fewer than
 * HEAD_MIN_POINTS such points.
 */
function headingShare(g, pts, ox, oy, lim) {
  const ids = [];
  let n = 0, agree = 0;
  for (const p of pts) {
    if (p.h === undefined) continue;
    n++;
    const x = p.x - ox, y = p.y - oy, k = g._nearIds(x, y, HEAD_NEAR_M, ids);
    for (let i = 0; i < k; i++) {
      const id = ids[i];
      if (id >= lim || g._segDistId(id, x, y) > HEAD_NEAR_M) continue;
      if (angleDiffAxis(p.h, bearingOf(g._ux[id], g._uy[id])) <= HEAD_AGREE) {
        agree++;
        break;
      }
    }
  }
  return n < HEAD_MIN_POINTS ? 1 : agree / n;
}

/** The stages of fitOffset on sampled points, yielding after every row's worth of offsets. */
function* fitSteps(g, pts, hint, opts, lim) {
  let seeds = [], byHint = false;
  const rest = [];
  if (hint) {
    // A known hint (the route's own offset) is only checked where it lies;
    // one learned for the area is searched around.
    // Both as much wider as its spread grew (hintVar), on the same grid.
    const wide = Math.sqrt(hintVar(hint.known, hint.grow) / hintVar(hint.known));
    const radius = opts.radius || Math.ceil((hint.known ? KNOWN_HINT_RADIUS : HINT_RADIUS) * wide / HINT_STEP) * HINT_STEP;
    const cells = yield* searchSteps(g, pts, hint, radius, opts.step || HINT_STEP, FIT_PRIOR, CFG.chamferCap, lim,
      HINT_KEEP, HINT_SEP);
    seeds = pickMinima(cells, HINT_KEEP, HINT_SEP);
    if (!seeds.length || Math.sqrt(seeds[0].s) > HINT_REJECT * CFG.fitMaxRms) {
      seeds = [];
      if (opts.localOnly) return { ok: false };
    }
    byHint = seeds.length > 0;
  }
  if (!seeds.length) {
    const centre = hint || { x: 0, y: 0 };
    const coarse = pickMinima(yield* searchSteps(g, pts, centre, CFG.searchRadius, COARSE_STEP, FIT_PRIOR, COARSE_CAP, lim,
      COARSE_KEEP, COARSE_SEP), COARSE_KEEP, COARSE_SEP);
    const middle = [];
    for (const c of coarse) {
      const near = yield* searchSteps(g, pts, c, MIDDLE_RADIUS, MIDDLE_STEP, FIT_PRIOR, CFG.chamferCap, lim, MIDDLE_KEEP, CAND_SEP);
      for (const m of pickMinima(near, MIDDLE_KEEP, CAND_SEP)) middle.push(m);
    }
    middle.sort((a, b) => a.s - b.s);
    seeds = pickMinima(middle, SEED_KEEP, SEED_SEP);
    // The basins a dense place cannot win by density alone.
    const dense = [];
    for (let i = 0; i < middle.length; i++) {
      dense.push({ x: middle[i].x, y: middle[i].y, s: densityScore(g, pts, middle[i].x, middle[i].y, lim) });
      if (i % DENSE_YIELD === DENSE_YIELD - 1) yield;
    }
    dense.sort((a, b) => a.s - b.s);
    let added = 0;
    for (const c of dense) {
      if (added >= DENSE_KEEP) break;
      if (seeds.some((o) => Math.hypot(o.x - c.x, o.y - c.y) < CAND_SEP)) continue;
      seeds.push(c);
      added++;
    }
    // Basins that fit as well as the best (a dense place fits noise about
    // as well as the truth), each its own candidate.
    for (const c of pickMinima(middle, CAND_KEEP, CAND_SEP)) {
      if (seeds.length >= CAND_KEEP) break;
      if (!seeds.includes(c)) seeds.push(c);
    }
    // The best of the basins left out, as the middle grid scored them: in
    // a yard the list is cut off while basins as good lie beyond it.
    for (const c of pickMinima(middle, REST_KEEP, SEED_SEP)) {
      if (!seeds.some((o) => Math.hypot(o.x - c.x, o.y - c.y) < SEED_SEP)) rest.push({ x: c.x, y: c.y, rms: Math.sqrt(c.s) });
    }
  }
  // Basins around a hint lie on its 2 m grid already: refined within
  // their own cell, those of parallel tracks 4 m apart stay apart.
  const refined = [], r1 = byHint ? HINT_STEP : REFINE1_RADIUS;
  for (const s of seeds) {
    const b = yield* bestSteps(g, pts, s, r1, REFINE1_STEP, lim);
    refined.push(yield* bestSteps(g, pts, b, REFINE2_RADIUS, REFINE2_STEP, lim));
  }
  // A hint weighs the basins as it weighs the matcher's seeds
  // (hintLogPrior), turned into mean squared metres of the fit's points.
  if (hint) {
    const w = 2 * CFG.measSigma * CFG.measSigma / pts.length;
    for (const r of refined) r.h = -hintLogPrior(r.x - hint.x, r.y - hint.y, hint.known, hint.grow) * w;
  }
  const rank = (r) => r.s + (r.h || 0);
  for (let i = refined.length - 1; i >= 0; i--) {
    if (opts.headings && headingShare(g, pts, refined[i].x, refined[i].y, lim) < HEAD_SHARE) refined.splice(i, 1);
  }
  if (!refined.length) return { ok: false };
  refined.sort((a, b) => rank(a) - rank(b));
  const best = refined[0], rms = Math.sqrt(best.s);
  let ambiguous = false;
  for (let i = 1; i < refined.length; i++) {
    const r = refined[i];
    if (Math.hypot(r.x - best.x, r.y - best.y) > RIVAL_SEP && rank(r) < RIVAL_FACTOR * rank(best) + RIVAL_ADD) ambiguous = true;
  }
  const cands = [], P = lineCov(pts);
  for (const r of pickMinima(refined, CAND_KEEP + DENSE_KEEP, CAND_MIN_SEP)) {
    if (Math.sqrt(r.s) <= CFG.fitMaxRms) cands.push({ x: r.x, y: r.y, rms: Math.sqrt(r.s), P });
  }
  if (!byHint) yield* ridgeSteps(g, pts, cands, lim);
  return { x: best.x, y: best.y, rms, ok: rms <= CFG.fitMaxRms, ambiguous, cands, rest };
}

/**
 * On a straight line, how far along it each basin's ridge reaches: the
 * line shifted along its axis in steps of alongSeedStep still fits (rms at
 * most fitMaxRms, no pull towards small offsets) up to the ends, set on
 * the basin as ridge {ax, ay, bx, by}. A straight fits wherever its track
 * runs on, so where along the minimum lies is the noise's choice; the
 * hypotheses seeded along cover the whole ridge. A basin within the reach
 * of one walked before is on its ridge and gets none.
 */
function* ridgeSteps(g, pts, cands, lim) {
  const al = initialCov(pts).along;
  if (!al) return;
  const ux = al.ux, uy = al.uy, step = CFG.alongSeedStep, walked = [];
  for (const c of cands) {
    if (walked.some((w) => {
      const dx = c.x - w.c.x, dy = c.y - w.c.y, k = dx * ux + dy * uy;
      return Math.abs(dx * uy - dy * ux) < RIDGE_ACROSS && k >= w.lo - step && k <= w.hi + step;
    })) continue;
    const end = [0, 0];
    for (let side = 0; side < 2; side++) {
      const dir = side ? 1 : -1;
      for (let k = dir * step; Math.abs(k) <= CFG.searchRadius; k += dir * step) {
        const cells = yield* searchSteps(g, pts, { x: c.x + k * ux, y: c.y + k * uy }, 0, 1, 0, CFG.chamferCap, lim, 1, 0);
        if (!(Math.sqrt(cells[0].s) <= CFG.fitMaxRms)) break;
        end[side] = k;
      }
    }
    walked.push({ c, lo: end[0], hi: end[1] });
    c.ridge = { ax: c.x + end[0] * ux, ay: c.y + end[0] * uy, bx: c.x + end[1] * ux, by: c.y + end[1] * uy };
  }
}

/**
 * Mean cost of the points shifted by (ox, oy) when being near a track
 * counts for less where many tracks lie near: the squared distance to the
 * nearest track over 2 σ² (capped), plus the logarithm of the number of
 * segments within DENSE_R. A random shift lands near some track of a
 * yard as easily as the true one does, so closeness there is weaker
 * evidence than on a single line. Only segments with ids below lim count.
 */
function densityScore(g, pts, ox, oy, lim) {
  const ids = densityIds, cap = CFG.chamferCap, s2 = 2 * CFG.measSigma * CFG.measSigma;
  let sum = 0;
  for (const p of pts) {
    const x = p.x - ox, y = p.y - oy, n = g._nearIds(x, y, cap, ids);
    let d = cap, near = 0;
    for (let k = 0; k < n; k++) {
      const id = ids[k];
      if (id >= lim) continue;
      const dk = g._segDistId(id, x, y);
      if (dk < d) d = dk;
      if (dk <= DENSE_R) near++;
    }
    sum += d * d / s2 + (near > 1 ? Math.log(near) : 0);
  }
  return sum / pts.length + FIT_PRIOR * Math.hypot(ox, oy);
}
const densityIds = [];

/**
 * fitOffset as steps: a generator that yields after every row's worth of
 * offsets of a scan and returns the fit. The points are sampled now, and
 * only the segments the graph holds now take part.
 */
function fitTask(g, points, hint, opts) {
  return fitSteps(g, samplePoints(points), hint || null, opts || {}, g.segs.length);
}

/**
 * Fits the offset (raw minus real position) under which the points lie best on the tracks.
 * @param {RailGraph} g
 * @param {Array} points plane points {x, y} (or matcher points with _x, _y)
 * @param {?Pt} hint offset to look at first
 * @param {{radius?:number, step?:number, localOnly?:boolean}} [opts]
 * @returns {{x:number, y:number, rms:number, ok:boolean, ambiguous:boolean, cands:Array, rest:Array}|{ok:false}}
 *   cands: the basins listed; rest: the best of those left out, as scored on the middle grid (a fit of the whole range)
 */
function fitOffset(g, points, hint, opts) {
  return finish(fitTask(g, points, hint, opts));
}

/**
 * Unit eigenvector of the symmetric matrix [[xx, xy], [xy, yy]] for its
 * eigenvalue lambda; without a coupling term, the axis whose diagonal entry
 * lambda is (x on a tie).
 * @returns {number[]} [ux, uy]
 */
function eigenDir(xx, xy, yy, lambda) {
  if (Math.abs(xy) > 1e-12) {
    const ux = lambda - yy, l = Math.hypot(ux, xy);
    return [ux / l, xy / l];
  }
  return Math.abs(xx - lambda) <= Math.abs(yy - lambda) ? [1, 0] : [0, 1];
}

/**
 * Covariance of a basin of a fit of the points: offsetSigmaFit across the
 * direction the line mostly runs, and along it as much wider as the line
 * turns less. A line that runs one way tells the offset along that way only
 * through its few bends, however well its points lie on the tracks; a line
 * that turns through every direction tells it alike in all. The turning is
 * read from chords of at least LINE_CHORD_M (shorter ones turn with the
 * noise); the spread along is at most offsetSigma0, that of a fresh offset
 * (up to offsetSigmaAlong, that of a straight, the drives from off the map
 * fared worse: 80.5 -> 79.0 % on the true way, one called certain 119 m off).
 * @returns {number[]} [xx, xy, yy]
 */
function lineCov(pts) {
  const sc = CFG.offsetSigmaFit * CFG.offsetSigmaFit;
  let jxx = 0, jxy = 0, jyy = 0, n = 0;
  for (let i = 0, j = 0; i < pts.length; i++) {
    if (j <= i) j = i + 1;
    while (j < pts.length && Math.hypot(xOf(pts[j]) - xOf(pts[i]), yOf(pts[j]) - yOf(pts[i])) < LINE_CHORD_M) j++;
    if (j >= pts.length) break;
    const dx = xOf(pts[j]) - xOf(pts[i]), dy = yOf(pts[j]) - yOf(pts[i]), l = Math.hypot(dx, dy);
    // The normal of the chord: the direction a point on it tells.
    const nx = -dy / l, ny = dx / l;
    jxx += nx * nx;
    jxy += nx * ny;
    jyy += ny * ny;
    n++;
  }
  if (n < 2) return [sc, 0, sc];
  const half = (jxx + jyy) / 2, root = Math.sqrt(((jxx - jyy) / 2) ** 2 + jxy * jxy);
  const hi = half + root, lo = Math.max(0, half - root);
  // The eigenvector of the smaller eigenvalue: the direction the line tells least.
  const [ux, uy] = eigenDir(jxx, jxy, jyy, lo);
  const amax = CFG.offsetSigma0 * CFG.offsetSigma0;
  const sa = Math.min(amax, sc * hi / Math.max(lo, 1e-9));
  return [sa * ux * ux + sc * uy * uy, (sa - sc) * ux * uy, sa * uy * uy + sc * ux * ux];
}

/**
 * Covariance of a fresh offset from the shape of the line, and for a
 * straight line its direction. The axis is the principal direction of the
 * points themselves, so a turn round inside the stretch still gives the
 * track's axis; a line is straight only when its first and last quarter
 * agree and its points also lie close to that axis, so a horseshoe or a
 * loop whose ends run parallel counts as curved; points without any spread
 * have no axis and count as curved.
 * @returns {{P:number[], along:?{ux:number, uy:number}}}
 */
function initialCov(points) {
  const s0 = CFG.offsetSigma0 * CFG.offsetSigma0;
  const curved = { P: [s0, 0, s0], along: null };
  const n = points.length;
  if (n < 2) return curved;
  let mx = 0, my = 0;
  for (const p of points) {
    mx += xOf(p);
    my += yOf(p);
  }
  mx /= n;
  my /= n;
  let sxx = 0, sxy = 0, syy = 0;
  for (const p of points) {
    const dx = xOf(p) - mx, dy = yOf(p) - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  sxx /= n;
  sxy /= n;
  syy /= n;
  const half = (sxx + syy) / 2, root = Math.sqrt(((sxx - syy) / 2) ** 2 + sxy * sxy);
  const lAlong = half + root, lAcross = Math.max(0, half - root);
  if (!(Math.sqrt(lAlong) >= STRAIGHT_MIN_AXIS)) return curved;
  const q = Math.max(2, Math.floor(n / 4));
  const a = points[0], b = points[Math.min(q, n - 1)], c = points[Math.max(0, n - 1 - q)], d = points[n - 1];
  const abx = xOf(b) - xOf(a), aby = yOf(b) - yOf(a), cdx = xOf(d) - xOf(c), cdy = yOf(d) - yOf(c);
  if (Math.hypot(abx, aby) >= STRAIGHT_CHORD_MIN && Math.hypot(cdx, cdy) >= STRAIGHT_CHORD_MIN &&
      angleDiffAxis(bearingOf(abx, aby), bearingOf(cdx, cdy)) > STRAIGHT_TURN) return curved;
  if (Math.sqrt(lAcross) > Math.max(STRAIGHT_SPREAD_MIN, STRAIGHT_SPREAD_SHARE * Math.sqrt(lAlong))) return curved;
  // Principal direction, pointing from the first point towards the last.
  let [ux, uy] = eigenDir(sxx, sxy, syy, lAlong);
  if ((xOf(d) - xOf(a)) * ux + (yOf(d) - yOf(a)) * uy < 0) {
    ux = -ux;
    uy = -uy;
  }
  const sa = CFG.offsetSigmaAlong * CFG.offsetSigmaAlong;
  return {
    P: [sa * ux * ux + s0 * uy * uy, (sa - s0) * ux * uy, sa * uy * uy + s0 * ux * ux],
    along: { ux, uy },
  };
}

module.exports = { fitTask, initialCov, lineCov, fitOffset, searchOffset, pickMinima, MinimaSink, densityScore };
