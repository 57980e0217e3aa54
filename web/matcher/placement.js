// Placement along the track: the uncommitted points spread along the best
// path by the distance the simulator's speed says was driven.

'use strict';

const { SPEED_HALF, CFG } = require('./settings.js');

const SMOOTH_MIN_DIFF = 0.5; //    m (east + north), smaller offset differences are not smoothed
const SPEED_MIN_KMH = 3; //        km/h, slower points end a run placed by the speed
const SPEED_MAX_GAP_MS = 5000; //  ms, a longer gap between points ends it too
const SPEED_MIN_RUN = 5; //        points a run needs
const SPEED_AGREE_SHARE = 0.1, SPEED_AGREE_M = 10; // a run's driven distance and path length agree within 10 % + 10 m …
const SPEED_MAX_SHIFT = 6; //      m, … and no point is moved further than this (twice the noise along the track)
const SPEED_STEP_M = 5, SPEED_STEP_SHARE = 0.25; // a step's time and positions agree within 5 m + 25 %
const SPEED_TAIL = 64; //          newest window steps placed again after each step

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherPlacement {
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
}

module.exports = { MatcherPlacement };
