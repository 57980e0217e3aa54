// One step of tracking: the candidate segments of an observation under
// each offset hypothesis, the transitions from the kept states, and the
// states kept for the next step.

'use strict';

const { PREDICT_STATES, SEED_SLOTS, CFG } = require('./settings.js');
const { angleDiffAxis, bearingOf, headingRad, tableValue, grown, hypot2 } = require('./helpers.js');
const { reachable, routeDistRaw, beyondDeadEnd, propagate } = require('./routes.js');
const { emitInto, updateAcrossInto } = require('./offset_filter.js');

const REACH_FACTOR = 1.6, REACH_PAD = 60; // reachable distance: 1.6 × driven + 60 m
const BETA_PER_M = 0.15; //        transition spread per metre driven
const HEAD_MIN_KMH = 2; //         km/h, heading used above this speed
const HEAD_MAX_COST = 4; //        heading cost at most
const AGAINST_MIN_M = 3; //        m moved before the direction of motion counts
const AGAINST_COS = -0.5; //       more than 120° off the motion is running against it
const REVERSE_COST = 1; //         turning round while standing
const COMPACT_EVERY = 16; //      steps between compactions of the window
const HYP_MIN_STATES = 4; //      states every offset hypothesis keeps beyond maxStates
const HYP_STATES = 40; //          states kept per offset hypothesis, so that one cannot fill the step
const NO_STATES = [];

/**
 * Whether slot a goes before slot b: the higher score first, on equal
 * scores the slot considered first (a total order, so that any sort puts
 * the slots alike).
 */
function slotBefore(sc, a, b) {
  const x = sc[a], y = sc[b];
  return x > y || (!(y > x) && a < b);
}

/**
 * Sorts the slots order[lo..hi] in place by slotBefore: a quicksort on
 * the middle of three, short runs by insertion, without the boxed numbers
 * a comparator function returns to Array.prototype.sort.
 */
function sortSlots(order, sc, lo, hi) {
  while (hi - lo > 12) {
    const mid = (lo + hi) >> 1;
    if (slotBefore(sc, order[mid], order[lo])) swap(order, mid, lo);
    if (slotBefore(sc, order[hi], order[lo])) swap(order, hi, lo);
    if (slotBefore(sc, order[hi], order[mid])) swap(order, hi, mid);
    const pv = order[mid];
    let i = lo, j = hi;
    while (i <= j) {
      while (slotBefore(sc, order[i], pv)) i++;
      while (slotBefore(sc, pv, order[j])) j--;
      if (i <= j) swap(order, i++, j--);
    }
    // The shorter side by recursion, the longer by the loop: the depth stays logarithmic.
    if (j - lo < hi - i) {
      sortSlots(order, sc, lo, j);
      lo = i;
    } else {
      sortSlots(order, sc, i, hi);
      hi = j;
    }
  }
  for (let i = lo + 1; i <= hi; i++) {
    const v = order[i];
    let j = i - 1;
    while (j >= lo && slotBefore(sc, v, order[j])) {
      order[j + 1] = order[j];
      j--;
    }
    order[j + 1] = v;
  }
}

function swap(a, i, j) {
  const v = a[i];
  a[i] = a[j];
  a[j] = v;
}

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherTracking {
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
    return hypot2(dx - t * ux, dy - t * uy);
  }

  /**
   * Candidates around raw position (rx, ry) corrected by the offset (ox, oy)
   * of variances pxx, pyy east and north: the nearest segments within R, at most maxCand, in
   * the order of the grid query on equal distances. A segment's distance
   * from the step's first corrected position, less the shift to this one,
   * bounds its distance from below; segments whose bound keeps them out
   * are not measured.
   */
  _candFor(rx, ry, ox, oy, pxx, pyy) {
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
    const sig = Math.sqrt(Math.max(pxx, pyy, 0));
    const R = Math.min(CFG.candMax, CFG.candPad + 2 * sig);
    const cx = rx - ox, cy = ry - oy, g = this.g;
    if (this._nh === 1) {
      this._refX = cx;
      this._refY = cy;
    }
    const atRef = cx === this._refX && cy === this._refY;
    const shift = atRef ? 0 : hypot2(cx - this._refX, cy - this._refY) + 1e-9;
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
      H.grp = H.alive ? this._candFor(rx, ry, H.x, H.y, H.p0, H.p2) : -1;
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

  /**
   * Considers a state; per (directed segment, hypothesis) only the best
   * score stays, the first on equal scores. Its numbers come in _arg
   * (score, t, px, py, d, outRun): numbers passed to a call that is not
   * inlined are boxed, one object each, thousands of calls a step.
   */
  _consider(ci, dir, seed, prev, out) {
    const A = this._arg, score = A[0];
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
    this._sT[s] = A[1];
    this._sPx[s] = A[2];
    this._sPy[s] = A[3];
    this._sD[s] = A[4];
    this._sOut[s] = out ? 1 : 0;
    this._sRun[s] = A[5];
  }

  /** _consider of candidate ci from the emission at ei of table E. */
  _considerAt(ci, dir, seed, prev, E, ei, score, out) {
    const A = this._arg;
    A[0] = score;
    A[1] = E.t[ei];
    A[2] = E.px[ei];
    A[3] = E.py[ei];
    A[4] = E.d[ei];
    A[5] = 0;
    this._consider(ci, dir, seed, prev, out);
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
    const order = this._order, sc = this._sScore;
    for (let i = 0; i < n; i++) order[i] = i;
    sortSlots(order, sc, 0, n - 1);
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
        // What the placement keeps on a state, declared unset here: states
        // of one shape are read by the placement's loops over the window
        // without a lookup (and a boxed number) per field.
        _a0: undefined, _ad: undefined, _af: undefined, _am: undefined, _aok: undefined, _ap: undefined,
        _aq: undefined, _ash: undefined, _c0: undefined, _cG: undefined, _cL: undefined, _cP: undefined,
        _cPp: undefined, _cX: undefined, _cY: undefined, _cd: undefined, _cm: undefined, _cmp: undefined,
        _cs: undefined, _cu: undefined, _rok: undefined, _sd: undefined, _sg: undefined, _su: undefined,
        _sw: undefined, _sx: undefined, _sy: undefined,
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
      if (st.out) H.P = [H.p0, H.p1, H.p2];
      else updateAcrossInto(H, st.seg, rx, ry);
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

  /**
   * Emission of candidate ci under hypothesis h, computed once per step
   * into the table E; callers test E.done first, so that the numbers are
   * passed only where it is computed.
   */
  _emit(E, h, ci, rx, ry) {
    const i = h * this._nc + ci;
    emitInto(E, i, rx, ry, this.hyps[h], this._cand[ci]);
    E.done[i] = this._estamp;
  }

  /** Whether the emission at ei of E lies beyond a dead end of seg (beyondDeadEnd, called only past the slack). */
  _deadEndAt(E, ei, seg) {
    const vt = E.vt[ei];
    return !(Math.abs(vt) <= CFG.endSlack) && beyondDeadEnd(seg, vt);
  }

  _step(ob) {
    const win = this.win, prev = win.length ? win[win.length - 1] : null;
    const pstates = prev ? prev.states : NO_STATES;
    const rx = ob._x, ry = ob._y, last = this.last;
    this._hist(ob);
    const L = last ? hypot2(rx - last.x, ry - last.y) : 0;
    const q = CFG.offsetDrift * CFG.offsetDrift * Math.max(L, 1);
    const hyps = prev ? this.hyps : NO_STATES;
    // The offset's covariance predicted over the metres driven (p0, p1, p2),
    // kept as numbers: a new array holds it only once a state takes it.
    for (const H of hyps) {
      if (!H.alive) continue;
      const P = H.P;
      H.p0 = P[0] + q;
      H.p1 = P[1];
      H.p2 = P[2] + q;
    }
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
    const mvx = last ? rx - last.x : 0, mvy = last ? ry - last.y : 0, mvLen = hypot2(mvx, mvy);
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
      const mark = ++this._hmark, estamp = this._estamp;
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
            const ci = this._gList[k], seg = this._cand[ci], ei = h * nc + ci;
            if (E.done[ei] !== estamp) this._emit(E, h, ci, rx, ry);
            if (E.out[ei] === 1 || this._deadEndAt(E, ei, seg)) continue;
            const sc0 = a.score - CFG.jumpPenalty + E.ll[ei] + this._cHead[ci] - (seg.way === a.seg.way ? 0 : this._cWay[ci]);
            for (let dir = 1; dir >= -1; dir -= 2) {
              let sc = sc0;
              if (against && dir * this._cUmv[ci] < againstLim) sc -= CFG.againstPenalty;
              this._considerAt(ci, dir, h, a, E, ei, sc, false);
            }
          }
        }
        for (let ci = 0; ci < nc; ci++) {
          const seg = this._cand[ci];
          const kp = seg.id * 2 + 1, km = kp - 1;
          if (!(seg === a.seg || r1.has(kp) || r1.has(km) || (r2 !== null && (r2.has(kp) || r2.has(km))))) continue;
          const ei = h * nc + ci;
          if (E.done[ei] !== estamp) this._emit(E, h, ci, rx, ry);
          if (this._deadEndAt(E, ei, seg)) continue;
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
              const A = this._arg;
              A[0] = sc;
              A[1] = tt;
              A[2] = ppx;
              A[3] = ppy;
              A[4] = E.d[ei];
              A[5] = run;
              this._consider(ci, dir, h, a, out);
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
    const cum = lastStep ? lastStep.cum + hypot2(rx - lastStep.pt._x, ry - lastStep.pt._y) : 0;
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

  /** Starts a new chain of hypotheses from the seeds around the offset. */
  _chainStart(ob, prev, rx, ry, mvx, mvy, against, againstLim) {
    if (prev) this._commitAll();
    const seeds = this._hintPriors(this._acrossSeeds(this._seeds(), rx, ry));
    this.hyps = seeds.map((s) => ({
      x: s.x, y: s.y, P: s.P, p0: s.P[0], p1: s.P[1], p2: s.P[2], alive: true, n: 0, best: null, score: 0, mark: 0,
      grp: -1, moved: false,
    }));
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
        const ci = this._gList[k], seg = this._cand[ci], ei = j * nc + ci;
        if (E.done[ei] !== this._estamp) this._emit(E, j, ci, rx, ry);
        if (this._deadEndAt(E, ei, seg)) continue;
        const out = E.out[ei] === 1, sc0 = E.ll[ei] + this._cHead[ci] - this._cWay[ci] + sd.prior;
        for (let dir = 1; dir >= -1; dir -= 2) {
          let sc = sc0;
          if (against && dir * this._cUmv[ci] < againstLim) sc -= CFG.againstPenalty;
          this._considerAt(ci, dir, j, null, E, ei, sc, out);
        }
      }
    }
    if (this._slotN === 0) return;
    this.chainStarted = true;
    this._fitCands = null;
  }
}

module.exports = { MatcherTracking };
