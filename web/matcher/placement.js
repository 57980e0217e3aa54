// Placement along the track: the uncommitted points placed along the best
// path by a filter of the distance the simulator's speed says was driven
// and the foot points, smoothed backwards, under the path's offsets
// smoothed backwards too; and how far back nothing to come moves them.

'use strict';

const { CFG, SPEED_HALF } = require('./settings.js');
const { moveAlong } = require('./routes.js');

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
const ALONG_MAX_SHIFT = 40; //     m, the along filter moves no point further than this
const ALONG_GATE = 3; //           σ, a step's distance driven and foot point agree within this …
const ALONG_GATE_SKIPS = 2; //     … or the run goes on over at most this many points in a row that do not
// Since its fresh start, a run's distance driven and the path of its foot
// points agree within 10 % + 10 m (a lagging offset makes a few per mille),
// or speeds and times do not tell the distance (times of arrival rather
// than of the game, a speedometer of another unit) and the run starts
// afresh; its points move only once it has agreed over 50 m.
const ALONG_AGREE_SHARE = 0.1, ALONG_AGREE_M = 10, ALONG_PROBATION_M = 50;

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
      const dx = s.px - sp.px, dy = s.py - sp.py, step = Math.hypot(dx, dy);
      const u = dx * ux * s.dir + dy * uy * s.dir >= 0 ? step : -step;
      const drove = (op.kmh + ob.kmh) / 2 / 3.6 * (ob.t - op.t) / 1000;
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
    s._af = 0;
    s._ap = R;
    s._a0 = true;
    s._su = s._sd = 0;
    s._aok = false;
  }

  /**
   * Places the uncommitted points of best's path by the along filter,
   * smoothed backwards (Rauch–Tung–Striebel) over the newest SPEED_TAIL
   * steps.
   */
  _placeAlong() {
    const win = this.win, n = win.length, path = this._spPath;
    let i0 = n - 1;
    path[i0] = win[i0].states[0];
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
    this._smoothOffsets(path, iw);
    this._settled = this._settledIndex(path, iw);
    this._placeSmoothed(path, iw, i0, iw);
    for (let i = i0; i < n; i++) {
      const s = path[i];
      if (s._af === undefined || i === n - 1) {
        this._alongFilter(s, win[i].pt, i > i0 ? path[i - 1] : s.prev, i > 0 ? win[i - 1].pt : null);
      }
    }
    const o = this.g.origin;
    let sm = path[n - 1]._af, runOk = path[n - 1]._aok;
    for (let i = n - 1; i >= i0; i--) {
      const s = path[i], ob = win[i].pt;
      if (i < n - 1) {
        const nx = path[i + 1];
        sm = nx._a0 ? s._af : s._af + s._ap / nx._aq * (sm - nx._ad);
        // A run that has agreed with its foot points over ALONG_PROBATION_M
        // places its points from its start on.
        if (nx._a0) runOk = s._aok;
      }
      if (ob.c) continue;
      // The speed's shift is settled once SPEED_HALF points follow; it stays on the state.
      if (i >= n - 2 - SPEED_HALF || s._ash === undefined) s._ash = runOk ? Math.max(-ALONG_MAX_SHIFT, Math.min(ALONG_MAX_SHIFT, sm)) : 0;
      const { seg, t } = this._shifted(path, i, iw, s._ash + this._smoothShift(s));
      ob.m[0] = o.lat + (seg.a.y + t * seg.uy) / o.ky;
      ob.m[1] = o.lon + (seg.a.x + t * seg.ux) / o.kx;
      if (!s.out && !s.o0) {
        ob.o[0] = s._sx;
        ob.o[1] = s._sy;
      }
      if (seg.way !== s.seg.way) ob.w = seg.way;
      else if (ob.w !== s.seg.way) ob.w = s.seg.way;
    }
    for (let i = iw; i < n; i++) path[i] = null;
  }

  /**
   * The offsets of path (best's states, from window step i0 on) smoothed
   * backwards (Rauch–Tung–Striebel over the offset's random walk) into
   * each state's _sx, _sy. A straight shows only the offset's part across
   * the track; how far it drifted along shows at the next curve, and the
   * smoother carries that back over the straight in proportion to how
   * unsure each point was of it, instead of leaving the points behind
   * where the offset was last seen along. A chain of another hypothesis,
   * a re-based state or a re-match ends it.
   */
  _smoothOffsets(path, i0) {
    const win = this.win, n = win.length, q0 = CFG.offsetDrift * CFG.offsetDrift;
    let b = path[n - 1];
    b._sx = b.ox;
    b._sy = b.oy;
    for (let i = n - 2; i >= i0; i--) {
      const a = path[i];
      a._sx = a.ox;
      a._sy = a.oy;
      if (a.o0 || b.o0 || a.seed !== b.seed || !a.P || (win[i].pt.re || 0) !== (win[i + 1].pt.re || 0)) {
        b = a;
        continue;
      }
      // C = P_a (P_a + Q)⁻¹, Q = q I: the gain of the state after on this one.
      const q = q0 * Math.max(win[i + 1].cum - win[i].cum, 1);
      const p0 = a.P[0], p1 = a.P[1], p2 = a.P[2], m0 = p0 + q, m2 = p2 + q, det = m0 * m2 - p1 * p1;
      if (det > 0) {
        const dx = b._sx - a.ox, dy = b._sy - a.oy;
        a._sx += ((p0 * m2 - p1 * p1) * dx + (p1 * m0 - p0 * p1) * dy) / det;
        a._sy += ((p1 * m2 - p2 * p1) * dx + (p2 * m0 - p1 * p1) * dy) / det;
      }
      b = a;
    }
  }

  /**
   * The newest window step from path[i0] on that what is still to come
   * along the track moves by less than HOLD_MOVE_M, or i0 − 1: a
   * correction of the newest offset along the track reaches a point in
   * proportion to the smoother's gains between them (on a straight about
   * its own spread along against the newest's), and the newest spread
   * says how large that correction can be.
   */
  _settledIndex(path, i0) {
    const win = this.win, n = win.length, q0 = CFG.offsetDrift * CFG.offsetDrift;
    const N = path[n - 1], ux = N.seg.ux, uy = N.seg.uy;
    const along = (P) => ux * ux * P[0] + 2 * ux * uy * P[1] + uy * uy * P[2];
    if (!N.P) return n - 1;
    let move = Math.sqrt(along(N.P));
    for (let i = n - 2; i >= i0; i--) {
      const a = path[i];
      if (!a.P || a.seed !== path[i + 1].seed) return i;
      const pa = along(a.P);
      move *= pa / (pa + q0 * Math.max(win[i + 1].cum - win[i].cum, 1));
      if (move < HOLD_MOVE_M) return i;
    }
    return i0 - 1;
  }

  /**
   * How far the smoothed offset of state s moves its point ahead along
   * its segment, against the offset the point was matched under.
   */
  _smoothShift(s) {
    return s._sx === undefined ? 0 : ((s.ox - s._sx) * s.seg.ux + (s.oy - s._sy) * s.seg.uy) * s.dir;
  }

  /**
   * Places the uncommitted points of path older than step i1 at their
   * foot points under the smoothed offset, shifted as the speed last
   * placed them (_placeAlong); a point moves only when that
   * changes its place by more than PLACE_MIN_MOVE (the page redraws what
   * moves).
   */
  _placeSmoothed(path, i0, i1, iw) {
    const win = this.win, o = this.g.origin;
    for (let i = i0; i < i1; i++) {
      const s = path[i], ob = win[i].pt;
      if (ob.c || s.out || s.o0) continue;
      const { seg, t } = this._shifted(path, i, iw, (s._ash || 0) + this._smoothShift(s));
      const lat = o.lat + (seg.a.y + t * seg.uy) / o.ky, lon = o.lon + (seg.a.x + t * seg.ux) / o.kx;
      const dy = (lat - ob.m[0]) * o.ky, dx = (lon - ob.m[1]) * o.kx;
      if (dx * dx + dy * dy < PLACE_MIN_MOVE * PLACE_MIN_MOVE) continue;
      ob.m[0] = lat;
      ob.m[1] = lon;
      ob.o[0] = s._sx;
      ob.o[1] = s._sy;
      ob.w = seg.way;
    }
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

  /** Whether point q (state sq) continues the run of point p (state sp) by the speed. */
  _speedLink(p, sp, q, sq) {
    const tp = p.t, tq = q.t;
    if (!(typeof tp === 'number' && typeof tq === 'number' && tq > tp && tq - tp <= SPEED_MAX_GAP_MS)) return false;
    if (!(p.kmh > SPEED_MIN_KMH && q.kmh > SPEED_MIN_KMH) || q.stopped) return false;
    return sp.seg.ux * sq.seg.ux * sp.dir * sq.dir + sp.seg.uy * sq.seg.uy * sp.dir * sq.dir > 0;
  }

}

module.exports = { MatcherPlacement };
