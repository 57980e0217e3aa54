// Placement along the track: the uncommitted points placed along the best
// path by a filter of the distance the simulator's speed says was driven
// and the foot points, smoothed backwards.

'use strict';

const { CFG } = require('./settings.js');

const SMOOTH_MIN_DIFF = 0.5; //    m (east + north), smaller offset differences are not smoothed
const SPEED_MIN_KMH = 3; //        km/h, slower points end a run of the along filter
const SPEED_MAX_GAP_MS = 5000; //  ms, a longer gap between points ends it too
const SPEED_TAIL = 64; //          newest window steps placed again after each step

// Spread of the distance driven in a step by the speed: 0.5 % of it, at
// least 3 cm (the simulator's speed and times are exact well within that;
// more lets the foot points, and with them a lagging offset, pull the
// train along).
const ALONG_Q_SHARE = 0.005, ALONG_Q_MIN = 0.03;
const ALONG_MAX_SHIFT = 40; //     m, the along filter moves no point further than this
const ALONG_GATE = 3; //           σ, a step's distance driven and foot point agree within this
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
   * gap, or a step whose time says another distance than its positions).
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
      if (pred * pred <= ALONG_GATE * ALONG_GATE * (pq + R) && Math.abs(su - sd) <= ALONG_AGREE_SHARE * Math.abs(su) + ALONG_AGREE_M) {
        const k = pq / (pq + R);
        s._ad = pred;
        s._aq = pq;
        s._af = pred * (1 - k);
        s._ap = pq * (1 - k);
        s._a0 = false;
        s._su = su;
        s._sd = sd;
        s._aok = sp._aok || sd >= ALONG_PROBATION_M;
        return;
      }
    }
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
    for (let i = i0; i < n; i++) {
      const s = path[i];
      if (s._af === undefined || i === n - 1) {
        this._alongFilter(s, win[i].pt, i > i0 ? path[i - 1] : s.prev, i > 0 ? win[i - 1].pt : null);
      }
    }
    const o = this.g.origin;
    let sm = path[n - 1]._af;
    for (let i = n - 1; i >= i0; i--) {
      const s = path[i], ob = win[i].pt;
      if (i < n - 1) {
        const nx = path[i + 1];
        sm = nx._a0 ? s._af : s._af + s._ap / nx._aq * (sm - nx._ad);
      }
      if (ob.c) continue;
      const shift = s._aok ? Math.max(-ALONG_MAX_SHIFT, Math.min(ALONG_MAX_SHIFT, sm)) : 0;
      let seg = s.seg, t = s.t + s.dir * shift;
      if (t < 0 || t > seg.len) {
        // Beyond the segment: onto the path's segment before or after it,
        // where that one joins it there (a foot point just past a node).
        const ahead = (t > seg.len) === (s.dir > 0);
        const nb = ahead ? (i < n - 1 ? path[i + 1] : null) : (i > i0 ? path[i - 1] : null);
        const node = t > seg.len ? seg.b : seg.a, over = t > seg.len ? t - seg.len : -t;
        if (nb && nb.seg !== seg && (nb.seg.a === node || nb.seg.b === node)) {
          seg = nb.seg;
          t = seg.a === node ? over : seg.len - over;
        }
        if (t < 0) t = 0;
        else if (t > seg.len) t = seg.len;
      }
      ob.m[0] = o.lat + (seg.a.y + t * seg.uy) / o.ky;
      ob.m[1] = o.lon + (seg.a.x + t * seg.ux) / o.kx;
      if (seg.way !== s.seg.way) ob.w = seg.way;
      else if (ob.w !== s.seg.way) ob.w = s.seg.way;
    }
    for (let i = i0; i < n; i++) path[i] = null;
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

  /** Whether point q (state sq) continues the run of point p (state sp) by the speed. */
  _speedLink(p, sp, q, sq) {
    const tp = p.t, tq = q.t;
    if (!(typeof tp === 'number' && typeof tq === 'number' && tq > tp && tq - tp <= SPEED_MAX_GAP_MS)) return false;
    if (!(p.kmh > SPEED_MIN_KMH && q.kmh > SPEED_MIN_KMH) || q.stopped) return false;
    return sp.seg.ux * sq.seg.ux * sp.dir * sq.dir + sp.seg.uy * sq.seg.uy * sp.dir * sq.dir > 0;
  }

}

module.exports = { MatcherPlacement };
