// Placement along the track: the uncommitted points placed along the best
// path by a filter of the place along the track, driven by the distance
// the simulator's speed says, and of the offset with its gradient,
// updated by the raw positions and smoothed backwards; and how far back
// nothing to come moves them.

'use strict';

const { CFG, SPEED_HALF } = require('./settings.js');
const { moveAlong, reachable, routeDistRaw, Reach } = require('./routes.js');

const SPEED_MIN_KMH = 3; //        km/h, slower points end a run of the along filter
const SPEED_MAX_GAP_MS = 5000; //  ms, a longer gap between points ends it too
const SPEED_TAIL = 64; //          newest window steps placed again after each step
const PLACE_MIN_MOVE = 0.2; //     m, an older point moves only by more than this
const HOLD_MOVE_M = 0.3; //        m, points are committed once the offset still to come moves them less than this

// Spread of the distance driven in a step by the speed: 0.5 % of it, at
// least 3 cm (the simulator's speed and times are exact well within that;
// more lets the foot points, and with them a lagging offset, pull the
// train along).
const ALONG_Q_SHARE = 0.005, ALONG_Q_MIN = 0.03;
const FOOT_REACH_FACTOR = 1.6, FOOT_REACH_PAD = 20; // m, the way between two foot points is looked for within this of their chord
const ALONG_MAX_SHIFT = 40; //     m, the along filter moves no point further than this
const ALONG_GATE = 3; //           σ, a step's distance driven and foot point agree within this …
const ALONG_GATE_SKIPS = 2; //     … or the run goes on over at most this many points in a row that do not
// Since its fresh start, a run's distance driven and the path of its foot
// points agree within 10 % + 10 m (a lagging offset makes a few per mille),
// or speeds and times do not tell the distance (times of arrival rather
// than of the game, a speedometer of another unit) and the run starts
// afresh; its points move only once it has agreed over 50 m.
const ALONG_AGREE_SHARE = 0.1, ALONG_AGREE_M = 10, ALONG_PROBATION_M = 50;

// The coupled filter (_coupledStep): spread of a lead not driven on (m);
// spread of each part of the offset's gradient at a fresh start (2.5 m
// per km, the drift the offset filter allows for); per metre moved the
// random walk of the offset (m²) and of its gradient (1 m per km of it
// over a kilometre).
const C_LEAD_FREE = 100, C_RATE0 = 0.0025, C_OFF_Q = 0.01 * 0.01, C_RATE_Q = 0.001 * 0.001 / 1000;
const C_F = new Float64Array(25), C_T = new Float64Array(25), C_A = new Float64Array(5), C_B = new Float64Array(5);
const C_D = new Float64Array(5), C_DC = new Float64Array(5), C_E = new Float64Array(5), C_M = new Float64Array(25);
const LEAD_SIGMA = 1.5; //         m, the coupled offset's spread up to which a learned hint's hypothesis tracks under it

/** out = F P Fᵀ (5 × 5, row-major). */
function sandwich(F, P, out) {
  for (let r = 0; r < 5; r++) {
    for (let c = 0; c < 5; c++) {
      let v = 0;
      for (let k = 0; k < 5; k++) v += F[r * 5 + k] * P[k * 5 + c];
      C_T[r * 5 + c] = v;
    }
  }
  for (let r = 0; r < 5; r++) {
    for (let c = 0; c < 5; c++) {
      let v = 0;
      for (let k = 0; k < 5; k++) v += C_T[r * 5 + k] * F[c * 5 + k];
      out[r * 5 + c] = v;
    }
  }
}

/** Solves A x = b in place of b (5 × 5, partial pivoting); false when A is singular. */
function solve5(A, b) {
  const M = C_M;
  M.set(A);
  for (let c = 0; c < 5; c++) {
    let p = c, best = Math.abs(M[c * 5 + c]);
    for (let r = c + 1; r < 5; r++) {
      const v = Math.abs(M[r * 5 + c]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (!(best > 1e-300)) return false;
    if (p !== c) {
      for (let k = 0; k < 5; k++) {
        const t = M[c * 5 + k];
        M[c * 5 + k] = M[p * 5 + k];
        M[p * 5 + k] = t;
      }
      const t = b[c];
      b[c] = b[p];
      b[p] = t;
    }
    for (let r = c + 1; r < 5; r++) {
      const f = M[r * 5 + c] / M[c * 5 + c];
      if (f === 0) continue;
      for (let k = c; k < 5; k++) M[r * 5 + k] -= f * M[c * 5 + k];
      b[r] -= f * b[c];
    }
  }
  for (let c = 4; c >= 0; c--) {
    let v = b[c];
    for (let k = c + 1; k < 5; k++) v -= M[c * 5 + k] * b[k];
    b[c] = v / M[c * 5 + c];
  }
  return true;
}

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherPlacement {
  /**
   * The along filter of state s, kept on it (it depends on its ancestors
   * only): how far ahead of its foot point the train is, from the distance
   * driven since the state before (the speed, with a small spread) and
   * the foot point itself, whose spread along the track is the noise plus
   * what the offset's along part is unsure of. A straight shows nothing
   * of that part, and the offset falls behind its drift there; the
   * distance driven does not. _af: the filtered shift, _ap its variance;
   * _ad and _aq the same predicted before the foot point was seen, and
   * _a0 whether the filter started afresh there (a turn round, a stop, a
   * gap, or steps whose times say another distance than their positions,
   * for more than ALONG_GATE_SKIPS points in a row: one far-off foot point
   * is noise, and the distance driven carries the run over it); _am how
   * many such points lie just behind.
   */
  _alongFilter(s, ob, sp, op) {
    const ux = s.seg.ux, uy = s.seg.uy, P = s.P;
    const R = CFG.measSigma * CFG.measSigma + ux * ux * P[0] + 2 * ux * uy * P[1] + uy * uy * P[2];
    if (sp && sp._af !== undefined && this._speedLink(op, sp, ob, s)) {
      const u = this._footStep(sp, s);
      const drove = (op.kmh + ob.kmh) / 2 / 3.6 * (ob.t - op.t) / 1000;
      s._cd = drove;
      s._cu = u;
      const q = Math.max(ALONG_Q_MIN, ALONG_Q_SHARE * drove);
      const pred = sp._af + drove - u, pq = sp._ap + q * q;
      const su = sp._su + u, sd = sp._sd + drove;
      const inGate = pred * pred <= ALONG_GATE * ALONG_GATE * (pq + R);
      // A foot point outside the gate is a burst of noise: the distance
      // driven carries the run over it. Only one that lasts ends the run.
      if ((inGate || sp._am < ALONG_GATE_SKIPS) && Math.abs(su - sd) <= ALONG_AGREE_SHARE * Math.abs(su) + ALONG_AGREE_M) {
        const k = inGate ? pq / (pq + R) : 0;
        s._ad = pred;
        s._aq = pq;
        s._af = pred * (1 - k);
        s._ap = pq * (1 - k);
        s._a0 = false;
        s._am = inGate ? 0 : sp._am + 1;
        s._su = su;
        s._sd = sd;
        s._aok = sp._aok || sd >= ALONG_PROBATION_M;
        return;
      }
    }
    s._am = 0;
    s._cd = NaN;
    s._cu = 0;
    s._af = 0;
    s._ap = R;
    s._a0 = true;
    s._su = s._sd = 0;
    s._aok = false;
  }

  /**
   * Places the uncommitted points of best's path: by the coupled filter
   * (_coupledStep) smoothed backwards (Rauch–Tung–Striebel) over the whole
   * window, where a run of the speed has agreed with its foot points, else
   * at their foot points under its smoothed offset; the along filter,
   * smoothed over the newest SPEED_TAIL steps, tells which runs agree.
   *
   * Each step changes the smoothed values of the whole path, but below
   * the newest step whose state was on the path of the step before (m)
   * only by that step's change there, carried back through the smoother's
   * gains. Those belong to the states and are worked out once (_gainBack,
   * _offsetGain), so a step costs a matrix times a vector per state
   * instead of a solve, for the same values. The changes do not fade with
   * the distance (the offset's gradient carries them back over
   * kilometres), so they reach the whole window. An older point moves
   * only by more than PLACE_MIN_MOVE, and its place moves along the
   * track by no more than its shift does: only a point whose shift has
   * moved that far since it was last placed is placed again.
   */
  _placeAlong() {
    const win = this.win, n = win.length, path = this._spPath, N = win[n - 1].states[0];
    this._settled = this._settledIndex(N);
    let i0 = n - 1;
    path[i0] = N;
    while (i0 > 0 && path[i0].prev && path[i0].prev._af === undefined) {
      path[i0 - 1] = path[i0].prev;
      i0--;
    }
    const from = Math.max(0, n - SPEED_TAIL);
    while (i0 > from && path[i0].prev) {
      path[i0 - 1] = path[i0].prev;
      i0--;
    }
    let iw = i0;
    while (iw > 0 && path[iw].prev) {
      path[iw - 1] = path[iw].prev;
      iw--;
    }
    // Each placed point keeps the state it was placed for (_pl): from m
    // back the path is the one of the step before.
    let m = n - 2;
    while (m >= iw && win[m].pt._pl !== path[m]) m--;
    for (let i = i0; i < n; i++) {
      const s = path[i];
      if (s._af === undefined || i === n - 1) {
        const sp = i > i0 ? path[i - 1] : s.prev, ob = win[i].pt, op = i > 0 ? win[i - 1].pt : null;
        this._alongFilter(s, ob, sp, op);
        this._coupledStep(s, ob, sp, op);
      }
    }
    // Which runs agree, from the along filter over the tail; older steps keep what they were told.
    let runOk = path[n - 1]._aok;
    for (let i = n - 1; i >= i0; i--) {
      const s = path[i];
      if (i < n - 1 && path[i + 1]._a0) runOk = s._aok;
      s._rok = runOk;
    }
    const o = this.g.origin, dc = C_DC;
    let sm = path[n - 1]._af, dx = 0, dy = 0;
    for (let i = n - 1; i >= iw; i--) {
      const s = path[i], nx = i < n - 1 ? path[i + 1] : null, ob = win[i].pt, tail = i >= i0;
      if (i >= m) {
        const ox = s._sx, oy = s._sy;
        this._offsetSmooth(s, nx, i);
        this._coupledSmooth(s, nx, i === m ? dc : null);
        dx = s._sx - ox;
        dy = s._sy - oy;
      } else {
        const g = this._offsetGain(s, nx, i);
        if (g !== null) {
          const cx = g[0] * dx + g[1] * dy;
          dy = g[2] * dx + g[3] * dy;
          dx = cx;
          s._sx += dx;
          s._sy += dy;
        } else {
          dx = dy = 0;
        }
        this._coupledDelta(s, nx, dc);
      }
      ob._pl = s;
      if (tail && i < n - 1) {
        sm = nx._a0 ? s._af : s._af + s._ap / nx._aq * (sm - nx._ad);
      }
      if (ob.c) continue;
      const coupled = !s.out && !s.o0 && s._cs !== undefined;
      if (!coupled && !tail) continue;
      let shift;
      if (coupled) {
        const c = s._cs, ex = s.seg.ux * s.dir, ey = s.seg.uy * s.dir;
        shift = s._rok ? c[0] : ex * (s.ox - c[1]) + ey * (s.oy - c[2]);
        shift = Math.max(-ALONG_MAX_SHIFT, Math.min(ALONG_MAX_SHIFT, shift));
      } else {
        // The speed's shift is settled once SPEED_HALF points follow; it stays on the state.
        if (i >= n - 2 - SPEED_HALF || s._ash === undefined) s._ash = s._rok ? Math.max(-ALONG_MAX_SHIFT, Math.min(ALONG_MAX_SHIFT, sm)) : 0;
        shift = s._ash + this._smoothShift(s);
      }
      // A state new on the path stands at its foot point (_assign); _sw is the shift it was last placed by.
      if (i > m) s._sw = 0;
      else if (!tail && i < m && Math.abs(shift - s._sw) < PLACE_MIN_MOVE) continue;
      const { seg, t } = this._shifted(path, i, iw, shift);
      const lat = o.lat + (seg.a.y + t * seg.uy) / o.ky, lon = o.lon + (seg.a.x + t * seg.ux) / o.kx;
      if (!tail) {
        // An older point moves only by more than PLACE_MIN_MOVE (the page redraws what moves).
        const ey = (lat - ob.m[0]) * o.ky, ex = (lon - ob.m[1]) * o.kx;
        if (ex * ex + ey * ey < PLACE_MIN_MOVE * PLACE_MIN_MOVE) continue;
      }
      ob.m[0] = lat;
      ob.m[1] = lon;
      s._sw = shift;
      if (!s.out && !s.o0) {
        ob.o[0] = s._sx;
        ob.o[1] = s._sy;
      }
      if (seg.way !== s.seg.way) ob.w = seg.way;
      else if (ob.w !== s.seg.way) ob.w = s.seg.way;
    }
    this._leadOffset(N);
    for (let i = iw; i < n; i++) path[i] = null;
  }

  /**
   * Under a hint the drive fitted, once it stands confirmed and is the
   * only hypothesis left, the hypothesis tracks on under the coupled
   * filter's offset of N, the newest best state: its own offset is
   * updated only across the track, so on a straight it falls behind the
   * drift along it, and at the next curve or switch a track a few metres
   * off fits as well as the driven one. A learned hint (of the area, not
   * of the route) only once the coupled filter knows the offset within
   * LEAD_SIGMA in every direction: a stale one on a straight is known
   * only across it. Nowhere else: while offsets compete, or one is yet
   * to be confirmed by the line, an offset that the points pull along is
   * what tells it wrong.
   */
  _leadOffset(N) {
    if (!this._confirmed || !this._hinted || !this.hint || N.out || N.o0 || N._c0 !== false) return;
    let alive = 0;
    for (const H of this.hyps) if (H.alive) alive++;
    if (alive !== 1) return;
    const H = this.hyps[N.seed], m = N._cm, P = N._cP;
    if (!this.hint.known) {
      const a = P[6], b = P[7], c = P[12], worst = (a + c) / 2 + Math.sqrt(((a - c) / 2) ** 2 + b * b);
      if (worst > LEAD_SIGMA * LEAD_SIGMA) return;
    }
    H.x = m[1];
    H.y = m[2];
  }

  /**
   * The coupled filter of state s, kept on it (it depends on its
   * ancestors only): the train's lead along the track over its foot
   * point, the offset, and the offset's gradient (a, b: per metre moved
   * east it changes by (a, b), per metre north by (−b, a)), updated with
   * the whole residual of the raw position. The game's map is off from
   * the tracks' by a shift, a little scale and a little turn, so the
   * offset is a smooth function of the place: on a straight it changes
   * steadily with the distance, after a turn round it changes back, and
   * a curve shows it in both directions. The lead is driven on by the
   * distance the speed says (where the along filter's run goes on), so on
   * a straight the foot points tell how the offset moves along the
   * track, which updates across it never see; placed by their foot points
   * alone, the points lag by all of that drift. Nothing of it goes into
   * the tracking's scores: it only places the best path's points. _cm,
   * _cP: the filtered mean and covariance; _cmp, _cPp: the same
   * predicted; _cL: whether the lead was driven on; _cX, _cY: how far the
   * foot point moved since the state before; _c0: a fresh start.
   */
  _coupledStep(s, ob, sp, op) {
    const m = s._cm || (s._cm = new Float64Array(5)), P = s._cP || (s._cP = new Float64Array(25));
    const linked = sp && sp._cm !== undefined && sp.seed === s.seed && !s.o0 && !sp.o0 && sp.P &&
      (ob.re || 0) === ((op && op.re) || 0);
    if (linked) {
      // The train moved by about as much as its foot point; the offset
      // changes by the gradient times that move.
      const lam = !s._a0, Dl = lam ? s._cd : 0, dx = s.px - sp.px, dy = s.py - sp.py, Doff = Math.hypot(dx, dy);
      const mp = s._cmp || (s._cmp = new Float64Array(5)), Pp = s._cPp || (s._cPp = new Float64Array(25));
      const F = C_F;
      F.fill(0);
      for (let k = 0; k < 5; k++) F[k * 6] = 1;
      F[0] = lam ? 1 : 0;
      F[8] = dx;
      F[9] = -dy;
      F[13] = dy;
      F[14] = dx;
      const a = sp._cm;
      mp[0] = lam ? a[0] + Dl - s._cu : 0;
      mp[1] = a[1] + dx * a[3] - dy * a[4];
      mp[2] = a[2] + dy * a[3] + dx * a[4];
      mp[3] = a[3];
      mp[4] = a[4];
      sandwich(F, sp._cP, Pp);
      const qs = Math.max(ALONG_Q_MIN, ALONG_Q_SHARE * Math.abs(Dl));
      Pp[0] += lam ? qs * qs : C_LEAD_FREE * C_LEAD_FREE;
      Pp[6] += C_OFF_Q * Doff;
      Pp[12] += C_OFF_Q * Doff;
      Pp[18] += C_RATE_Q * Doff;
      Pp[24] += C_RATE_Q * Doff;
      m.set(mp);
      P.set(Pp);
      s._cL = lam;
      s._cX = dx;
      s._cY = dy;
      s._c0 = false;
    } else {
      m.fill(0);
      P.fill(0);
      m[1] = s.ox;
      m[2] = s.oy;
      const Ph = s.P || [CFG.offsetSigma0 ** 2, 0, CFG.offsetSigma0 ** 2];
      P[0] = C_LEAD_FREE * C_LEAD_FREE;
      P[6] = Ph[0];
      P[7] = P[11] = Ph[1];
      P[12] = Ph[2];
      P[18] = P[24] = C_RATE0 * C_RATE0;
      s._c0 = true;
    }
    // A foot point outside the along filter's gate, or a deviating one, is no measurement.
    if (s.out || !(s._a0 || s._am === 0)) return;
    const ex = s.seg.ux * s.dir, ey = s.seg.uy * s.dir, R = CFG.measSigma * CFG.measSigma;
    const y1 = ob._x - s.px - m[0] * ex - m[1], y2 = ob._y - s.py - m[0] * ey - m[2];
    const c1 = C_A, c2 = C_B; // P Hᵀ
    for (let r = 0; r < 5; r++) {
      c1[r] = P[r * 5] * ex + P[r * 5 + 1];
      c2[r] = P[r * 5] * ey + P[r * 5 + 2];
    }
    const s11 = ex * c1[0] + c1[1] + R, s12 = ex * c2[0] + c2[1], s22 = ey * c2[0] + c2[2] + R;
    const det = s11 * s22 - s12 * s12;
    if (!(det > 0)) return;
    const i11 = s22 / det, i12 = -s12 / det, i22 = s11 / det;
    const w1 = i11 * y1 + i12 * y2, w2 = i12 * y1 + i22 * y2;
    for (let r = 0; r < 5; r++) m[r] += c1[r] * w1 + c2[r] * w2;
    for (let r = 0; r < 5; r++) {
      const k1 = c1[r] * i11 + c2[r] * i12, k2 = c1[r] * i12 + c2[r] * i22;
      for (let c = 0; c < 5; c++) P[r * 5 + c] -= k1 * c1[c] + k2 * c2[c];
    }
  }

  /**
   * The smoothed mean of the coupled filter of s into s._cs, from that of
   * nx, the state after it on the path (Rauch–Tung–Striebel: s's filtered
   * mean, corrected by the gain times what nx's smoothed mean says beyond
   * its predicted). With d given, d receives how much s._cs changed.
   */
  _coupledSmooth(s, nx, d) {
    if (s._cm === undefined) {
      if (d) d.fill(0);
      return;
    }
    const cs = s._cs || (s._cs = new Float64Array(5));
    if (d) for (let k = 0; k < 5; k++) d[k] = -cs[k];
    cs.set(s._cm);
    const G = nx && nx._cs !== undefined ? this._gainBack(s, nx) : null;
    if (G !== null) {
      const v = C_D;
      for (let k = 0; k < 5; k++) v[k] = nx._cs[k] - nx._cmp[k];
      for (let r = 0; r < 5; r++) {
        cs[r] += G[r * 5] * v[0] + G[r * 5 + 1] * v[1] + G[r * 5 + 2] * v[2] + G[r * 5 + 3] * v[3] + G[r * 5 + 4] * v[4];
      }
    }
    if (d) for (let k = 0; k < 5; k++) d[k] += cs[k];
  }

  /**
   * Carries d, the change of nx's smoothed coupled mean, back onto s, the
   * state before it on the path, and leaves s's own change in d.
   */
  _coupledDelta(s, nx, d) {
    const G = s._cs !== undefined && nx._cs !== undefined ? this._gainBack(s, nx) : null;
    if (G === null) {
      d.fill(0);
      return;
    }
    const v = C_D, cs = s._cs;
    v.set(d);
    for (let r = 0; r < 5; r++) {
      d[r] = G[r * 5] * v[0] + G[r * 5 + 1] * v[1] + G[r * 5 + 2] * v[2] + G[r * 5 + 3] * v[3] + G[r * 5 + 4] * v[4];
      cs[r] += d[r];
    }
  }

  /**
   * The smoother's gain from nx back onto s, the state before it on the
   * path: P Fᵀ Pp⁻¹, with s's filtered covariance, the transition F into
   * nx and nx's predicted covariance; null where nx starts afresh or its
   * prediction is singular. Kept on nx, which has this one state before it.
   */
  _gainBack(s, nx) {
    if (nx._cG !== undefined) return nx._cG;
    if (nx._c0 !== false || s._cP === undefined) return null;
    const Pp = nx._cPp, P = s._cP, lam = nx._cL ? 1 : 0, dx = nx._cX, dy = nx._cY, e = C_E;
    const G = new Float64Array(25);
    // Column k of Pp⁻¹ (its row as well), through Fᵀ and P, is column k of the gain.
    for (let k = 0; k < 5; k++) {
      e.fill(0);
      e[k] = 1;
      if (!solve5(Pp, e)) {
        nx._cG = null;
        return null;
      }
      const f0 = lam * e[0], f1 = e[1], f2 = e[2], f3 = e[3] + dx * e[1] + dy * e[2], f4 = e[4] - dy * e[1] + dx * e[2];
      for (let r = 0; r < 5; r++) {
        G[r * 5 + k] = P[r * 5] * f0 + P[r * 5 + 1] * f1 + P[r * 5 + 2] * f2 + P[r * 5 + 3] * f3 + P[r * 5 + 4] * f4;
      }
    }
    nx._cG = G;
    return G;
  }

  /**
   * The smoothed offset of s (window step i) into s._sx, s._sy, from that
   * of nx, the state after it on the path (Rauch–Tung–Striebel over the
   * offset's random walk). A straight shows only the offset's part across
   * the track; how far it drifted along shows at the next curve, and the
   * smoother carries that back over the straight in proportion to how
   * unsure each point was of it, instead of leaving the points behind
   * where the offset was last seen along.
   */
  _offsetSmooth(s, nx, i) {
    s._sx = s.ox;
    s._sy = s.oy;
    const g = nx ? this._offsetGain(s, nx, i) : null;
    if (g === null) return;
    const dx = nx._sx - s.ox, dy = nx._sy - s.oy;
    s._sx += g[0] * dx + g[1] * dy;
    s._sy += g[2] * dx + g[3] * dy;
  }

  /**
   * The gain of the offset smoother from nx (window step i + 1) back onto
   * s: C = P (P + Q)⁻¹, Q = q I the drift between them; null where a chain
   * of another hypothesis, a re-based state or a re-match ends it. Kept on
   * nx.
   */
  _offsetGain(s, nx, i) {
    if (nx._sg !== undefined) return nx._sg;
    const win = this.win;
    let g = null;
    if (!(s.o0 || nx.o0 || s.seed !== nx.seed || !s.P || (win[i].pt.re || 0) !== (win[i + 1].pt.re || 0))) {
      const q = CFG.offsetDrift * CFG.offsetDrift * Math.max(win[i + 1].cum - win[i].cum, 1);
      const p0 = s.P[0], p1 = s.P[1], p2 = s.P[2], m0 = p0 + q, m2 = p2 + q, det = m0 * m2 - p1 * p1;
      if (det > 0) g = [(p0 * m2 - p1 * p1) / det, (p1 * m0 - p0 * p1) / det, (p1 * m2 - p2 * p1) / det, (p2 * m0 - p1 * p1) / det];
    }
    nx._sg = g;
    return g;
  }

  /**
   * The newest window step on the path of N (the newest step's best
   * state) that what is still to come along the track moves by less than
   * HOLD_MOVE_M, or the step before the path's first: a correction of the
   * newest offset along the track reaches a point in proportion to the
   * smoother's gains between them (on a straight about its own spread
   * along against the newest's), and the newest spread says how large
   * that correction can be.
   */
  _settledIndex(N) {
    const win = this.win, n = win.length, q0 = CFG.offsetDrift * CFG.offsetDrift;
    const ux = N.seg.ux, uy = N.seg.uy;
    const along = (P) => ux * ux * P[0] + 2 * ux * uy * P[1] + uy * uy * P[2];
    if (!N.P) return n - 1;
    let move = Math.sqrt(along(N.P)), b = N, i = n - 2;
    for (; i >= 0 && b.prev; i--) {
      const a = b.prev;
      if (!a.P || a.seed !== b.seed) return i;
      const pa = along(a.P);
      move *= pa / (pa + q0 * Math.max(win[i + 1].cum - win[i].cum, 1));
      if (move < HOLD_MOVE_M) return i;
      b = a;
    }
    return i;
  }

  /**
   * How far the smoothed offset of state s moves its point ahead along
   * its segment, against the offset the point was matched under.
   */
  _smoothShift(s) {
    return s._sx === undefined ? 0 : ((s.ox - s._sx) * s.seg.ux + (s.oy - s._sy) * s.seg.uy) * s.dir;
  }

  /**
   * Where the point of path[i] lies moved shift metres ahead of its foot
   * point: past an end of its segment, on along the track towards the
   * path's state after it (or before it, when moved back; path holds
   * states from step iw on), so that a point moved over one or more short
   * segments lands on the way the train is on there.
   */
  _shifted(path, i, iw, shift) {
    const s = path[i];
    const t = s.t + s.dir * shift;
    if (t >= 0 && t <= s.seg.len) return { seg: s.seg, t };
    const n = this.win.length, nb = shift >= 0 ? (i < n - 1 ? path[i + 1] : null) : (i > iw ? path[i - 1] : null);
    return moveAlong(s.seg, s.t, s.dir, shift, nb);
  }

  /**
   * How far the foot point of state s lies ahead of that of sp along the
   * track they drive (on s's direction): across a node the way round it,
   * not the chord, which at a sharp bend falls short by metres.
   */
  _footStep(sp, s) {
    const dx = s.px - sp.px, dy = s.py - sp.py, chord = Math.hypot(dx, dy);
    if (sp.seg === s.seg && sp.dir === s.dir) return s.dir * (s.t - sp.t);
    if (sp.seg !== s.seg) {
      const r = reachable(sp, FOOT_REACH_FACTOR * chord + FOOT_REACH_PAD, this._fr || (this._fr = new Reach()));
      const d = routeDistRaw(sp.seg, sp.dir, sp.t, s.seg, s.dir, s.t, r);
      if (!Number.isNaN(d)) return d;
    }
    return dx * s.seg.ux * s.dir + dy * s.seg.uy * s.dir >= 0 ? chord : -chord;
  }

  /** Whether point q (state sq) continues the run of point p (state sp) by the speed. */
  _speedLink(p, sp, q, sq) {
    const tp = p.t, tq = q.t;
    if (!(typeof tp === 'number' && typeof tq === 'number' && tq > tp && tq - tp <= SPEED_MAX_GAP_MS)) return false;
    if (!(p.kmh > SPEED_MIN_KMH && q.kmh > SPEED_MIN_KMH) || q.stopped) return false;
    return sp.seg.ux * sq.seg.ux * sp.dir * sq.dir + sp.seg.uy * sq.seg.uy * sp.dir * sq.dir > 0;
  }

}

module.exports = { MatcherPlacement };
