// The warm-up: the first stretch of a run collected until an offset fit
// finds where it lies on the tracks.

'use strict';

const { WARM_MIN_POINTS, CFG } = require('./settings.js');
const { fitTask, initialCov } = require('./offset_fit.js');
const { makeOffset } = require('./offset_filter.js');
const { tailStart, hintLogPrior, nearHint, alongHint } = require('./helpers.js');

const FIT_SAMPLE = 45; //         points a fit samples at most (offset_fit.js)
const WARM_MAX = 400, WARM_KEEP = 200; // a failing warm-up keeps the latest 200 of more than 400
const TAIL_SHARE = 1.5; //        a failed fit of more than 1.5 warm-up lengths fits its newest warm-up length alone …
const TAIL_AGREE_M = 5; //        … and two such fits one after the other that agree within this (across a straight) are the offset

/**
 * Whether two fits of newest stretches, a and b, found one offset: within
 * TAIL_AGREE_M, or across a straight stretch of either within that and
 * along it within the range the hypotheses are seeded over (a straight
 * says little along; those hypotheses decide). Further apart along, the
 * seeds would miss one of them.
 */
function tailsAgree(a, b) {
  const dx = b.x - a.x, dy = b.y - a.y;
  if (Math.hypot(dx, dy) <= TAIL_AGREE_M) return true;
  const al = a.along || b.along;
  return !!al && Math.abs(dx * al.uy - dy * al.ux) <= TAIL_AGREE_M && Math.abs(dx * al.ux + dy * al.uy) <= CFG.alongSeedRange;
}

/** How many of n points a fit samples: every m-th, at most FIT_SAMPLE. */
function sampledCount(n) {
  return Math.ceil(n / Math.max(1, Math.ceil(n / FIT_SAMPLE)));
}

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherWarmup {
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
    const hint = this.hint ? { x: this.hint.e, y: this.hint.n, known: this.hint.known } : null;
    if (hint && !this._hintTried && this._warmTry >= CFG.hintWarmupLength) {
      this._hintTried = true;
      this._fitJob('warmup', w, hint, { localOnly: true }, (fit) => {
        if (!fit.ok) return;
        // An offset known to belong to the route stands where it fits; one
        // learned for the area is weighed against the whole search range.
        if (hint.known) this._warmFitted(fit, true);
        else this._fitJob('warmup', w, null, null, (full) => this._hintWeighed(fit, full, w));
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
    if (kind === 'warmup') opts = { ...opts, headings: true };
    this._jobs.push({ kind, fit: fitTask(this.g, points, hint, opts), done });
  }

  /**
   * A learned hint that fits the warm-up w (fit, around it) weighed
   * against the fit of the whole search range (full): a basin beyond the
   * hint's reach that the hint, prior included, does not lead by
   * decideMargin competes with it as a rival (the area's offset may have
   * changed: another scenario, another route), and the offset is not
   * certain before the drive has decided between them; basins the hint
   * leads by more are not seeded. On a straight warm-up the points tell
   * nothing along the line, the hint does: basins shifted from it only
   * along the line (within its reach across) are taken as the hint.
   */
  _hintWeighed(fit, full, w) {
    const h = this.hint, k = sampledCount(w.length) / (2 * CFG.measSigma * CFG.measSigma);
    const al = initialCov(w).along, rivals = [];
    for (const c of full.ok ? full.cands : []) {
      const dx = c.x - h.e, dy = c.y - h.n;
      if (nearHint(h, c.x, c.y) || alongHint(h, al, c.x, c.y)) continue;
      // Log units by which the hint's basin is likelier than c.
      const lead = (c.rms * c.rms - fit.rms * fit.rms) * k - hintLogPrior(dx, dy, false);
      if (lead < CFG.decideMargin) rivals.push(c);
    }
    this._warmFitted(fit, true, rivals);
  }

  /**
   * The end of the warm-up: its fit has ended. A hint the drive fits
   * (byHint) starts with its rivals from the fit of the whole range.
   */
  _warmFitted(fit, byHint, rivals = []) {
    const w = this.warm;
    if (!fit.ok) {
      this.failedFits++;
      this.phase = 'nomatch';
      this._warmTry = 0;
      if (w.length > WARM_MAX) this._warmDrop(w.length - WARM_KEEP);
      // An offset known to belong to the route is not searched around.
      if (!byHint && !(this.hint && this.hint.known) && this.warmLen > TAIL_SHARE * CFG.warmupLength) this._tailFit();
      return;
    }
    // A hint that the drive fits is the start itself, with its own spread:
    // a short stretch cannot tell tracks a few metres apart (the fit's
    // minimum wanders between them with the noise), while the hint can;
    // the tracks' own hypotheses then take it where the drive says.
    const cov = initialCov(w), al = cov.along;
    const hs = byHint ? (this.hint.known ? CFG.knownHintSigma : CFG.hintSigma) ** 2 : 0;
    const x = byHint ? this.hint.e : fit.x, y = byHint ? this.hint.n : fit.y;
    // A fresh fit is not certain before its hypotheses have competed or a
    // longer line has confirmed it (a short warm-up fits a wrong basin as
    // closely); a hint the drive fits is, once no rival is left.
    const sure = byHint && !fit.ambiguous && !rivals.length;
    this.offset = makeOffset(x, y, sure ? 'sicher' : 'unsicher', fit.rms, byHint ? [hs, 0, hs] : cov.P);
    this._hinted = byHint;
    this.along = byHint ? null : al;
    // A lone basin is seeded from as well when its ridge reaches along the line.
    this._fitCands = fit.cands && (fit.cands.length > 1 || fit.cands[0].ridge) ? fit.cands : null;
    this._lineBasins = null;
    this._tried = (fit.cands || [fit]).map((c) => ({ x: c.x, y: c.y }));
    // An offset known to belong to the route stands once the drive fits it.
    this._confirmed = !!(byHint && this.hint.known);
    if (byHint) {
      this._fitCands = rivals.length ? [{ x, y, P: [hs, 0, hs], kept: true }, ...rivals] : null;
      for (const c of rivals) this._tried.push({ x: c.x, y: c.y });
    }
    this._refitAt = this.odo + CFG.refitFirstM;
    this.phase = 'tracking';
    this.failedFits = 0;
    this._tail = null;
    this.carry = null;
    this.chainStarted = false;
    this.warm = [];
    this.warmLen = 0;
    this._warmTry = 0;
    this._jobs.push({ obs: w, i: 0, re: 0 });
  }

  /**
   * A drive that comes onto the map from off it: the older points of the
   * warm-up lie where no track is, and the whole does not fit for
   * kilometres. Its newest warm-up length is fitted alone, as a fresh
   * start would be; a short stretch beside a yard can fit where the train
   * is not, so its basin stands only once the next stretch fits it too.
   * Then the warm-up starts at the first of the two.
   */
  _tailFit() {
    const w = this.warm, pts = w.slice(tailStart(w, CFG.warmupLength));
    if (pts.length < WARM_MIN_POINTS) return;
    // A learned hint is the newest stretch's first try, weighed as at the
    // start: the train may have reached the area it was learned for only
    // now. The warm-up then starts at the stretch.
    const h = this.hint;
    if (h && !h.known) {
      const within = () => this.warm === w && this.phase === 'nomatch';
      this._fitJob('warmup', pts, { x: h.e, y: h.n, known: false }, { localOnly: true }, (fit) => {
        if (!within()) return;
        if (!fit.ok) {
          this._tailFitFree(w, pts);
          return;
        }
        this._fitJob('warmup', pts, null, null, (full) => {
          const k = w.indexOf(pts[0]);
          if (!within() || k < 0) return;
          this._tail = null;
          this._warmDrop(k);
          this._hintWeighed(fit, full, this.warm);
        });
      });
      return;
    }
    this._tailFitFree(w, pts);
  }

  /** _tailFit without a hint: the newest stretch pts of warm-up w fitted over the whole range. */
  _tailFitFree(w, pts) {
    this._fitJob('warmup', pts, null, null, (f) => {
      if (this.warm !== w || this.phase !== 'nomatch') return;
      const prev = this._tail;
      this._tail = f.ok ? { x: f.x, y: f.y, first: pts[0], along: initialCov(pts).along } : null;
      if (!f.ok || !prev || !tailsAgree(prev, this._tail)) return;
      const k = w.indexOf(prev.first);
      if (k < 0) return;
      this._tail = null;
      this._warmDrop(k);
      this._warmFitted(f, false);
    });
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
}

module.exports = { MatcherWarmup };
