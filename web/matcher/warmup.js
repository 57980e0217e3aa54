// The warm-up: the first stretch of a run collected until an offset fit
// finds where it lies on the tracks.

'use strict';

const { DEG, WARM_MIN_POINTS, CFG } = require('./settings.js');
const { fitTask, initialCov } = require('./offset_fit.js');
const { makeOffset, narrowed } = require('./offset_filter.js');
const { RailGraph } = require('./rail_graph.js');
const { tailStart, hintVar, hintLogPrior, nearHint, alongHint, angleDiffAxis, bearingOf, headingRad } = require('./helpers.js');

const FIT_SAMPLE = 45; //         points a fit samples at most (offset_fit.js)
const WARM_MAX = 400, WARM_KEEP = 200; // a failing warm-up keeps the latest 200 of more than 400
const TAIL_SHARE = 1.5; //        a failed fit of more than 1.5 warm-up lengths fits its newest warm-up length alone …
const TAIL_AGREE_M = 5; //        … and two such fits one after the other that agree within this (across a straight) are the offset
const HINT_ON_M = 10; //          m, a point lies on a track under the hint when one is this near its corrected position …
const HINT_OFF_M = 100; //        … and off the map under it when none is nearer than this
const KNOWN_WAIT_M = 5000; //     m a known hint waits for the drive to reach track under it, then counts as learned
const HINT_RUN_M = 60; //         m of points on track under a known hint, after points that were not, on which it is tried again
const HINT_RUN_GAP = 3; //        points in a row away from the tracks under the hint that end such a run
const HINT_CLOSE_M = 2 * CFG.measSigma; // m, where such a run begins: its first point this near the track
const HINT_ON_DEG = 3; //         degrees, the most a point's heading may differ from the track's to lie on it (not coming at a slant)
const HEAD_MIN_KMH = 2; //         km/h, the heading counts above this speed
const HINT_OWN_M = 2; //          m, a basin this near a hint is the hint's own
const BESIDE_SIGMAS = 3; //       a track beside the hint's lies this many of its seed's spreads across from the hint's own (neither slides onto the other)
const KNOWN_PICK_SIGMA = 2; //    m, the widest spread at which a known hint picks the track among parallel ones (4 m apart at the least)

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

const onTrackIds = [];

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherWarmup {
  _warmup(ob) {
    if (this.carry) this._output(ob, ob._x - this.carry.x, ob._y - this.carry.y, null, this.carry.x, this.carry.y, false);
    const w = this.warm;
    let d = 0;
    if (w.length) {
      d = Math.hypot(ob._x - w[w.length - 1]._x, ob._y - w[w.length - 1]._y);
      this.warmLen += d;
      this._warmTry += d;
    }
    w.push(ob);
    this._hintM += d;
    ob._hm = this._hintM;
    if (this.hint && this.hint.known && this._hintM >= KNOWN_WAIT_M && !this._hintMissed) this.hint.known = false;
    const hint = this.hint ? { x: this.hint.e, y: this.hint.n, known: this.hint.known } : null;
    // The run's own offset carried over a loss of the tracks is no hint
    // given from outside: the tracks were just lost under it, so it waits
    // for nothing (measured: after a wrong fit of a lead-in, waiting for
    // two stretches to agree cost 0.8 km of tracking).
    const given = hint && !this.hint.carried;
    if (given) this._hintTrack(ob, d);
    if (w.length < WARM_MIN_POINTS) return;
    // An offset given as a hint is tried on a short stretch first, around
    // the hint alone; when it does not fit there, the warm-up goes on.
    if (hint && !this._hintTried && this._warmTry >= CFG.hintWarmupLength) {
      this._hintTried = true;
      if (this._hRun === w[0]) this._hRunTried = w[0];
      this._fitJob('warmup', w, hint, { localOnly: true }, (fit) => {
        if (!fit.ok) {
          this._hintMiss(w);
          return;
        }
        // An offset known to belong to the route stands where it fits; one
        // learned for the area is weighed against the whole search range.
        if (hint.known) this._warmFitted(fit, true);
        else this._fitJob('warmup', w, null, null, (full) => this._hintWeighed(fit, full, w));
      });
      return;
    }
    // Points that came onto the tracks under the hint after points that
    // were off the map under it (the train reached the map, or its tiles):
    // the hint is tried on them alone, as at the start.
    if (given && this._hintTried && this._hRun && this._hRun !== this._hRunTried && this._hRunLen >= this._hintRunM()) {
      // It begins where the points first come close: those that run
      // beside the tracks a few metres off before they join them are not
      // on them yet.
      let k = w.indexOf(this._hRun);
      while (k >= 0 && k < w.length - 1 && !(w[k]._hdt <= HINT_CLOSE_M)) k++;
      if (k > 0 && w.length - k >= WARM_MIN_POINTS) {
        this._hRunTried = this._hRun;
        const pts = w.slice(k);
        this._hintTry(w, pts, () => this._hintMiss(pts));
        return;
      }
    }
    // A fit is due every warmupLength of driving since the start or the
    // last failed fit, also after a failing warm-up was cut short.
    if (this._warmTry < CFG.warmupLength) return;
    // Where the hint puts the newest points off the map, it is not
    // contradicted: OSM has no track there, or the tiles came late. A
    // basin elsewhere that a fit finds there (a straight lead-in fits
    // some track within the search range as well) stands only as a drive
    // from off the map stands: once the next stretch fits it too.
    // A known one is not searched around at all before points on track
    // contradict it: the route's own offset does not change because OSM
    // lacks its track for a while (a route that did change unseen shows
    // no track under it for long: after KNOWN_WAIT_M it counts as learned).
    if (given && (this._hintWaits() || this._hintAway(w))) {
      this._warmFitted({ ok: false }, false);
      return;
    }
    this._fitJob('warmup', w, hint, null, (fit) => this._warmFitted(fit, false));
  }

  /** Drops the warm-up's points before `first`, which they are not placed with; false when it is gone. */
  _startAt(first) {
    const k = this.warm.indexOf(first);
    if (k < 0) return false;
    this._warmDrop(k);
    return true;
  }

  /**
   * Follows the warm-up's points under the hint: _hRun is the first point
   * of the newest run of points with a track near their corrected
   * position (HINT_ON_M), _hRunLen its length in metres.
   */
  _hintTrack(ob, d) {
    const h = this.hint, x = ob._x - h.e, y = ob._y - h.n;
    ob._hd = this.g.nearestDist(x, y, HINT_OFF_M);
    ob._hdt = ob._hd <= HINT_ON_M ? this._onTrack(ob, x, y) : Infinity;
    ob._hon = ob._hdt <= HINT_ON_M;
    if (ob._hon) {
      if (this._hRun) this._hRunLen += d;
      else {
        this._hRun = ob;
        this._hRunLen = 0;
      }
      this._hMiss = 0;
    } else if (this._hRun) {
      this._hRunLen += d;
      if (++this._hMiss >= HINT_RUN_GAP) this._hRun = null;
    }
  }

  /**
   * Distance from plane point (x, y) to the nearest track within HINT_ON_M
   * that runs the way of observation ob's heading (any track, without a
   * heading), or Infinity: a drive that comes onto the tracks at a slant
   * from off the map lies near them before it is on them, and is not yet.
   */
  _onTrack(ob, x, y) {
    const hd = ob.heading, any = !(typeof hd === 'number' && Number.isFinite(hd)) || (typeof ob.kmh === 'number' && ob.kmh <= HEAD_MIN_KMH);
    const g = this.g, ids = onTrackIds, n = g._nearIds(x, y, HINT_ON_M, ids), hr = any ? 0 : headingRad(hd);
    let best = Infinity;
    for (let k = 0; k < n; k++) {
      const id = ids[k], d = g._segDistId(id, x, y);
      if (d < best && (any || angleDiffAxis(hr, bearingOf(g._ux[id], g._uy[id])) <= HINT_ON_DEG * DEG)) best = d;
    }
    return best <= HINT_ON_M ? best : Infinity;
  }

  /** Forgets the run of points on track under the hint (a new hint, a new warm-up). */
  _hintRunReset() {
    this._hRun = null;
    this._hRunLen = 0;
    this._hMiss = 0;
    this._hRunTried = null;
    this._hintM = 0; // metres of warm-up driven since the hint was given
    this._hintMissed = false; // whether points on track under the hint did not fit it
  }

  /**
   * Metres of points on track under the hint it is tried on again: a
   * known one stands where it fits, so a short stretch does; a learned one
   * is weighed against the whole range, on as long a stretch as a fit of
   * the warm-up takes (where a drive reaches the map, a stale hint finds a
   * track under it as readily as a right one: lines side by side).
   */
  _hintRunM() {
    return this.hint.known ? HINT_RUN_M : CFG.warmupLength;
  }

  /** Whether a known hint waits for the drive to reach track under it, not searched around. */
  _hintWaits() {
    return this.hint.known && !this._hintMissed;
  }

  /**
   * Whether the run, not tracking, still holds the route's offset: a hint
   * known to be the route's, or carried over a loss of the tracks, that no
   * points on track under it have contradicted. Where the drive has no
   * track under it (off the map) that offset is as good as before.
   */
  _hintHeld() {
    const h = this.hint;
    return this.phase !== 'tracking' && !!h && (h.known || !!h.carried) && !this._hintMissed;
  }

  /**
   * The hint did not fit pts: where most of them lie on track under it,
   * it is contradicted, and a known one waits no longer.
   */
  _hintMiss(pts) {
    if (this._hintOn(pts)) this._hintMissed = true;
  }

  /** Whether most of pts lie on track under the hint. */
  _hintOn(pts) {
    let on = 0;
    for (const p of pts) if (p._hon) on++;
    return 2 * on > pts.length;
  }

  /** Whether most of the newest warmupLength of warm-up w lies off the map under the hint. */
  _hintAway(w) {
    let off = 0, n = 0;
    for (let i = tailStart(w, CFG.warmupLength); i < w.length; i++, n++) if (!(w[i]._hd < HINT_OFF_M)) off++;
    return 2 * off > n;
  }

  /**
   * The hint tried on pts, the newest stretch of warm-up w: where it
   * fits, the warm-up starts at the stretch, as a hint the drive fits
   * does (a learned one weighed against the whole range); else, orElse().
   */
  _hintTry(w, pts, orElse) {
    // The offset drifts while the train drives: by the stretch, a known
    // hint (the offset where the run began) is as much less sure as the
    // metres driven before it say. One learned for the area holds for the
    // area, as widely as its own spread says.
    const h = this.hint, within = () => this.warm === w && this.phase !== 'tracking';
    const grow = h.known ? CFG.offsetDrift * CFG.offsetDrift * (pts[0]._hm || 0) : 0;
    this._fitJob('warmup', pts, { x: h.e, y: h.n, known: h.known, grow }, { localOnly: true }, (fit) => {
      if (!within()) return;
      if (!fit.ok) {
        if (orElse) orElse();
        return;
      }
      const start = () => {
        if (!within() || !this._startAt(pts[0])) return false;
        this._tail = null;
        h.grow = grow;
        return true;
      };
      // A known hint whose spread has grown wider than it picks the track
      // at leaves the tracks beside to the drive: each track running
      // beside the stretch's within that spread is a rival, and the tracks
      // ahead decide (after 2 km off the map the offset has drifted about
      // as far as the tracks of a double line lie apart).
      if (h.known) {
        const hv = hintVar(true, grow);
        const rivals = hv > KNOWN_PICK_SIGMA * KNOWN_PICK_SIGMA ? this._besideTracks(pts, h, Math.sqrt(CFG.gateChi2 * hv)) : [];
        if (start()) this._warmFitted(fit, true, rivals);
        return;
      }
      this._fitJob('warmup', pts, null, null, (full) => {
        if (start()) this._hintWeighed(fit, full, this.warm);
      });
    });
  }

  /**
   * Offsets that put the points pts on a track beside the one under hint
   * h, within r across: per track running the points' way, the mean of
   * the points' distances across it (their feet square to it), where most
   * points have one. Each is the hint moved across by that mean, marked
   * beside: the tracks of a double line 4 m apart, which the drive tells
   * apart only where they part.
   */
  _besideTracks(pts, h, r) {
    const g = this.g, ids = onTrackIds, sums = [];
    let n = 0;
    for (const p of pts) {
      const hd = p.heading;
      if (!(typeof hd === 'number' && Number.isFinite(hd)) || (typeof p.kmh === 'number' && p.kmh <= HEAD_MIN_KMH)) continue;
      n++;
      const hr = headingRad(hd), nx = -Math.cos(hr), ny = Math.sin(hr);
      const x = p._x - h.e, y = p._y - h.n, m = g._nearIds(x, y, r, ids);
      for (let k = 0; k < m; k++) {
        const seg = g.segs[ids[k]];
        if (angleDiffAxis(hr, bearingOf(seg.ux, seg.uy)) > HINT_ON_DEG * DEG) continue;
        const f = RailGraph.project(seg, x, y);
        if (f.t <= 0 || f.t >= seg.len || f.d > r) continue;
        const e = (x - f.px) * nx + (y - f.py) * ny;
        let c = sums.find((q) => Math.abs(q.e / q.n - e) < HINT_OWN_M);
        if (!c) sums.push(c = { e: 0, n: 0, nx: 0, ny: 0, last: null });
        if (c.last === p) continue;
        c.last = p;
        c.e += e;
        c.n++;
        c.nx += nx;
        c.ny += ny;
      }
    }
    const out = [];
    for (const c of sums) {
      const e = c.e / c.n, nx = c.nx / c.n, ny = c.ny / c.n;
      if (2 * c.n <= n || Math.abs(e) < HINT_OWN_M) continue;
      const sc = CFG.offsetSigmaFit * CFG.offsetSigmaFit, P = narrowed([sc, 0, sc], nx, ny, Math.min(CFG.offsetSigmaFit, Math.abs(e) / BESIDE_SIGMAS));
      out.push({ x: h.e + e * nx, y: h.n + e * ny, P, kept: true, beside: { nx, ny, e } });
    }
    return out;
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
    // Log units by which the hint's basin is likelier than c.
    const rival = (c) => !nearHint(h, c.x, c.y) && !alongHint(h, al, c.x, c.y) &&
      (c.rms * c.rms - fit.rms * fit.rms) * k - hintLogPrior(c.x - h.e, c.y - h.n, false, h.grow) < CFG.decideMargin;
    for (const c of full.ok ? full.cands : []) if (rival(c)) rivals.push(c);
    // Rivals the fit's list left out that fit better than the hint: the
    // list was cut off above the hint's own score, and outrunning those
    // listed does not make the hint certain (_hintStands).
    const open = full.ok && full.rest.some((c) => c.rms < fit.rms && rival(c));
    this._warmFitted(fit, true, rivals, open);
  }

  /**
   * The end of the warm-up: its fit has ended. A hint the drive fits
   * (byHint) starts with its rivals from the fit of the whole range;
   * open: that fit left out basins that would have been rivals too.
   */
  _warmFitted(fit, byHint, rivals = [], open = false) {
    const w = this.warm;
    if (!fit.ok) {
      this.failedFits++;
      this.phase = 'nomatch';
      this._warmTry = 0;
      if (w.length > WARM_MAX) this._warmDrop(w.length - WARM_KEEP);
      // The newest stretch is fitted alone once a warm-up without a hint,
      // or with a learned one, has grown long, and at once where the hint
      // puts it off the map; a known offset the points contradicted is
      // weighed by fits of the whole warm-up only, and one they did not
      // waits for the tracks.
      const h = this.hint && !this.hint.carried ? this.hint : null, away = h && this._hintAway(w);
      if (!byHint && !(h && this._hintWaits()) && (away || (!(h && h.known) && this.warmLen > TAIL_SHARE * CFG.warmupLength))) this._tailFit();
      return;
    }
    // A hint that the drive fits is the start itself, with its own spread:
    // a short stretch cannot tell tracks a few metres apart (the fit's
    // minimum wanders between them with the noise), while the hint can;
    // the tracks' own hypotheses then take it where the drive says.
    const cov = initialCov(w), al = cov.along;
    const hs = byHint ? hintVar(this.hint.known, this.hint.grow) : 0;
    const x = byHint ? this.hint.e : fit.x, y = byHint ? this.hint.n : fit.y;
    // A fresh fit is not certain before its hypotheses have competed or a
    // longer line has confirmed it (a short warm-up fits a wrong basin as
    // closely); a hint the drive fits is, once no rival is left.
    const sure = byHint && !fit.ambiguous && !rivals.length && !open;
    this.offset = makeOffset(x, y, sure ? 'sicher' : 'unsicher', fit.rms, byHint ? [hs, 0, hs] : cov.P);
    this._hinted = byHint;
    this._hintOpen = byHint && open;
    this.along = byHint ? null : al;
    // A lone basin is seeded from as well when its ridge reaches along the line.
    this._fitCands = fit.cands && (fit.cands.length > 1 || fit.cands[0].ridge) ? fit.cands : null;
    this._lineBasins = null;
    this._tried = (fit.cands || [fit]).map((c) => ({ x: c.x, y: c.y }));
    // An offset known to belong to the route stands once the drive fits it,
    // unless it has drifted over a long stretch off the map so far that
    // the tracks beside lie within its spread (rivals marked beside, from
    // _hintTry): then they compete as the hint's own track does, each as
    // sure across as a fit's basin, and points wait until the tracks
    // ahead have decided.
    const beside = byHint && rivals.some((c) => c.beside), sc = CFG.offsetSigmaFit * CFG.offsetSigmaFit;
    let Ph = beside ? [sc, 0, sc] : [hs, 0, hs];
    for (const c of beside ? rivals : []) Ph = narrowed(Ph, c.beside.nx, c.beside.ny, Math.min(CFG.offsetSigmaFit, Math.abs(c.beside.e) / BESIDE_SIGMAS));
    this._confirmed = !!(byHint && this.hint.known && !beside);
    this._hintBeside = !!(byHint && this.hint.known && beside);
    if (byHint) {
      this._fitCands = rivals.length ? [{ x, y, P: Ph, kept: true }, ...rivals] : null;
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
    // start, where the stretch lies on track under it: the train may have
    // reached the area it was learned for only now. The warm-up then
    // starts at the stretch. (A stretch beside the tracks, as a drive from
    // off the map can run beside them before it joins them, fits the
    // hint's search around it as well: it is no such try.)
    const h = this.hint;
    if (h && !h.known && (h.carried || this._hintOn(pts))) {
      this._hintTry(w, pts, () => this._tailFitFree(w, pts));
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
      if (!this._startAt(prev.first)) return;
      this._tail = null;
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
