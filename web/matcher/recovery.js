// Recoveries: re-fitting the offset after the best path deviates (over the
// whole range while no longer line has confirmed it, else locally),
// and after the tracks are lost altogether.

'use strict';

const { CFG } = require('./settings.js');
const { initialCov } = require('./offset_fit.js');
const { makeOffset } = require('./offset_filter.js');
const { tailStart } = require('./helpers.js');

const RECOVER_EVERY_M = 50; //     m driven between recovery attempts after a deviation
const RECOVER_MIN_POINTS = 8; //   deviating points a re-fit needs
const RECOVER_MIN_CORR = 3; //     m, smaller corrections are not applied
const RECOVER_STEP = 3; //         m, step of the local re-fit
const LOSS_TRY_EVERY = 4; //       consecutive misses between re-fits after losing the tracks
const LOSS_MAX = 60; //            consecutive misses after which the line counts as missing

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherRecovery {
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
    const local = () => {
      const off = this.offset;
      this._fitJob('recover', dev, { x: off.x, y: off.y }, { radius: CFG.recoverRadius, step: RECOVER_STEP, localOnly: true },
        (fit) => {
          this._refitted(fit, k, dev);
          this._checkAbandon();
        });
    };
    // An offset no longer line has confirmed has no standing of its own:
    // the deviation is searched over the whole range first, and a basin
    // no hypothesis follows opens the set again, as a re-fit does.
    if (!this._confirmed) {
      const pts = this.win.map((st) => st.pt);
      this._fitJob('recover', dev, null, null, (fit) => {
        if (!this._reopenFitted(fit, pts, initialCov(dev).along, false)) local();
      });
      return true;
    }
    local();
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
    this.offset = makeOffset(off.x + cx, off.y + cy, 'unsicher', fit.rms, cov.P);
    this.along = al;
    this._unconfirm();
    // What came before the anchor was matched under the offset before the
    // correction and stays as it is: a re-fit of the set looks at what
    // follows.
    this._commit(k);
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
      this.hint = { e: off.x, n: off.y, known: false, carried: true };
      this._hintTried = false;
      this._hintRunReset();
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
    const h = this.hist, pts = h.slice(tailStart(h, CFG.recoverWindowM));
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
}

module.exports = { MatcherRecovery };
