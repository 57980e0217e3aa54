// Track matcher of the map page: the rail graph built from "/rail" answers,
// the offset fitting and the matcher that places the simulator's positions on
// real railway tracks. No DOM access: the page loads this file as a plain
// script before its main script and finds everything under the one global
// OrvekMatcher; Node loads the same file with require() for tests and tools.
(function (root) {
  'use strict';

  // ---- Settings ----------------------------------------------------------
  // Scores are natural logarithms of likelihoods; penalties are in the same unit.

  const DEG = Math.PI / 180;

  const CFG = {
    cell: 50, //                     m, cell of the graph's grid index
    turnCos: Math.cos(50 * DEG), //  cosine between travel directions from one way to another; also the limit for driving straight on
    turnCosSameWay: Math.cos(85 * DEG), // the same between two segments of one way
    candPad: 30, //                  m, candidate search radius is candPad + 2 σ of the offset …
    candMax: 60, //                  m, … at most this
    maxCand: 12, //                  nearest segments per observation and offset
    maxStates: 160, //               states kept per step
    measSigma: 2.5, //               m, measurement noise across the track
    offsetSigma0: 10, //             m, uncertainty of a fresh offset in a known direction
    offsetSigmaAlong: 60, //         m, along a straight line whose along offset is unknown; width of the along-seed prior
    offsetSigmaRestart: 5, //        m, added after a chain break
    alongSeedStep: 15, //            m, spacing of the hypotheses seeded along the track …
    alongSeedRange: 150, //          m, … from −150 to +150 m
    offsetDrift: 0.08, //            m per √m driven, drift of the offset (about 2.5 m per km)
    sigmaHead: 0.3, //               rad, spread of the heading
    beta: 6, //                      m, spread of the transition cost (plus 15 % of the distance driven)
    tunnelPenalty: 1.5, //           the game reports a tunnel, the way is none
    tunnelPenaltyWeak: 0.4, //       the game reports none, the way is a tunnel (tunnel tags are often missing)
    outlierEps: 0.02, //             share of gross outliers in the robust likelihood
    outlierRange: 400, //            m, width over which outliers spread evenly
    gateChi2: 9, //                  χ² from which an observation deviates and does not update the offset
    recoverStreakM: 120, //          m of deviation on the best path before the offset is re-estimated
    recoverWindowM: 450, //          m of recent driving used to re-fit after the tracks were lost
    recoverRadius: 90, //            m, half-width of the local offset search of both recoveries
    histM: 800, //                   m of recent driving kept in the history
    lifePenalty: [0, 0.6, 2, 2.5, 3, 4, 4], // by life: active, preserved, disused, construction, abandoned, proposed, razed
    lifeMeters: [0, 1, 4, 5, 6, 8, 8], // m, extra distance by life in the offset search
    kindPenalty: [0, 0, 0, 0, 1, 1], // by kind: rail, light_rail, subway, narrow_gauge, tram, funicular
    servicePenalty: [0, 0.3, 0.4, 0.3, 0], // by service: none, siding, yard, spur, crossover
    hintWarmupLength: 150, //        m driven before a hint is tried on its own
    warmupLength: 350, //            m driven before the first offset search
    searchRadius: 1000, //           m, largest offset searched
    chamferCap: 20, //               m, cap of distances in the offset search
    fitMaxRms: 7, //                 m, a fit is good at or below this
    maxLagM: 3000, //                m, points are committed at the latest this far back
    smoothM: 250, //                 m, a correction of the along offset is spread over this distance
    endSlack: 25, //                 m a position may lie beyond the end of a track
    jumpPenalty: 30, //              re-entry without a track connection (about four clearly deviating points)
    againstPenalty: 4, //            per step, for a hypothesis running against the motion
    maxOutRunM: 400, //              m, a deviating path is given up after this
    pruneLogDiff: 40, //             states this much or more below the best are dropped
    offsetSigmaFit: 3, //            m, uncertainty of an offset candidate of a fit (refined to 0.25 m; 3 m keeps tracks 4.5 m apart apart)
    decideMargin: 12, //             log units an offset hypothesis must lead every other by …
    hypPruneDiff: 40, //             log units behind the best at which an offset hypothesis is dropped
    decideMinM: 1000, //              m … over at least this much driving before the others are dropped
    refitFirstM: 1000, //            m of undecided driving after which the offset is fitted again to all of it …
    refitEveryM: 1000, //            m … and again after every this much more
    refitAfterRecoverM: 400, //      m after a recovery at which the set is fitted again
  };

  // Plane and grid
  const R_EARTH = 111320; //         m per degree of latitude
  const CELL_KEY_Y = 1048576; //     cell key = cx × this + cy
  const GRID_FULL_MAX = 16; //       cells; a segment whose box covers more is entered only along its line …
  const GRID_SAMPLE_M = 25; //       m, … sampled at least every half cell
  const MIN_SEG_M = 0.01; //         m, closer nodes make no segment and are joined into one
  const ROUTE_BACK_M = 15; //        m, apparent backward movement on one segment taken as noise
  const PROPAGATE_MAX = 200; //      segments driven on at most
  const HEADING_RAD_MAX = 2 * Math.PI + 0.01; // larger heading magnitudes are degrees (the page's rule)

  // Offset fitting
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
  const HINT_RADIUS = 16, HINT_STEP = 2, HINT_KEEP = 4, HINT_SEP = 8; // m, m, cells, m
  const HINT_REJECT = 1.5; //        × fitMaxRms: the hint does not fit above this rms
  const REFINE1_RADIUS = 10, REFINE1_STEP = 1, REFINE2_RADIUS = 1.5, REFINE2_STEP = 0.25; // m
  const RIVAL_SEP = 3, RIVAL_FACTOR = 1.5, RIVAL_ADD = 4; // m; a rival scores below factor × best + add
  const STRAIGHT_TURN = 15 * DEG; // turn between first and last quarter below which a line is straight
  const STRAIGHT_MIN_AXIS = 1; //    m, spread along the axis below which the points have no axis
  const STRAIGHT_SPREAD_MIN = 5; //  m, rms across the axis a straight line may have …
  const STRAIGHT_SPREAD_SHARE = 0.05; // … or this share of its rms along the axis, whichever is larger
  const STRAIGHT_CHORD_MIN = 1; //   m, quarter chords shorter than this give no bearing

  // Matcher
  const PREDICT_STATES = 8; //       best states driven on along the track each step
  const REACH_FACTOR = 1.6, REACH_PAD = 60; // reachable distance: 1.6 × driven + 60 m
  const BETA_PER_M = 0.15; //        transition spread per metre driven
  const HEAD_MIN_KMH = 2; //         km/h, heading used above this speed
  const HEAD_MAX_COST = 4; //        heading cost at most
  const AGAINST_MIN_M = 3; //        m moved before the direction of motion counts
  const AGAINST_COS = -0.5; //       more than 120° off the motion is running against it
  const REVERSE_COST = 1; //         turning round while standing
  const SEED_SLOTS = 128; //          seeds per directed segment in the key of a kept state
  const SEED_SIGMA_ALONG = 7.5; //   m, half the seed spacing: along spread of one seed
  const SEED_ACROSS_M = 15; //       m, tracks this near a seed's corrected position get a seed of their own …
  const SEED_ACROSS_MAX = 6; //      … the nearest this many
  const HYP_MERGE_M = 1; //         m (east + north), hypotheses whose offsets come this near are merged
  const RIDGE_ACROSS_M = 3; //       m across a straight warm-up within which basins lie on one ridge
  const SEED_SQUARE_M = 0.5; //     m, largest part along the track of a foot taken as square to it
  const SEED_OWN_M = 1.5; //        m, a track this near the seed's position is the seed's own
  const SEED_DUP_M = 1.5; //         m (east + north), seeds closer than this are one
  const REFIT_MIN_M = 300; //        m of window a re-fit uses alone; a shorter one takes the history
  const REOPEN_SAME_M = 6;
  const TRIED_MAX = 200; //          basins remembered as tried, the newest //       m, a re-fit's basin this near a hypothesis is followed already
  const MAX_HYPS = 96; //            offset hypotheses at most
  const COMPACT_EVERY = 16; //      steps between compactions of the window
  const HYP_MIN_STATES = 4; //      states every offset hypothesis keeps beyond maxStates
  const HYP_STATES = 40; //          states kept per offset hypothesis, so that one cannot fill the step
  const CAND_RANK_COST = 0.1; //     prior per rank of a fit's candidate: ties go to the better fit
  const WARM_MIN_POINTS = 8; //      points a fit needs
  const WARM_MAX = 400, WARM_KEEP = 200; // a failing warm-up keeps the latest 200 of more than 400
  const ALT_DIST = 2.5; //           m, a rival position this far off makes the position unsure …
  const SURE_MARGIN = 3; //          … unless it scores more than this below the best;
  const SURE_OFF = 1;
  const SURE_SIGMA = 5, SURE_SIGMA_OFF = 6; // m, an offset is certain up to this spread in its worst direction, uncertain again beyond the second //             once sure, it takes a rival within this to make it unsure again
  const NO_ALT_MARGIN = 99;
  const SMOOTH_MIN_DIFF = 0.5; //    m (east + north), smaller offset differences are not smoothed
  const SPEED_MIN_KMH = 3; //        km/h, slower points end a run placed by the speed
  const SPEED_MAX_GAP_MS = 5000; //  ms, a longer gap between points ends it too
  const SPEED_MIN_RUN = 5; //        points a run needs
  const SPEED_HALF = 12; //          points either side whose mean places a point
  const SPEED_AGREE_SHARE = 0.1, SPEED_AGREE_M = 10; // a run's driven distance and path length agree within 10 % + 10 m …
  const SPEED_MAX_SHIFT = 6; //      m, … and no point is moved further than this (twice the noise along the track)
  const SPEED_STEP_M = 5, SPEED_STEP_SHARE = 0.25; // a step's time and positions agree within 5 m + 25 %
  const SPEED_TAIL = 64; //          newest window steps placed again after each step
  const RECOVER_EVERY_M = 50; //     m driven between recovery attempts after a deviation
  const RECOVER_MIN_POINTS = 8; //   deviating points a re-fit needs
  const RECOVER_MIN_CORR = 3; //     m, smaller corrections are not applied
  const RECOVER_STEP = 3; //         m, step of the local re-fit
  const LOSS_TRY_EVERY = 4; //       consecutive misses between re-fits after losing the tracks
  const LOSS_MAX = 60; //            consecutive misses after which the line counts as missing

  const LN_INLIER = Math.log(1 - CFG.outlierEps);
  const LN_OUTLIER = Math.log(CFG.outlierEps / CFG.outlierRange);
  const LN_2PI = Math.log(2 * Math.PI);

  /**
   * @typedef {{gid:number, lat:number, lon:number, x:number, y:number, segs:Segment[], rep:?Node}} Node
   * @typedef {{wid:number, kind:number, life:number, flags:number, service:number, vmax:number,
   *   name:string, ref:string, trackRef:string, usage:string, ll:number[][]}} Way
   * @typedef {{id:number, way:Way, a:Node, b:Node, len:number, ux:number, uy:number}} Segment
   * @typedef {{seg:Segment, dir:number, t:number}} TrackPos
   * @typedef {{x:number, y:number}} Pt
   */

  // ---- Small helpers -----------------------------------------------------

  /** Angle in [0, π/2] between two undirected axes given as angles in radians. */
  function angleDiffAxis(a, b) {
    let d = Math.abs(a - b) % Math.PI;
    if (d > Math.PI / 2) d = Math.PI - d;
    return d;
  }

  /** Compass bearing of a direction, radians, 0 = north, clockwise positive. */
  function bearingOf(ux, uy) {
    return Math.atan2(ux, uy);
  }

  /** The game's heading in radians; a magnitude above 2π + 0.01 is read as degrees. */
  function headingRad(h) {
    return Math.abs(h) > HEADING_RAD_MAX ? h * DEG : h;
  }

  function tableValue(table, code) {
    const v = table[code];
    return typeof v === 'number' ? v : 0;
  }

  /** The typed array a, or a larger copy of it that holds at least n entries. */
  function grown(a, n) {
    if (n <= a.length) return a;
    let size = a.length * 2;
    while (size < n) size *= 2;
    const b = new a.constructor(size);
    b.set(a);
    return b;
  }

  function xOf(p) {
    return p._x !== undefined ? p._x : p.x;
  }
  function yOf(p) {
    return p._y !== undefined ? p._y : p.y;
  }

  const now = typeof performance !== 'undefined' && performance.now
    ? () => performance.now()
    : () => Date.now();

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
      const ns = ans.n;
      if (!this.origin && ns.length && Array.isArray(ns[0])) this.setOrigin(ns[0][1] / 1e7, ns[0][2] / 1e7);
      for (const e of ns) {
        if (!Array.isArray(e) || e.length < 3 || this.nodes.has(e[0])) continue;
        const lat = e[1] / 1e7, lon = e[2] / 1e7;
        if (!Number.isFinite(lat) || !Number.isFinite(lon)) continue;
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

  // ---- Track functions ---------------------------------------------------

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

  // ---- Offset fitting ----------------------------------------------------
  //
  // A fit scores grids of offsets; its full search alone scores 10,201
  // offsets for up to 45 points. So that the page never waits for it, a fit
  // is a generator (fitSteps) that yields after every row's worth of
  // offsets of a grid; the matcher runs it piece by piece between its time
  // checks, and fitOffset runs it to the end at once. A fit sees only the
  // segments the graph held when it began (ids below lim), so rail data that
  // arrives while it is spread over several calls leaves its result as it
  // would have been.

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
          w[i] = Math.hypot(dx - t * uxs[id], dy - t * uys[id]) + lifeM[id];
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
        const pr = prior * Math.hypot(bx, by), bound = sink.bound;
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
        const shift = Math.hypot(bx - centre.x, by - centre.y) + 1e-9;
        const pr = prior * Math.hypot(bx, by), bound = sink.bound;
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
        if (Math.hypot(x - q[i].x, y - q[i].y) <= this.far) {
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
    for (let i = 0; i < n; i += m) out.push({ x: xOf(points[i]), y: yOf(points[i]) });
    return out;
  }

  /** The stages of fitOffset on sampled points, yielding after every row's worth of offsets. */
  function* fitSteps(g, pts, hint, opts, lim) {
    let seeds = [];
    if (hint) {
      const cells = yield* searchSteps(g, pts, hint, opts.radius || HINT_RADIUS, opts.step || HINT_STEP, FIT_PRIOR, CFG.chamferCap, lim,
        HINT_KEEP, HINT_SEP);
      seeds = pickMinima(cells, HINT_KEEP, HINT_SEP);
      if (!seeds.length || Math.sqrt(seeds[0].s) > HINT_REJECT * CFG.fitMaxRms) {
        seeds = [];
        if (opts.localOnly) return { ok: false };
      }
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
    }
    const refined = [];
    for (const s of seeds) {
      const b = yield* bestSteps(g, pts, s, REFINE1_RADIUS, REFINE1_STEP, lim);
      refined.push(yield* bestSteps(g, pts, b, REFINE2_RADIUS, REFINE2_STEP, lim));
    }
    refined.sort((a, b) => a.s - b.s);
    const best = refined[0], rms = Math.sqrt(best.s);
    let ambiguous = false;
    for (let i = 1; i < refined.length; i++) {
      const r = refined[i];
      if (Math.hypot(r.x - best.x, r.y - best.y) > RIVAL_SEP && r.s < RIVAL_FACTOR * best.s + RIVAL_ADD) ambiguous = true;
    }
    const cands = [];
    for (const r of pickMinima(refined, CAND_KEEP + DENSE_KEEP, CAND_MIN_SEP)) {
      if (Math.sqrt(r.s) <= CFG.fitMaxRms) cands.push({ x: r.x, y: r.y, rms: Math.sqrt(r.s) });
    }
    return { x: best.x, y: best.y, rms, ok: rms <= CFG.fitMaxRms, ambiguous, cands };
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
   * @returns {{x:number, y:number, rms:number, ok:boolean, ambiguous:boolean}|{ok:false}}
   */
  function fitOffset(g, points, hint, opts) {
    return finish(fitTask(g, points, hint, opts));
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
    let ux, uy;
    if (Math.abs(sxy) > 1e-12) {
      ux = lAlong - syy;
      uy = sxy;
    } else if (sxx >= syy) {
      ux = 1;
      uy = 0;
    } else {
      ux = 0;
      uy = 1;
    }
    const ul = Math.hypot(ux, uy);
    ux /= ul;
    uy /= ul;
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

  // ---- Matcher -----------------------------------------------------------
  //
  // Use: m = new Matcher(graph, {isCovered, onOffset}); m.reset(); then for
  // every route point m.push(observation) and m.process(); m.flush() when a
  // run ends. The outputs are written onto the observations (m, w, o, out,
  // re, c) and into m.current, m.offset and m.status().
  //
  // process() works through the queue as far as the rail data allows and
  // returns whether anything was processed. An offset fit (end of a warm-up,
  // a recovery) scores thousands of offsets, and a recovery or the end of a
  // late warm-up steps hundreds of observations again; so that the page
  // never blocks, process(budgetMs) stops once budgetMs milliseconds have
  // passed, between two observations or two pieces of a fit (a row's worth
  // of offsets of its grid). hasWork() then tells that more can be done now
  // (call process again from a timer, also when every observation handed in
  // is committed: a re-fit after losing the tracks starts with a commit);
  // status().busy that a fit or a re-pass is unfinished, and later
  // observations wait in the queue meanwhile. The results are the same as
  // those of one unlimited call; a fit uses the rail data the graph held
  // when it began. flush() finishes unfinished work before it commits.
  //
  // An observation's m and o arrays are updated in place until it is
  // committed (c); copy their values, not the arrays.
  //
  // The model. The offset belongs to the run, not to a track: each offset
  // hypothesis (hyps) carries one offset with its covariance, shared by all
  // track states under it, and a state's key keeps hypotheses apart. A
  // warm-up fit seeds one hypothesis per basin it finds (the best by the
  // plain distances and the best by densityScore, so a yard cannot win by
  // density alone; along a straight warm-up also every 15 m along the
  // track; and each again for every track near its first position, so that
  // parallel tracks are told apart by the offset, not by the penalty of a
  // single point). Each step updates a hypothesis' offset from its best
  // state only, so a neighbouring track pays at every point instead of
  // absorbing the difference. Hypotheses are compared by the scores of
  // their best paths; one that leads every other by decideMargin over
  // decideMinM of driving stands, and hypotheses 40 behind drop out. Every
  // 1000 m the whole stretch since the warm-up is fitted again; a basin no
  // hypothesis follows opens the set again and the stretch is matched
  // anew; once a re-fit shows nothing new and one hypothesis is left, the
  // offset stands confirmed. Until then nothing is committed (but for the
  // lag limit), so a late decision still places every point. A hint is
  // tried on 150 m first; a known one (the route's own offset) stands at
  // once. Along the track, the uncommitted points are placed by the
  // distance the speed says was driven (_smoothBySpeed).

  const NO_STATES = [];

  function makeOffset(x, y, conf, rms, P) {
    return { x, y, conf, rms, P, pxx: P[0], pyy: P[2] };
  }

  /** Emissions of the step per (hypothesis, candidate), in flat arrays (emitInto). */
  class FitTable {
    constructor() {
      this.size = 0;
      this.resize(64);
    }
    resize(n) {
      if (n <= this.size) return;
      let size = Math.max(64, this.size * 2);
      while (size < n) size *= 2;
      this.size = size;
      this.t = new Float64Array(size);
      this.px = new Float64Array(size);
      this.py = new Float64Array(size);
      this.d = new Float64Array(size);
      this.ll = new Float64Array(size);
      this.vt = new Float64Array(size);
      this.out = new Uint8Array(size);
      this.done = new Uint32Array(size);
    }
  }

  /**
   * Emission of raw plane position (rx, ry) on seg under offset (ox, oy)
   * of covariance p, into F at i: the foot point (t, px, py), the distance
   * across (d), the log likelihood (ll), the part beyond the segment's ends
   * (vt) and whether the position deviates (out, χ² above the gate).
   */
  function emitInto(F, i, rx, ry, ox, oy, p0, p1, p2, seg) {
    const ax = seg.a.x, ay = seg.a.y, ux = seg.ux, uy = seg.uy, len = seg.len;
    const qx = rx - ox - ax, qy = ry - oy - ay;
    let t = qx * ux + qy * uy;
    if (t < 0) t = 0;
    else if (t > len) t = len;
    const ex = qx - t * ux, ey = qy - t * uy;
    const nx = -uy, ny = ux;
    const vn = ex * nx + ey * ny, vt = ex * ux + ey * uy;
    const S = nx * (p0 * nx + p1 * ny) + ny * (p1 * nx + p2 * ny) + CFG.measSigma * CFG.measSigma;
    const chi2 = vn * vn / S;
    const lg = -chi2 / 2 - (LN_2PI + Math.log(S)) / 2 + LN_INLIER - (vt / 4) * (vt / 4) / 2;
    F.ll[i] = lg > LN_OUTLIER ? lg + Math.log1p(Math.exp(LN_OUTLIER - lg)) : LN_OUTLIER + Math.log1p(Math.exp(lg - LN_OUTLIER));
    F.d[i] = Math.abs(vn);
    F.vt[i] = vt;
    F.out[i] = chi2 > CFG.gateChi2 ? 1 : 0;
    F.t[i] = t;
    F.px[i] = ax + t * ux;
    F.py[i] = ay + t * uy;
  }

  /**
   * Kalman update of offset (ox, oy) with covariance P by raw plane
   * position (rx, ry) matched to seg: the offset moves across the segment
   * towards it; along it the position says nothing.
   * @returns {{x:number, y:number, P:number[]}}
   */
  function updateAcross(ox, oy, P, seg, rx, ry) {
    const nx = -seg.uy, ny = seg.ux;
    const vn = (rx - ox - seg.a.x) * nx + (ry - oy - seg.a.y) * ny;
    const pnx = P[0] * nx + P[1] * ny, pny = P[1] * nx + P[2] * ny;
    const S = nx * pnx + ny * pny + CFG.measSigma * CFG.measSigma;
    return {
      x: ox + pnx / S * vn, y: oy + pny / S * vn,
      P: [P[0] - pnx * pnx / S, P[1] - pnx * pny / S, P[2] - pny * pny / S],
    };
  }

  /**
   * Covariance P with its spread along the unit normal (nx, ny) brought
   * down to sigma when larger, as a measurement across that direction
   * would: the other directions keep what they knew.
   */
  function narrowed(P, nx, ny, sigma) {
    const pnx = P[0] * nx + P[1] * ny, pny = P[1] * nx + P[2] * ny, S = nx * pnx + ny * pny, s2 = sigma * sigma;
    if (!(S > s2)) return P;
    const R = s2 * S / (S - s2), k = 1 / (S + R);
    return [P[0] - pnx * pnx * k, P[1] - pnx * pny * k, P[2] - pny * pny * k];
  }

  class Matcher {
    /**
     * @param {RailGraph} g
     * @param {{isCovered?:function(number, number):boolean, onOffset?:function(Object)}} [opts]
     */
    constructor(g, opts) {
      opts = opts || {};
      this.g = g;
      this.isCovered = opts.isCovered || (() => true);
      this.onOffset = opts.onOffset || (() => {});
      this.hint = null;
      this.recoveries = 0;
      // Scratch of the step, reused: candidates, their priors, fits, kept states.
      this._cand = [];
      this._nc = 0;
      this._cstamp = 0;
      this._cSt = new Uint32Array(1024);
      this._cIx = new Int32Array(1024);
      this._refSt = new Uint32Array(1024);
      this._refD = new Float64Array(1024);
      this._refX = 0;
      this._refY = 0;
      this._cHead = new Float64Array(64);
      this._cWay = new Float64Array(64);
      this._cUmv = new Float64Array(64);
      this._estamp = 0;
      this._hmark = 0;
      this._ids = [];
      this._gOff = new Int32Array(256);
      this._gLen = new Int32Array(256);
      this._gList = new Int32Array(1024);
      this._gN = 0;
      this._hx = new Int32Array(256);
      this._hy = new Int32Array(256);
      this._topD = new Float64Array(CFG.maxCand + 1);
      this._topS = new Int32Array(CFG.maxCand + 1);
      this._fa = new FitTable();
      this._fb = new FitTable();
      this._r1 = new Reach();
      this._r2 = new Reach();
      this._rev = { seg: null, dir: 0, t: 0 };
      this._predSeg = new Array(PREDICT_STATES).fill(null);
      this._predT = new Float64Array(PREDICT_STATES);
      this._kStamp = 0;
      this._kSt = new Uint32Array(1024);
      this._kSlot = new Int32Array(1024);
      this._slotN = 0;
      this._slotCap = 0;
      this._growSlots(256);
      this._order = new Int32Array(256);
      this._cvA = [];
      this._cvB = [];
      this._cvStamp = 0;
      this._dvPath = [];
      this._dvStamp = 0;
      this._smoothed = [];
      this._spPath = [];
      this._spR = new Float64Array(256);
      this.reset();
    }

    reset() {
      this.queue = [];
      this.warm = [];
      this.warmLen = 0;
      this._warmTry = 0;
      this.win = [];
      this.last = null;
      this.offset = null;
      this.along = null;
      this.phase = 'warmup';
      this.misses = 0;
      this.current = null;
      this.failedFits = 0;
      this.chainStarted = false;
      this.hist = [];
      this.histLen = 0;
      this.odo = 0;
      this.lastTry = null;
      this.recovering = false;
      this.carry = null;
      this._jobs = [];
      this.hyps = [];
      this.cands = 0;
      this._chainLen = 0;
      this._refitAt = Infinity;
      this._reopening = false;
      this._hintTried = false;
      this._confirmed = true; // until a warm-up fit asks for confirmation
      this._tried = [];
      this._fitCands = null;
      this._sure = false;
      this._offSure = false;
    }

    /**
     * The offset {e, n} to try first in the next warm-up, or null. With
     * known set it is the offset of the route being driven (carried over a
     * clear, a reload, a new locomotive): once the drive fits it, it stands
     * at once instead of waiting for a longer line to confirm it.
     */
    setHint(hint) {
      this.hint = hint ? { e: hint.e, n: hint.n, known: !!hint.known } : null;
      this._hintTried = false;
    }

    push(ob) {
      this.queue.push(ob);
    }

    /**
     * Works through the queue as far as the rail data allows.
     * @param {number} [budgetMs] stop after this many milliseconds (between observations)
     * @returns {boolean} whether anything was processed
     */
    process(budgetMs) {
      const limited = budgetMs > 0, t0 = limited ? now() : 0;
      let did = false;
      for (;;) {
        if (this._jobs.length) {
          this._jobItem();
        } else {
          if (!this.queue.length) break;
          const ob = this.queue[0];
          if (!this.isCovered(ob.lat, ob.lon)) break;
          if (!this.g.origin) this.g.setOrigin(ob.lat, ob.lon);
          this.queue.shift();
          const p = this.g.toXY(ob.lat, ob.lon);
          ob._x = p.x;
          ob._y = p.y;
          if (this.phase === 'tracking') this._step(ob);
          else this._warmup(ob);
        }
        did = true;
        if (limited && now() - t0 >= budgetMs) break;
      }
      return did;
    }

    /** Whether a call of process would find work now. */
    hasWork() {
      if (this._jobs.length) return true;
      return this.queue.length > 0 && !!this.isCovered(this.queue[0].lat, this.queue[0].lon);
    }

    status() {
      const tracking = this.phase === 'tracking';
      return {
        phase: this.phase,
        warmup: tracking ? 1 : Math.min(1, this._warmTry / CFG.warmupLength),
        offset: this.offset ? this._offsetInfo() : null,
        current: this.current,
        pending: this.queue.length,
        recoveries: this.recoveries,
        busy: this._jobs.length > 0,
      };
    }

    _offsetInfo() {
      const o = this.offset;
      return { e: o.x, n: o.y, conf: o.conf, rms: o.rms, cands: this.phase === 'tracking' ? Math.max(1, this.cands) : 1 };
    }

    // Work spread over calls of process is a stack of jobs, and only the top
    // one runs. An offset fit is a job whose item is a piece of the fit
    // (fitTask); when it has ended, the job is taken off and done(fit) goes
    // on where the fit was started. A re-pass (the warm-up matched after the
    // fact, or the deviating points after a recovery) is a job whose items
    // are its observations, stepped one at a time. A fit or recovery started
    // during a re-pass puts its job on top. Once the phase has left
    // "tracking", the rest of a re-pass goes to the warm-up.
    _jobItem() {
      const job = this._jobs[this._jobs.length - 1];
      if (job.fit) {
        const r = job.fit.next();
        if (r.done) {
          this._jobs.pop();
          job.done(r.value);
        }
        return;
      }
      if (job.i < job.obs.length) {
        const ob = job.obs[job.i++];
        if (this.phase === 'tracking') {
          if (job.re) ob.re = job.re;
          this._step(ob);
        } else {
          this._warmup(ob);
        }
        return;
      }
      this._jobs.pop();
      if (job.done) job.done();
      if (job.re) {
        this.recovering = false;
        this.recoveries++;
        if (this.offset) this.onOffset(this._offsetInfo());
        this._checkAbandon();
      } else if (this.offset) {
        this.onOffset(this._offsetInfo());
      }
    }

    // ---- Warm-up

    _warmup(ob) {
      if (this.carry) this._output(ob, ob._x - this.carry.x, ob._y - this.carry.y, null, this.carry.x, this.carry.y, false);
      const w = this.warm;
      if (w.length) {
        const d = Math.hypot(ob._x - w[w.length - 1]._x, ob._y - w[w.length - 1]._y);
        this.warmLen += d;
        this._warmTry += d;
      }
      w.push(ob);
      if (w.length < WARM_MIN_POINTS) return;
      // An offset given as a hint is tried on a short stretch first, around
      // the hint alone; when it does not fit there, the warm-up goes on.
      const hint = this.hint ? { x: this.hint.e, y: this.hint.n } : null;
      if (hint && !this._hintTried && this._warmTry >= CFG.hintWarmupLength) {
        this._hintTried = true;
        this._fitJob('warmup', w, hint, { localOnly: true }, (fit) => {
          if (fit.ok) this._warmFitted(fit, true);
        });
        return;
      }
      // A fit is due every warmupLength of driving since the start or the
      // last failed fit, also after a failing warm-up was cut short.
      if (this._warmTry < CFG.warmupLength) return;
      this._fitJob('warmup', w, hint, null, (fit) => this._warmFitted(fit, false));
    }

    /**
     * Starts an offset fit of points as a job (kind: "warmup", "recover" or
     * "loss"); done(fit) goes on once it has ended.
     */
    _fitJob(kind, points, hint, opts, done) {
      this._jobs.push({ kind, fit: fitTask(this.g, points, hint, opts), done });
    }

    /** The end of the warm-up: its fit has ended. */
    _warmFitted(fit, byHint) {
      const w = this.warm;
      if (!fit.ok) {
        this.failedFits++;
        this.phase = 'nomatch';
        this._warmTry = 0;
        if (w.length > WARM_MAX) this._warmDrop(w.length - WARM_KEEP);
        return;
      }
      const cov = initialCov(w);
      this.offset = makeOffset(fit.x, fit.y, fit.ambiguous ? 'unsicher' : 'sicher', fit.rms, cov.P);
      this.along = cov.along;
      this._fitCands = fit.cands && fit.cands.length > 1 ? fit.cands : null;
      this._tried = (fit.cands || [fit]).map((c) => ({ x: c.x, y: c.y }));
      // An offset known to belong to the route stands once the drive fits it.
      this._confirmed = !!(byHint && this.hint.known);
      if (byHint) this._fitCands = null;
      this._refitAt = this.odo + CFG.refitFirstM;
      this.phase = 'tracking';
      this.failedFits = 0;
      this.carry = null;
      this.chainStarted = false;
      this.warm = [];
      this.warmLen = 0;
      this._warmTry = 0;
      this._jobs.push({ obs: w, i: 0, re: 0 });
    }

    /** Commits the oldest n warm-up points unchanged and drops them. */
    _warmDrop(n) {
      const w = this.warm;
      if (n <= 0) return;
      for (let i = 0; i < n; i++) {
        w[i].c = true;
        this.warmLen -= Math.hypot(w[i + 1]._x - w[i]._x, w[i + 1]._y - w[i]._y);
      }
      w.splice(0, n);
    }

    // ---- One step

    /** Begins a new candidate list. */
    _candBegin() {
      const n = this.g.segs.length;
      if (n > this._cSt.length) {
        this._cSt = grown(this._cSt, n);
        this._cIx = grown(this._cIx, n);
        this._refSt = grown(this._refSt, n);
        this._refD = grown(this._refD, n);
      }
      if (++this._cstamp >= 0xffffffff) {
        this._cSt.fill(0);
        this._cstamp = 1;
      }
      this._nc = 0;
      this._nh = 0;
      this._gN = 0;
    }

    _addCand(seg) {
      if (this._cSt[seg.id] === this._cstamp) return;
      this._cSt[seg.id] = this._cstamp;
      this._cIx[seg.id] = this._nc;
      this._cand[this._nc++] = seg;
    }

    /** Distance from plane point (x, y) to segment id. */
    _segDist(id, x, y) {
      const g = this.g, dx = x - g._ax[id], dy = y - g._ay[id], ux = g._ux[id], uy = g._uy[id];
      let t = dx * ux + dy * uy;
      if (t < 0) t = 0;
      else if (t > g._len[id]) t = g._len[id];
      return Math.hypot(dx - t * ux, dy - t * uy);
    }

    /**
     * Candidates around raw position (rx, ry) corrected by the offset (ox, oy)
     * of covariance P: the nearest segments within R, at most maxCand, in
     * the order of the grid query on equal distances. A segment's distance
     * from the step's first corrected position, less the shift to this one,
     * bounds its distance from below; segments whose bound keeps them out
     * are not measured.
     */
    _candFor(rx, ry, ox, oy, P) {
      const kx = Math.round(ox / 2), ky = Math.round(oy / 2);
      for (let h = 0; h < this._nh; h++) if (this._hx[h] === kx && this._hy[h] === ky) return h;
      if (this._nh >= this._hx.length) {
        this._hx = grown(this._hx, this._nh + 1);
        this._hy = grown(this._hy, this._nh + 1);
        this._gOff = grown(this._gOff, this._nh + 1);
        this._gLen = grown(this._gLen, this._nh + 1);
      }
      this._hx[this._nh] = kx;
      this._hy[this._nh++] = ky;
      const sig = P ? Math.sqrt(Math.max(P[0], P[2], 0)) : 0;
      const R = Math.min(CFG.candMax, CFG.candPad + 2 * sig);
      const cx = rx - ox, cy = ry - oy, g = this.g;
      if (this._nh === 1) {
        this._refX = cx;
        this._refY = cy;
      }
      const atRef = cx === this._refX && cy === this._refY;
      const shift = atRef ? 0 : Math.hypot(cx - this._refX, cy - this._refY) + 1e-9;
      const refD = this._refD, refSt = this._refSt, stamp = this._cstamp;
      const ids = this._ids, n = g._nearIds(cx, cy, R, ids);
      const topD = this._topD, topS = this._topS, max = CFG.maxCand;
      let nt = 0;
      for (let k = 0; k < n; k++) {
        const id = ids[k];
        if (refSt[id] !== stamp) {
          refSt[id] = stamp;
          refD[id] = this._segDist(id, this._refX, this._refY);
        }
        let d;
        if (atRef) {
          d = refD[id];
        } else {
          const lb = refD[id] - shift;
          if (lb > R || (nt === max && lb >= topD[max - 1])) continue;
          d = this._segDist(id, cx, cy);
        }
        if (d > R) continue;
        if (nt === max && d >= topD[max - 1]) continue;
        let j = nt < max ? nt++ : max - 1;
        while (j > 0 && topD[j - 1] > d) {
          topD[j] = topD[j - 1];
          topS[j] = topS[j - 1];
          j--;
        }
        topD[j] = d;
        topS[j] = id;
      }
      // The group's candidates, as indices into the step's list.
      const grp = this._nh - 1, at = this._gN;
      if (at + nt > this._gList.length) this._gList = grown(this._gList, at + nt);
      for (let k = 0; k < nt; k++) {
        this._addCand(g.segs[topS[k]]);
        this._gList[at + k] = this._cIx[topS[k]];
      }
      this._gOff[grp] = at;
      this._gLen[grp] = nt;
      this._gN = at + nt;
      return grp;
    }

    /** Candidate segments for the offsets of the hypotheses hyps (each once by its rounded offset). */
    _candidates(rx, ry, hyps) {
      this._candBegin();
      for (let h = 0; h < hyps.length; h++) {
        const H = hyps[h];
        H.grp = H.alive ? this._candFor(rx, ry, H.x, H.y, H.pp) : -1;
      }
    }

    /**
     * Priors and motion products of the current candidates: _cHead holds
     * what is charged every point (heading, tunnel), _cWay what is charged
     * once where a path enters the way (life, kind, service).
     */
    _candPrep(ob, mvx, mvy) {
      const nc = this._nc;
      if (nc > this._cHead.length) {
        this._cHead = grown(this._cHead, nc);
        this._cWay = grown(this._cWay, nc);
        this._cUmv = grown(this._cUmv, nc);
      }
      const h = ob.heading;
      const useHead = typeof h === 'number' && Number.isFinite(h) &&
        (typeof ob.kmh !== 'number' || ob.kmh > HEAD_MIN_KMH);
      const hr = useHead ? headingRad(h) : 0;
      for (let i = 0; i < nc; i++) {
        const seg = this._cand[i], way = seg.way;
        let p = 0;
        if (useHead) {
          const dh = angleDiffAxis(hr, bearingOf(seg.ux, seg.uy)) / CFG.sigmaHead;
          p -= Math.min(HEAD_MAX_COST, 0.5 * dh * dh);
        }
        if (ob.tunnel === true && !(way.flags & 1)) p -= CFG.tunnelPenalty;
        else if (ob.tunnel === false && (way.flags & 1)) p -= CFG.tunnelPenaltyWeak;
        this._cHead[i] = p;
        this._cWay[i] = tableValue(CFG.lifePenalty, way.life) + tableValue(CFG.kindPenalty, way.kind) +
          tableValue(CFG.servicePenalty, way.service);
        this._cUmv[i] = seg.ux * mvx + seg.uy * mvy;
      }
    }

    _growSlots(n) {
      if (n <= this._slotCap) return;
      let cap = Math.max(256, this._slotCap * 2);
      while (cap < n) cap *= 2;
      const F = (a, T) => {
        const b = new T(cap);
        if (a) b.set(a);
        return b;
      };
      this._sScore = F(this._sScore, Float64Array);
      this._sCi = F(this._sCi, Int32Array);
      this._sDir = F(this._sDir, Int8Array);
      this._sSeed = F(this._sSeed, Int32Array);
      this._sT = F(this._sT, Float64Array);
      this._sPx = F(this._sPx, Float64Array);
      this._sPy = F(this._sPy, Float64Array);
      this._sD = F(this._sD, Float64Array);
      this._sOut = F(this._sOut, Uint8Array);
      this._sRun = F(this._sRun, Float64Array);
      if (!this._sPrev) this._sPrev = [];
      this._slotCap = cap;
    }

    _slotsBegin() {
      const n = this._nc * 2 * SEED_SLOTS;
      if (n > this._kSt.length) {
        this._kSt = grown(this._kSt, n);
        this._kSlot = grown(this._kSlot, n);
      }
      if (++this._kStamp >= 0xffffffff) {
        this._kSt.fill(0);
        this._kStamp = 1;
      }
      this._slotN = 0;
    }

    /** Considers a state; per (directed segment, hypothesis) only the best score stays, the first on equal scores. */
    _consider(ci, dir, seed, score, prev, t, px, py, d, out, outRun) {
      const key = (ci * 2 + (dir > 0 ? 1 : 0)) * SEED_SLOTS + seed;
      let s;
      if (this._kSt[key] === this._kStamp) {
        s = this._kSlot[key];
        if (score <= this._sScore[s]) return;
      } else {
        s = this._slotN++;
        if (s >= this._slotCap) this._growSlots(s + 1);
        this._kSt[key] = this._kStamp;
        this._kSlot[key] = s;
      }
      this._sScore[s] = score;
      this._sCi[s] = ci;
      this._sDir[s] = dir;
      this._sSeed[s] = seed;
      this._sPrev[s] = prev;
      this._sT[s] = t;
      this._sPx[s] = px;
      this._sPy[s] = py;
      this._sD[s] = d;
      this._sOut[s] = out ? 1 : 0;
      this._sRun[s] = outRun;
    }

    /**
     * The considered states sorted best first and pruned (at most
     * maxStates, at most HYP_STATES per offset hypothesis), as state
     * records with the best at score 0. Then every hypothesis updates its
     * offset from its best state, and its states take the new offset.
     */
    _survivors(rx, ry) {
      const n = this._slotN, hyps = this.hyps;
      if (n > this._order.length) this._order = grown(this._order, n);
      const order = this._order.subarray(0, n), sc = this._sScore;
      for (let i = 0; i < n; i++) order[i] = i;
      order.sort((a, b) => (sc[b] - sc[a]) || (a - b));
      for (const H of hyps) H.n = 0;
      const top = sc[order[0]], states = [];
      for (let k = 0; k < n; k++) {
        const s = order[k];
        if (!(sc[s] > top - CFG.pruneLogDiff)) break;
        const H = hyps[this._sSeed[s]];
        // Every hypothesis keeps its best few, so that one offset's many
        // tracks cannot crowd another offset out before the evidence does.
        if (H.n >= HYP_STATES || (H.n >= HYP_MIN_STATES && states.length >= CFG.maxStates)) continue;
        H.n++;
        const prev = this._sPrev[s];
        const st = {
          seg: this._cand[this._sCi[s]], dir: this._sDir[s], t: this._sT[s],
          px: this._sPx[s], py: this._sPy[s], ox: 0, oy: 0, P: null, d: this._sD[s],
          prev, seed: this._sSeed[s], out: this._sOut[s] === 1, outRun: this._sRun[s],
          score: sc[s] - top, o0: null, _root: null, _cv: 0, _dv: 0, _dr: false,
        };
        st._root = prev ? prev._root : st;
        states.push(st);
      }
      for (let i = 0; i < n; i++) this._sPrev[i] = null;
      // The offset of each hypothesis, from its best state: a Kalman update
      // across that state's segment (along it, the position says nothing).
      for (const H of hyps) {
        H.alive = H.n > 0;
        H.best = null;
      }
      if (hyps.length > 1) {
        // Hypotheses far behind the best are dropped with their states.
        const lim = -CFG.hypPruneDiff;
        let m = 0;
        for (const st of states) {
          if (st.score > lim || hyps[st.seed] === hyps[states[0].seed]) states[m++] = st;
        }
        if (m < states.length) {
          states.length = m;
          for (const H of hyps) H.alive = false;
          for (const st of states) hyps[st.seed].alive = true;
        }
      }
      for (const st of states) {
        const H = hyps[st.seed];
        if (H.best) continue;
        H.best = st;
        H.score = st.score;
        if (st.out) {
          H.P = H.pp;
        } else {
          const u = updateAcross(H.x, H.y, H.pp, st.seg, rx, ry);
          H.x = u.x;
          H.y = u.y;
          H.P = u.P;
        }
      }
      for (const st of states) {
        const H = hyps[st.seed];
        st.ox = H.x;
        st.oy = H.y;
        st.P = H.P;
        if (st.out) continue;
        const seg = st.seg;
        let t = (rx - H.x - seg.a.x) * seg.ux + (ry - H.y - seg.a.y) * seg.uy;
        if (t < 0) t = 0;
        else if (t > seg.len) t = seg.len;
        st.t = t;
        st.px = seg.a.x + t * seg.ux;
        st.py = seg.a.y + t * seg.uy;
      }
      return states;
    }

    /** Emission of candidate ci under hypothesis h, computed once per step into the table E. */
    _emit(E, h, ci, rx, ry) {
      const i = h * this._nc + ci;
      if (E.done[i] !== this._estamp) {
        const H = this.hyps[h];
        emitInto(E, i, rx, ry, H.x, H.y, H.pp[0], H.pp[1], H.pp[2], this._cand[ci]);
        E.done[i] = this._estamp;
      }
      return i;
    }

    _step(ob) {
      const win = this.win, prev = win.length ? win[win.length - 1] : null;
      const pstates = prev ? prev.states : NO_STATES;
      const rx = ob._x, ry = ob._y, last = this.last;
      this._hist(ob);
      const L = last ? Math.hypot(rx - last.x, ry - last.y) : 0;
      const q = CFG.offsetDrift * CFG.offsetDrift * Math.max(L, 1);
      const hyps = prev ? this.hyps : NO_STATES;
      for (const H of hyps) if (H.alive) H.pp = [H.P[0] + q, H.P[1], H.P[2] + q];
      this._candidates(rx, ry, hyps);

      // Prediction: the best states driven on along the track.
      const np = Math.min(PREDICT_STATES, pstates.length);
      for (let i = 0; i < np; i++) {
        const pr = propagate(pstates[i], L);
        if (pr.over > CFG.endSlack) {
          this._predSeg[i] = null;
          continue;
        }
        this._predSeg[i] = pr.seg;
        this._predT[i] = pr.t;
        this._addCand(pr.seg);
      }
      if (this._nc === 0 && prev) {
        this._noMatch(ob);
        return;
      }

      const beta = CFG.beta + BETA_PER_M * L;
      const mvx = last ? rx - last.x : 0, mvy = last ? ry - last.y : 0, mvLen = Math.hypot(mvx, mvy);
      const against = mvLen > AGAINST_MIN_M && !ob.stopped, againstLim = AGAINST_COS * mvLen;
      this._candPrep(ob, mvx, mvy);
      this._slotsBegin();

      if (prev && this._nc > 0) {
        const maxD = REACH_FACTOR * L + REACH_PAD, stopped = !!ob.stopped;
        const E = this._fa, nc = this._nc;
        E.resize(hyps.length * nc);
        if (++this._estamp >= 0xffffffff) {
          E.done.fill(0);
          this._estamp = 1;
        }
        const mark = ++this._hmark;
        for (let ai = 0; ai < pstates.length; ai++) {
          const a = pstates[ai], h = a.seed, H = this.hyps[h], isBest = H.mark !== mark;
          H.mark = mark;
          const r1 = reachable(a, maxD, this._r1);
          let r2 = null;
          if (stopped) {
            const rev = this._rev;
            rev.seg = a.seg;
            rev.dir = -a.dir;
            rev.t = a.t;
            r2 = reachable(rev, maxD, this._r2);
          }
          const pseg = ai < np ? this._predSeg[ai] : null;
          if (isBest && H.grp >= 0) {
            // Re-entry onto a nearby track without a connection, from the
            // hypothesis' best state, onto the tracks near its position.
            const g0 = this._gOff[H.grp], g1 = g0 + this._gLen[H.grp];
            for (let k = g0; k < g1; k++) {
              const ci = this._gList[k], seg = this._cand[ci], ei = this._emit(E, h, ci, rx, ry);
              if (E.out[ei] === 1 || beyondDeadEnd(seg, E.vt[ei])) continue;
              const sc0 = a.score - CFG.jumpPenalty + E.ll[ei] + this._cHead[ci] - (seg.way === a.seg.way ? 0 : this._cWay[ci]);
              for (let dir = 1; dir >= -1; dir -= 2) {
                let sc = sc0;
                if (against && dir * this._cUmv[ci] < againstLim) sc -= CFG.againstPenalty;
                this._consider(ci, dir, h, sc, a, E.t[ei], E.px[ei], E.py[ei], E.d[ei], false, 0);
              }
            }
          }
          for (let ci = 0; ci < nc; ci++) {
            const seg = this._cand[ci];
            const kp = seg.id * 2 + 1, km = kp - 1;
            if (!(seg === a.seg || r1.has(kp) || r1.has(km) || (r2 !== null && (r2.has(kp) || r2.has(km))))) continue;
            const ei = this._emit(E, h, ci, rx, ry);
            if (beyondDeadEnd(seg, E.vt[ei])) continue;
            const out = E.out[ei] === 1, wayCost = seg.way === a.seg.way ? 0 : this._cWay[ci];
            const sc0 = E.ll[ei] + this._cHead[ci] - wayCost;
            let t = E.t[ei], px = E.px[ei], py = E.py[ei];
            const run = out ? a.outRun + L : 0;
            for (let pass = 0; pass < (stopped ? 2 : 1); pass++) {
              const r = pass === 0 ? r1 : r2, sDir = pass === 0 ? a.dir : -a.dir;
              let tt = t, ppx = px, ppy = py;
              if (pass === 0 && out && pseg === seg) {
                tt = this._predT[ai];
                ppx = seg.a.x + tt * seg.ux;
                ppy = seg.a.y + tt * seg.uy;
              }
              const base = a.score - (pass === 0 ? 0 : REVERSE_COST) + sc0;
              for (let dir = 1; dir >= -1; dir -= 2) {
                const D = routeDistRaw(a.seg, sDir, a.t, seg, dir, tt, r);
                if (Number.isNaN(D)) continue;
                let sc = base - Math.abs(D - L) / beta;
                if (against && dir * this._cUmv[ci] < againstLim) sc -= CFG.againstPenalty;
                this._consider(ci, dir, h, sc, a, tt, ppx, ppy, E.d[ei], out, run);
              }
            }
          }
        }
      }

      if (this._slotN === 0) this._chainStart(ob, prev, rx, ry, mvx, mvy, against, againstLim);
      if (this._slotN === 0) {
        this._noMatch(ob);
        return;
      }

      const states = this._survivors(rx, ry);
      this.misses = 0;
      const lastStep = win.length ? win[win.length - 1] : null;
      const cum = lastStep ? lastStep.cum + Math.hypot(rx - lastStep.pt._x, ry - lastStep.pt._y) : 0;
      win.push({ pt: ob, states, cum });
      this.last = { x: rx, y: ry };
      this._chainLen += L;
      if (win.length % COMPACT_EVERY === 0) this._compact();
      this._decide();
      this._updateOutputs();
      if (!this.recovering && !this._reopening && !this._confirmed && this.odo >= this._refitAt && this._reopen()) return;
      const best = win[win.length - 1].states[0];
      // A re-fit started here checks for giving up once it has ended.
      if (!this.recovering && best.outRun >= CFG.recoverStreakM && this._recover()) return;
      this._checkAbandon();
    }

    /**
     * Keeps in every window step only the states some path of the last step
     * passes through, so that a window held open for kilometres holds paths,
     * not every state ever considered.
     */
    _compact() {
      const win = this.win, st = ++this._cvStamp;
      for (const s of win[win.length - 1].states) {
        for (let x = s; x && x._cv !== st; x = x.prev) x._cv = st;
      }
      for (let i = 0; i < win.length - 1; i++) {
        const list = win[i].states;
        let m = 0;
        for (let k = 0; k < list.length; k++) if (list[k]._cv === st) list[m++] = list[k];
        list.length = m;
      }
    }

    /**
     * Compares the offset hypotheses by the scores of their best paths:
     * once one leads every other by decideMargin over at least decideMinM
     * of driving, the others are dropped, and the window can commit.
     */
    _decide() {
      const step = this.win[this.win.length - 1], lead = step.states[0].seed;
      // Hypotheses whose offsets have run together are one: the better stays.
      const alive = this.hyps.filter((H) => H.alive).sort((a, b) => b.score - a.score);
      let merged = false;
      for (let i = 1; i < alive.length; i++) {
        const H = alive[i];
        for (let j = 0; j < i; j++) {
          const K = alive[j];
          if (K.alive && Math.abs(K.x - H.x) + Math.abs(K.y - H.y) < HYP_MERGE_M) {
            H.alive = false;
            merged = true;
            break;
          }
        }
      }
      if (merged) step.states = step.states.filter((s) => this.hyps[s.seed].alive);
      const states = step.states;
      let second = -Infinity, cands = 0;
      for (const H of this.hyps) {
        if (!H.alive) continue;
        if (H.score > -CFG.decideMargin) cands++;
        if (H !== this.hyps[lead] && H.score > second) second = H.score;
      }
      this.cands = cands;
      if (second === -Infinity) return;
      if (-second >= CFG.decideMargin && this._chainLen >= CFG.decideMinM) {
        step.states = states.filter((s) => s.seed === lead);
        for (let h = 0; h < this.hyps.length; h++) if (h !== lead) this.hyps[h].alive = false;
        this.cands = 1;
      }
    }

    /**
     * While offsets still compete after refitAt metres, fits the offset
     * again to the whole undecided stretch (a longer line tells basins
     * apart that a short warm-up cannot); when that finds a basin no
     * hypothesis follows, the set is opened again: the stretch is matched
     * anew from the new basins and the current offsets. Returns whether a
     * re-fit started.
     */
    _reopen() {
      this._refitAt = this.odo + CFG.refitEveryM;
      const pts = [];
      for (const st of this.win) pts.push(st.pt);
      if (pts.length < WARM_MIN_POINTS) return false;
      // After a chain break the window can be short: then the history is the longer line.
      const win = this.win, span = win[win.length - 1].cum - win[0].cum;
      const line = span >= REFIT_MIN_M || pts.length >= this.hist.length ? pts : this.hist.slice();
      this._fitJob('reopen', line, null, null, (fit) => this._reopenFitted(fit, pts, initialCov(line).along));
      return true;
    }

    /** After a recovery the offset is confirmed again by a re-fit of the whole set, soon. */
    _unconfirm() {
      this._confirmed = false;
      this._refitAt = Math.min(this._refitAt, this.odo + CFG.refitAfterRecoverM);
    }

    /**
     * The end of the re-fit of the undecided stretch pts; al: the direction
     * of the fitted line when it is straight (its basins along the line are
     * one ridge: a hypothesis on the ridge follows them all).
     */
    _reopenFitted(fit, pts, al) {
      if (!fit.ok || this.phase !== 'tracking' || this.win.length !== pts.length || this.win[0].pt !== pts[0]) return;
      const alive = this.hyps.filter((H) => H.alive);
      const same = (a, c) => {
        const dx = c.x - a.x, dy = c.y - a.y;
        if (Math.hypot(dx, dy) < REOPEN_SAME_M) return true;
        return !!al && Math.abs(dx * al.uy - dy * al.ux) < RIDGE_ACROSS_M && Math.abs(dx * al.ux + dy * al.uy) <= CFG.alongSeedRange;
      };
      const known = (c) => alive.some((H) => same(H, c)) || this._tried.some((t) => same(t, c));
      const fresh = (fit.cands || [fit]).filter((c) => !known(c));
      if (!fresh.length) {
        // The longer line shows nothing new: once one hypothesis is left, it stands.
        if (alive.length === 1) this._confirmed = true;
        return;
      }
      for (const c of fresh) this._tried.push({ x: c.x, y: c.y });
      if (this._tried.length > TRIED_MAX) this._tried.splice(0, this._tried.length - TRIED_MAX);
      // The hypotheses followed so far come first, as they are (their
      // offsets were learned over the stretch); the new basins after them.
      const seeds = [];
      alive.sort((a, b) => b.score - a.score);
      for (const H of alive) seeds.push({ x: H.x, y: H.y, P: H.P, kept: true });
      for (const c of fresh) seeds.push({ x: c.x, y: c.y });
      const refitAt = this._refitAt;
      this.win = [];
      this.last = null;
      this.current = null;
      this.chainStarted = false;
      this.along = initialCov(pts).along;
      this._fitCands = seeds.length > 1 ? seeds : null;
      if (seeds.length === 1) this.offset = makeOffset(seeds[0].x, seeds[0].y, 'unsicher', fit.rms, this.offset.P);
      this.offset.rms = fit.rms;
      this._reopening = true;
      this._jobs.push({ obs: pts, i: 0, re: 0, done: () => {
        this._reopening = false;
        this._refitAt = refitAt;
      } });
    }

    /** Offset hypotheses for a new chain, each {x, y, P, prior}. */
    _seeds() {
      const off = this.offset, seeds = [];
      const fresh = !this.chainStarted;
      let base = fresh && this._fitCands && this._fitCands.length ? this._fitCands : [{ x: off.x, y: off.y }];
      if (fresh && this.along && base.length > 1) {
        // On a straight warm-up, basins along one ridge are one line: the
        // seeds along it cover them, so one yard cannot fill the set.
        const ux = this.along.ux, uy = this.along.uy, kept = [];
        for (const c of base) {
          if (!c.kept && kept.some((k) => {
            const dx = c.x - k.x, dy = c.y - k.y;
            return Math.abs(dx * uy - dy * ux) < RIDGE_ACROSS_M && Math.abs(dx * ux + dy * uy) <= CFG.alongSeedRange;
          })) continue;
          kept.push(c);
        }
        base = kept;
      }
      const sc = fresh ? CFG.offsetSigmaFit * CFG.offsetSigmaFit : 0;
      for (let c = 0; c < base.length && seeds.length < SEED_SLOTS; c++) {
        const b = base[c], rank = -CAND_RANK_COST * c;
        if (b.kept) {
          seeds.push({ x: b.x, y: b.y, P: b.P, prior: rank });
        } else if (fresh && this.along) {
          const ux = this.along.ux, uy = this.along.uy;
          const sa = SEED_SIGMA_ALONG * SEED_SIGMA_ALONG, sx = Math.max(sc, CFG.offsetSigma0 * CFG.offsetSigma0);
          const P = [sa * ux * ux + sx * uy * uy, (sa - sx) * ux * uy, sa * uy * uy + sx * ux * ux];
          const steps = Math.round(CFG.alongSeedRange / CFG.alongSeedStep);
          for (let j = 0; j <= 2 * steps && seeds.length < SEED_SLOTS; j++) {
            // From the middle out: 0, +1, −1, +2, …
            const i = j & 1 ? (j + 1) >> 1 : -(j >> 1);
            const k = i * CFG.alongSeedStep, w = k / CFG.offsetSigmaAlong;
            const x = b.x + k * ux, y = b.y + k * uy;
            if (seeds.some((s) => Math.hypot(s.x - x, s.y - y) < CFG.alongSeedStep / 2)) continue;
            seeds.push({ x, y, P, prior: -w * w / 2 + rank });
          }
        } else if (base.length > 1) {
          seeds.push({ x: b.x, y: b.y, P: [sc, 0, sc], prior: rank });
        } else {
          const grow = this.chainStarted ? CFG.offsetSigmaRestart * CFG.offsetSigmaRestart : 0;
          seeds.push({ x: off.x, y: off.y, P: [off.P[0] + grow, off.P[1], off.P[2] + grow], prior: 0 });
        }
      }
      return seeds;
    }

    /**
     * Every seed once more for each track near its corrected position: the
     * offset moved across that track so that the position lies on it. An
     * offset shared by a whole path cannot move to a neighbouring track by
     * itself, so each of a group of parallel tracks needs its own.
     */
    _acrossSeeds(seeds, rx, ry) {
      const g = this.g, ids = this._ids, out = [];
      const add = (sd) => {
        if (out.length >= MAX_HYPS) return;
        for (const o of out) if (Math.abs(o.x - sd.x) + Math.abs(o.y - sd.y) < SEED_DUP_M) return;
        out.push(sd);
      };
      for (const sd of seeds) {
        add(sd);
        const cx = rx - sd.x, cy = ry - sd.y, n = g._nearIds(cx, cy, SEED_ACROSS_M, ids);
        const near = [];
        for (let k = 0; k < n; k++) {
          const seg = g.segs[ids[k]];
          const f = RailGraph.project(seg, cx, cy);
          // Only feet square to the track: a foot clamped to a segment's end
          // would move the offset along the track as well.
          const ex = cx - f.px, ey = cy - f.py;
          if (f.d <= SEED_ACROSS_M && f.d >= SEED_OWN_M && Math.abs(ex * seg.ux + ey * seg.uy) < SEED_SQUARE_M) {
            near.push({ d: f.d, ex, ey, nx: -seg.uy, ny: seg.ux });
          }
        }
        near.sort((a, b) => a.d - b.d);
        for (let k = 0; k < near.length && k < SEED_ACROSS_MAX; k++) {
          const c = near[k];
          add({ x: sd.x + c.ex, y: sd.y + c.ey, P: narrowed(sd.P, c.nx, c.ny, CFG.offsetSigmaFit), prior: sd.prior });
        }
      }
      return out;
    }

    /** Starts a new chain of hypotheses from the seeds around the offset. */
    _chainStart(ob, prev, rx, ry, mvx, mvy, against, againstLim) {
      if (prev) this._commitAll();
      const seeds = this._acrossSeeds(this._seeds(), rx, ry);
      this.hyps = seeds.map((s) => ({ x: s.x, y: s.y, P: s.P, pp: s.P, alive: true, n: 0, best: null, score: 0, mark: 0 }));
      this._chainLen = 0;
      this._candidates(rx, ry, this.hyps);
      this._candPrep(ob, mvx, mvy);
      this._slotsBegin();
      const E = this._fb, nc = this._nc;
      E.resize(seeds.length * nc);
      if (++this._estamp >= 0xffffffff) {
        E.done.fill(0);
        this._estamp = 1;
      }
      for (let j = 0; j < seeds.length; j++) {
        const sd = seeds[j], H = this.hyps[j], g0 = this._gOff[H.grp], g1 = g0 + this._gLen[H.grp];
        for (let k = g0; k < g1; k++) {
          const ci = this._gList[k], seg = this._cand[ci], ei = this._emit(E, j, ci, rx, ry);
          if (beyondDeadEnd(seg, E.vt[ei])) continue;
          const out = E.out[ei] === 1, sc0 = E.ll[ei] + this._cHead[ci] - this._cWay[ci] + sd.prior;
          for (let dir = 1; dir >= -1; dir -= 2) {
            let sc = sc0;
            if (against && dir * this._cUmv[ci] < againstLim) sc -= CFG.againstPenalty;
            this._consider(ci, dir, j, sc, null, E.t[ei], E.px[ei], E.py[ei], E.d[ei], out, 0);
          }
        }
      }
      if (this._slotN === 0) return;
      this.chainStarted = true;
      this._fitCands = null;
    }

    // ---- Outputs, commits and recoveries

    /** Writes an output position (plane x, y) onto an observation, reusing its arrays. */
    _output(ob, x, y, w, oe, on, out) {
      const o = this.g.origin;
      let m = ob.m;
      if (!m) ob.m = m = [0, 0];
      m[0] = o.lat + y / o.ky;
      m[1] = o.lon + x / o.kx;
      ob.w = w;
      let oo = ob.o;
      if (!oo) ob.o = oo = [0, 0];
      oo[0] = oe;
      oo[1] = on;
      ob.out = out;
    }

    _assign(ob, s) {
      if (s.o0) this._output(ob, s.px, s.py, s.seg.way, s.o0[0], s.o0[1], s.out);
      else this._output(ob, s.px, s.py, s.seg.way, s.ox, s.oy, s.out);
    }

    /**
     * Index of the newest window step at which all states of the last step
     * share one ancestor, or −1. States of chains started apart (_root, the
     * chain's first state) never meet.
     */
    _convergence() {
      const win = this.win, last = win[win.length - 1].states, root = last[0]._root;
      let cur = this._cvA, nxt = this._cvB, cnt = 0;
      for (const s of last) {
        if (s._root !== root) return -1;
        cur[cnt++] = s;
      }
      let idx = win.length - 1;
      while (cnt > 1) {
        if (idx === 0) return -1;
        idx--;
        const st = ++this._cvStamp;
        let m = 0;
        for (let k = 0; k < cnt; k++) {
          const p = cur[k].prev;
          if (!p) return -1;
          if (p._cv !== st) {
            p._cv = st;
            nxt[m++] = p;
          }
        }
        const sw = cur;
        cur = nxt;
        nxt = sw;
        cnt = m;
      }
      return idx;
    }

    /** Latest window step lying more than maxLagM behind the newest, or −1. */
    _lagIndex() {
      const win = this.win, end = win[win.length - 1].cum - CFG.maxLagM;
      if (!(win[0].cum < end)) return -1;
      let lo = 0, hi = win.length - 1; // win[lo].cum < end <= win[hi].cum
      while (hi - lo > 1) {
        const mid = (lo + hi) >> 1;
        if (win[mid].cum < end) lo = mid;
        else hi = mid;
      }
      return lo;
    }

    _updateOutputs() {
      const win = this.win, n = win.length, lastStep = win[n - 1];
      const best = lastStep.states[0];
      // Provisional assignment along best's path. Where the path reaches a
      // state already assigned to its observation, the rest of it is as
      // before; points the last smoothing moved get their plain position back.
      for (const ob of this._smoothed) if (!ob.c && ob._as) this._assign(ob, ob._as);
      this._smoothed.length = 0;
      for (let s = best, i = n - 1; s && win[i].pt._as !== s; s = s.prev, i--) {
        this._assign(win[i].pt, s);
        win[i].pt._as = s;
      }
      this._smoothAlong();
      this._smoothBySpeed();

      // Until the offset stands confirmed, points are held (up to the lag
      // limit), so that a re-opened set can still place them anew.
      // The newest SPEED_HALF steps stay open as well: the speed still
      // places them with the points that follow.
      let limit = this._confirmed ? Math.min(this._convergence(), n - 2 - SPEED_HALF) : -1;
      // While the best path deviates, the steps from the one before the
      // deviation on stay, so that a recovery can re-fit and re-match them.
      if (best.out) {
        let s = best, i = n - 1;
        while (s && s.out) {
          s = s.prev;
          i--;
        }
        limit = Math.min(limit, i - 1);
      }
      const lag = this._lagIndex();
      if (lag >= 0 && lag > limit) {
        limit = lag;
        let anchor = best;
        for (let i = n - 1; i > limit; i--) anchor = anchor.prev;
        const stamp = ++this._dvStamp;
        lastStep.states = lastStep.states.filter((s) => this._descends(s, n - 1, limit, anchor, stamp));
      }
      if (limit >= 0) this._commit(limit + 1);

      let margin = NO_ALT_MARGIN;
      for (const s of lastStep.states) {
        if (s === best) continue;
        if (s.seg.way !== best.seg.way || Math.hypot(s.px - best.px, s.py - best.py) > ALT_DIST) {
          margin = -s.score;
          break;
        }
      }
      // The judgement changes only when the evidence does: sure from a
      // margin above SURE_MARGIN on, unsure again only below SURE_OFF, and
      // never while offset hypotheses still compete.
      if (this.cands > 1) this._sure = false;
      else if (margin > SURE_MARGIN) this._sure = true;
      else if (margin < SURE_OFF) this._sure = false;
      // The offset is certain only where it is also known along the track:
      // on a long straight only a curve tells the along part.
      const P = best.P, half = (P[0] + P[2]) / 2, sig = Math.sqrt(half + Math.sqrt(((P[0] - P[2]) / 2) ** 2 + P[1] * P[1]));
      if (!this._sure || sig > SURE_SIGMA_OFF) this._offSure = false;
      else if (sig <= SURE_SIGMA) this._offSure = true;
      const sure = this._sure, ll = this.g.toLatLon(best.px, best.py);
      this.current = { lat: ll.lat, lon: ll.lon, way: best.seg.way, d: best.d, sure };
      this.offset = makeOffset(best.ox, best.oy, this._offSure ? 'sicher' : 'unsicher', this.offset.rms, best.P);
    }

    /**
     * Whether state s of window step i descends from state anchor of step
     * limit. Verdicts are kept on the states passed (_dv = the filtering's
     * stamp), so that states sharing their past are walked back once.
     */
    _descends(s, i, limit, anchor, stamp) {
      const path = this._dvPath;
      let n = 0, x = s, verdict;
      for (;;) {
        if (x._dv === stamp) {
          verdict = x._dr;
          break;
        }
        if (i === limit) {
          verdict = x === anchor;
          break;
        }
        path[n++] = x;
        x = x.prev;
        i--;
        if (!x) {
          verdict = false;
          break;
        }
      }
      for (let k = 0; k < n; k++) {
        path[k]._dv = stamp;
        path[k]._dr = verdict;
      }
      return verdict;
    }

    /** Spreads a late correction of the offset over the last smoothM metres of best's path. */
    _smoothAlong() {
      const win = this.win, n = win.length, best = win[n - 1].states[0];
      const reN = win[n - 1].pt.re || 0, cumN = win[n - 1].cum;
      for (let s = best, i = n - 1; s; s = s.prev, i--) {
        const ob = win[i].pt, f = 1 - (cumN - win[i].cum) / CFG.smoothM;
        if (f <= 0 || ob.c || s.o0 || (ob.re || 0) !== reN) break;
        const dx = best.ox - s.ox, dy = best.oy - s.oy;
        if (Math.abs(dx) + Math.abs(dy) <= SMOOTH_MIN_DIFF) continue;
        const seg = s.seg;
        let t = (ob._x - (s.ox + f * dx) - seg.a.x) * seg.ux + (ob._y - (s.oy + f * dy) - seg.a.y) * seg.uy;
        if (t < 0) t = 0;
        else if (t > seg.len) t = seg.len;
        const o = this.g.origin;
        ob.m[0] = o.lat + (seg.a.y + t * seg.uy) / o.ky;
        ob.m[1] = o.lon + (seg.a.x + t * seg.ux) / o.kx;
      }
    }

    /**
     * Places the uncommitted points of best's path along the track by the
     * distance the speed says was driven: within a run of moving points
     * (times known, faster than SPEED_MIN_KMH, no turn round), the along
     * position of each is the distance driven since the run's start plus
     * the mean, over SPEED_HALF points either side, of how far the matched
     * positions lie ahead of that distance. The noise along the track,
     * which no single point can remove, averages out; across the track the
     * points stay on their segments.
     */
    _smoothBySpeed() {
      const win = this.win, n = win.length, path = this._spPath, from = Math.max(0, n - SPEED_TAIL);
      let i0 = n - 1;
      path[n - 1] = win[n - 1].states[0];
      while (i0 > from && path[i0].prev) {
        path[i0 - 1] = path[i0].prev;
        i0--;
      }
      let a = i0;
      while (a < n) {
        // A run: consecutive moving points whose travel keeps its direction.
        let b = a + 1;
        while (b < n && this._speedLink(win[b - 1].pt, path[b - 1], win[b].pt, path[b])) b++;
        if (b - a >= SPEED_MIN_RUN) this._smoothRun(a, b, path, a === from && from > 0 ? a + SPEED_HALF : a);
        a = b;
      }
      for (let i = i0; i < n; i++) path[i] = null;
    }

    /** Whether point q (state sq) continues the run of point p (state sp) by the speed. */
    _speedLink(p, sp, q, sq) {
      const tp = p.t, tq = q.t;
      if (!(typeof tp === 'number' && typeof tq === 'number' && tq > tp && tq - tp <= SPEED_MAX_GAP_MS)) return false;
      if (!(p.kmh > SPEED_MIN_KMH && q.kmh > SPEED_MIN_KMH) || q.stopped) return false;
      if (!(sp.seg.ux * sq.seg.ux * sp.dir * sq.dir + sp.seg.uy * sq.seg.uy * sp.dir * sq.dir > 0)) return false;
      // A step whose time says another distance than its positions (times of
      // arrival bunched or held up on the way) ends the run.
      const drove = (p.kmh + q.kmh) / 2 / 3.6 * (tq - tp) / 1000, step = Math.hypot(sq.px - sp.px, sq.py - sp.py);
      return Math.abs(step - drove) <= SPEED_STEP_M + SPEED_STEP_SHARE * drove;
    }

    /**
     * Smooths the run of window steps a … b − 1 on path (see _smoothBySpeed),
     * placing the points from step first on (those before were placed with
     * their whole neighbourhood when they were newer).
     */
    _smoothRun(a, b, path, first) {
      const win = this.win, m = b - a;
      if (this._spR.length < m + 1) this._spR = new Float64Array(2 * (m + 1));
      const R = this._spR; // prefix sums of (matched along − driven)
      let u = 0, drove = 0;
      R[0] = 0;
      for (let i = a; i < b; i++) {
        if (i > a) {
          const p = path[i - 1], q = path[i], dx = q.px - p.px, dy = q.py - p.py;
          const step = Math.hypot(dx, dy);
          u += dx * q.seg.ux * q.dir + dy * q.seg.uy * q.dir >= 0 ? step : -step;
          const o0 = win[i - 1].pt, o1 = win[i].pt;
          drove += (o0.kmh + o1.kmh) / 2 / 3.6 * (o1.t - o0.t) / 1000;
        }
        R[i - a + 1] = R[i - a] + (u - drove);
        win[i].pt._su = drove;
        win[i].pt._sr = u - drove;
      }
      // Speeds and times that do not tell the distance the positions show
      // (times of arrival rather than of the game, a speedometer of another
      // unit) leave the run as it is.
      if (Math.abs(u - drove) > SPEED_AGREE_SHARE * Math.abs(u) + SPEED_AGREE_M) return;
      const o = this.g.origin;
      for (let i = first; i < b; i++) {
        const ob = win[i].pt;
        if (ob.c) continue;
        const k = i - a, lo = Math.max(0, k - SPEED_HALF), hi = Math.min(m - 1, k + SPEED_HALF);
        let shift = (R[hi + 1] - R[lo]) / (hi - lo + 1) - ob._sr;
        if (shift > SPEED_MAX_SHIFT) shift = SPEED_MAX_SHIFT;
        else if (shift < -SPEED_MAX_SHIFT) shift = -SPEED_MAX_SHIFT;
        const s = path[i], seg = s.seg;
        let t = s.t + s.dir * shift;
        if (t < 0) t = 0;
        else if (t > seg.len) t = seg.len;
        ob.m[0] = o.lat + (seg.a.y + t * seg.uy) / o.ky;
        ob.m[1] = o.lon + (seg.a.x + t * seg.ux) / o.kx;
      }
    }

    _commit(k) {
      const win = this.win;
      if (k <= 0) return;
      for (let i = 0; i < k; i++) win[i].pt.c = true;
      win.splice(0, k);
      if (win.length) for (const s of win[0].states) s.prev = null;
      if (this.offset) this.onOffset(this._offsetInfo());
    }

    _commitAll() {
      if (this.win.length) this._commit(this.win.length);
      this.last = null;
    }

    _hist(ob) {
      if (ob._h) return;
      ob._h = true;
      const h = this.hist;
      if (h.length) {
        const p = h[h.length - 1], d = Math.hypot(ob._x - p._x, ob._y - p._y);
        this.histLen += d;
        this.odo += d;
      }
      h.push(ob);
      while (h.length > 2 && this.histLen > CFG.histM) {
        this.histLen -= Math.hypot(h[1]._x - h[0]._x, h[1]._y - h[0]._y);
        h.shift();
      }
    }

    /**
     * Starts a re-fit of the offset to the points of a lasting deviation
     * (they are matched again if it succeeds); returns whether it started.
     */
    _recover() {
      if (this.lastTry !== null && this.odo - this.lastTry < RECOVER_EVERY_M) return false;
      this.lastTry = this.odo;
      const win = this.win;
      let k = win.length - 1, s = win[k].states[0];
      while (s.out && s.prev && k > 0) {
        s = s.prev;
        k--;
      }
      const dev = [];
      for (let i = k + 1; i < win.length; i++) dev.push(win[i].pt);
      if (dev.length < RECOVER_MIN_POINTS) return false;
      const off = this.offset;
      this._fitJob('recover', dev, { x: off.x, y: off.y }, { radius: CFG.recoverRadius, step: RECOVER_STEP, localOnly: true },
        (fit) => {
          this._refitted(fit, k, dev);
          this._checkAbandon();
        });
      return true;
    }

    /**
     * The end of the re-fit of a deviation that began after window step k:
     * with a correction, the window is cut after k and the deviating points
     * dev are matched again.
     */
    _refitted(fit, k, dev) {
      if (!fit.ok) return;
      const win = this.win, off = this.offset;
      const cov = initialCov(dev);
      let cx = fit.x - off.x, cy = fit.y - off.y;
      const al = cov.along;
      if (al) {
        const a = cx * al.ux + cy * al.uy;
        cx -= a * al.ux;
        cy -= a * al.uy;
      }
      if (Math.hypot(cx, cy) < RECOVER_MIN_CORR) return;
      win.length = k + 1;
      const anchor = win[k], sc = CFG.offsetSigma0 * CFG.offsetSigma0;
      // The hypotheses of the anchor's states move by the correction.
      for (const H of this.hyps) H.moved = false;
      for (const st of anchor.states) {
        const H = this.hyps[st.seed];
        if (H.moved) continue;
        H.moved = true;
        H.alive = true;
        H.x = st.ox + cx;
        H.y = st.oy + cy;
        H.P = al ? [st.P[0] + sc * al.uy * al.uy, st.P[1] - sc * al.ux * al.uy, st.P[2] + sc * al.ux * al.ux] : cov.P.slice();
      }
      for (const H of this.hyps) if (!H.moved) H.alive = false;
      anchor.states = anchor.states.map((st) => ({
        seg: st.seg, dir: st.dir, t: st.t, px: st.px, py: st.py,
        ox: st.ox + cx, oy: st.oy + cy, P: this.hyps[st.seed].P,
        d: st.d, prev: st.prev, seed: st.seed, out: false, outRun: 0, score: st.score,
        o0: st.o0 || [st.ox, st.oy], _root: st._root, _cv: 0, _dv: 0, _dr: false,
      }));
      this.last = { x: anchor.pt._x, y: anchor.pt._y };
      this.offset = makeOffset(off.x + cx, off.y + cy, fit.ambiguous ? 'unsicher' : 'sicher', fit.rms, cov.P);
      this.along = al;
      this._unconfirm();
      this.recovering = true;
      this._jobs.push({ obs: dev, i: 0, re: this.recoveries + 1 });
    }

    _checkAbandon() {
      if (this.recovering || this.phase !== 'tracking' || !this.win.length) return;
      if (this.win[this.win.length - 1].states[0].outRun >= CFG.maxOutRunM) this._abandon();
    }

    /** Gives up a deviating path: its points are shown shifted by the offset only, and everything is committed. */
    _abandon() {
      const win = this.win;
      for (let s = win[win.length - 1].states[0], i = win.length - 1; s && s.out; s = s.prev, i--) {
        const ob = win[i].pt;
        this._output(ob, ob._x - s.ox, ob._y - s.oy, null, s.ox, s.oy, false);
      }
      this._commitAll();
    }

    /** An observation without candidate track or surviving state. */
    _noMatch(ob) {
      this._hist(ob);
      this._commitAll();
      const off = this.offset;
      this._output(ob, ob._x - off.x, ob._y - off.y, null, off.x, off.y, false);
      ob.c = true;
      this.misses++;
      if (!this.recovering && this.misses % LOSS_TRY_EVERY === 0 && this._recoverFromLoss()) return;
      this._lost();
    }

    /** The end of a miss that no re-fit after losing the tracks has ended. */
    _lost() {
      if (this.misses > LOSS_MAX) {
        const off = this.offset;
        this.carry = { x: off.x, y: off.y };
        this.hint = { e: off.x, n: off.y, known: false };
        this._hintTried = false;
        this.phase = 'warmup';
        this.offset = null;
        this.misses = 0;
        this.chainStarted = false;
      }
      this.current = null;
    }

    /**
     * Starts a re-fit of the offset to the recent history after the tracks
     * were lost; returns whether it started. When it fails, the miss ends
     * as one without it (_lost).
     */
    _recoverFromLoss() {
      const h = this.hist;
      let i = h.length - 1, covered = 0;
      while (i > 0 && covered < CFG.recoverWindowM) {
        covered += Math.hypot(h[i]._x - h[i - 1]._x, h[i]._y - h[i - 1]._y);
        i--;
      }
      const pts = h.slice(Math.max(0, i));
      if (pts.length < RECOVER_MIN_POINTS) return false;
      const off = this.offset;
      this._fitJob('loss', pts, { x: off.x, y: off.y }, { radius: CFG.recoverRadius, step: RECOVER_STEP, localOnly: true },
        (fit) => {
          if (!this._lossFitted(fit, pts)) this._lost();
        });
      return true;
    }

    /** The end of the re-fit after losing the tracks; returns whether it succeeded. */
    _lossFitted(fit, pts) {
      if (!fit.ok) return false;
      const cov = initialCov(pts);
      this.offset = makeOffset(fit.x, fit.y, 'unsicher', fit.rms, cov.P);
      this.along = cov.along;
      this.chainStarted = false;
      this.misses = 0;
      this.recoveries++;
      this._unconfirm();
      this.onOffset(this._offsetInfo());
      return true;
    }

    /** Commits everything the matcher holds except the queue. */
    flush() {
      while (this._jobs.length) this._jobItem();
      if (this.phase === 'tracking') this._commitAll();
      for (const ob of this.warm) ob.c = true;
      this.warm = [];
      this.warmLen = 0;
      this._warmTry = 0;
    }
  }

  // ---- Published ---------------------------------------------------------

  const api = { RailGraph, Matcher, CFG, reachable, fitOffset };
  // Parts used by the tests and tools in Node; not part of what the page uses.
  Object.defineProperty(api, 'internals', {
    value: {
      routeDist, beyondDeadEnd, propagate, angleDiffAxis, bearingOf, headingRad,
      searchOffset, pickMinima, initialCov, Reach, MinimaSink, emitInto, updateAcross, densityScore,
    },
    enumerable: false,
  });
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.OrvekMatcher = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
