// Outputs and commits: the best path written onto the observations, the
// certainty of track and offset, and the points committed behind the lag.

'use strict';

const { SPEED_HALF, CFG } = require('./settings.js');
const { makeOffset } = require('./offset_filter.js');
const { nearHint } = require('./helpers.js');

const ALT_DIST = 2.5; //           m, a rival position this far off makes the position unsure …
const SURE_MARGIN = 3; //          … unless it scores more than this below the best;
const SURE_OFF = 1; //            once sure, it takes a rival within this to make it unsure again
const SURE_SIGMA = 5, SURE_SIGMA_OFF = 6; // m, an offset is certain up to this spread in its worst direction, uncertain again beyond the second
const NO_ALT_MARGIN = 99; //       margin of a position without any rival
const SURE_OUT_M = 30; //         m, an offset whose best path has deviated this long is not certain
const SETTLE_M = 200; //          m of the best path over which a certain offset has moved no more than that spread

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherCommits {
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
    // before.
    for (let s = best, i = n - 1; s && win[i].pt._as !== s; s = s.prev, i--) {
      this._assign(win[i].pt, s);
      win[i].pt._as = s;
    }
    this._placeAlong();

    // Until the offset stands confirmed, points are held (up to the lag
    // limit), so that a re-opened set can still place them anew.
    // The newest SPEED_HALF steps stay open as well: the speed still
    // places them with the points that follow.
    // So are those that a correction of the offset along the track still
    // to come would move (a straight whose offset along shows at its end).
    let limit = this._confirmed ? Math.min(this._convergence(), n - 2 - SPEED_HALF, this._settled) : -1;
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
    // While points wait for a curve, the offset is still reported as it
    // stands, step by step, as commits report it: it is the offset of
    // where the train is now (learned for the area it drives through).
    else if (this._confirmed && this.offset) this.onOffset(this._offsetInfo());

    // Margins of the best state over the best rival position, of any
    // offset and of an offset further than sureOffsetM from the best's.
    // Under a hint the drive fits, an offset within its reach agrees with
    // it as the best's does: the hint chooses between them (_decide).
    let margin = NO_ALT_MARGIN, marginFar = NO_ALT_MARGIN;
    const hint = this._hinted ? this.hint : null, hinted = nearHint(hint, best.ox, best.oy);
    for (const s of lastStep.states) {
      if (s === best) continue;
      if (s.seg.way !== best.seg.way || Math.hypot(s.px - best.px, s.py - best.py) > ALT_DIST) {
        if (margin === NO_ALT_MARGIN) margin = -s.score;
        if (Math.hypot(s.ox - best.ox, s.oy - best.oy) > CFG.sureOffsetM && !(hinted && nearHint(hint, s.ox, s.oy))) {
          marginFar = -s.score;
          break;
        }
      }
    }
    // The judgement changes only when the evidence does: sure from a
    // margin above SURE_MARGIN on, unsure again only below SURE_OFF, and
    // never while offset hypotheses still compete.
    if (this.cands > 1) this._sure = false;
    else if (margin > SURE_MARGIN) this._sure = true;
    else if (margin < SURE_OFF) this._sure = false;
    // The offset is certain where every rival offset lies within
    // sureOffsetM of it, though the track may still be open between
    // parallel tracks, and only where it is also known along the track:
    // on a long straight only a curve tells the along part.
    if (this.candsFar > 0) this._sureFar = false;
    else if (marginFar > SURE_MARGIN) this._sureFar = true;
    else if (marginFar < SURE_OFF) this._sureFar = false;
    const P = best.P, half = (P[0] + P[2]) / 2, sig = Math.sqrt(half + Math.sqrt(((P[0] - P[2]) / 2) ** 2 + P[1] * P[1]));
    // Nor while the offset still moves: one that the evidence has pulled
    // by more than the spread it claims over the last SETTLE_M has not
    // settled, and that spread is not to be trusted.
    const moved = this._offsetMoved(best);
    if (!this._sureFar || sig > SURE_SIGMA_OFF || moved > SURE_SIGMA_OFF) this._offSure = false;
    else if (sig <= SURE_SIGMA && moved <= SURE_SIGMA) this._offSure = true;
    // Nor is it certain before a longer line, a hint it fits or the
    // competition of its hypotheses over decideMinM has confirmed it: a
    // short stretch fits a wrong basin as closely, and a lone hypothesis
    // has no rival to lead. The competition tells only which of the
    // offsets seeded is best; that the truth was among them, only a fit of
    // the line over the whole range can tell: the winner stands once the
    // last re-fit of the line lists its basin. Nor is it certain while the
    // points run beside its tracks.
    const offSure = this._offSure && best.outRun < SURE_OUT_M &&
      (this._confirmed || (hinted && this._hintStands(best)) || (this._chainLen >= CFG.decideMinM && this._lineLists(best.ox, best.oy, best.P)));
    const sure = this._sure, ll = this.g.toLatLon(best.px, best.py);
    this.current = { lat: ll.lat, lon: ll.lon, way: best.seg.way, d: best.d, sure };
    this.offset = makeOffset(best.ox, best.oy, offSure ? 'sicher' : 'unsicher', this.offset.rms, best.P);
  }

  /** How far the offset of best, the newest step's best state, moved over the last SETTLE_M of its path (m). */
  _offsetMoved(best) {
    const win = this.win, end = win[win.length - 1].cum - SETTLE_M;
    let s = best;
    for (let i = win.length - 1; i > 0 && s.prev && win[i].cum > end; i--) s = s.prev;
    return Math.hypot(best.ox - s.ox, best.oy - s.oy);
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
}

module.exports = { MatcherCommits };
