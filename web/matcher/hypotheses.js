// The offset hypotheses: seeding them from a fit's basins, deciding
// between them, and re-fitting the undecided stretch to open the set again.

'use strict';

const { SEED_SLOTS, WARM_MIN_POINTS, CFG } = require('./settings.js');
const { hintLogPrior, nearHint, alongHint } = require('./helpers.js');
const { RailGraph } = require('./rail_graph.js');
const { initialCov } = require('./offset_fit.js');
const { makeOffset, narrowed } = require('./offset_filter.js');

const SEED_SIGMA_ALONG = 7.5; //   m, half the seed spacing: along spread of one seed
const SEED_ACROSS_M = 15; //       m, tracks this near a seed's corrected position get a seed of their own …
const SEED_ACROSS_MAX = 6; //      … the nearest this many
const HYP_MERGE_M = 1; //         m (east + north), hypotheses whose offsets come this near are merged
const RIDGE_ACROSS_M = 3; //       m across a straight warm-up within which basins lie on one ridge
const SEED_SQUARE_M = 0.5; //     m, largest part along the track of a foot taken as square to it
const SEED_OWN_M = 1.5; //        m, a track this near the seed's position is the seed's own
const SEED_DUP_M = 1.5; //         m (east + north), seeds closer than this are one
const REFIT_MIN_M = 300; //        m of window a re-fit uses alone; a shorter one takes the history
const REOPEN_SAME_M = 6; //        m, a re-fit's basin this near a hypothesis is followed already
const TRIED_MAX = 200; //          basins remembered as tried, the newest
const MAX_HYPS = 96; //            offset hypotheses at most
const RIDGE_SEEDS = 12; //         seeds along a long ridge beyond alongSeedRange, on each side at most
const CAND_RANK_COST = 0.1; //     prior per rank of a fit's candidate: ties go to the better fit
const LEAD_FIT_RADIUS = 2, LEAD_FIT_STEP = 0.5; // m, the lead's own fit of a re-fitted line, around its offset

/** Methods of Matcher (web/matcher.js adds them to its prototype). */
class MatcherHypotheses {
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
    let second = -Infinity, cands = 0, far = 0;
    const L = this.hyps[lead];
    // Under a hint the drive fits, rivals within its reach agree with it.
    const hint = this._hinted ? this.hint : null, leadNear = nearHint(hint, L.x, L.y);
    for (const H of this.hyps) {
      if (!H.alive) continue;
      if (H.score > -CFG.decideMargin) {
        cands++;
        if (Math.hypot(H.x - L.x, H.y - L.y) > CFG.sureOffsetM && !(leadNear && nearHint(hint, H.x, H.y))) far++;
      }
      if (H !== L && H.score > second) second = H.score;
    }
    this.cands = cands;
    this.candsFar = far;
    // A hint that has outrun its rivals, where the fit that listed them
    // left out others as good, asks a fit of the line so far (_hintStands).
    if (leadNear && far === 0 && this._hintOpen && !this._lineBasins) this._refitAt = Math.min(this._refitAt, this.odo);
    if (second === -Infinity) {
      this._besideDecided();
      return;
    }
    if (-second >= CFG.decideMargin && this._chainLen >= CFG.decideMinM) {
      step.states = states.filter((s) => s.seed === lead);
      for (let h = 0; h < this.hyps.length; h++) if (h !== lead) this.hyps[h].alive = false;
      this.cands = 1;
      this.candsFar = 0;
      this._besideDecided();
    }
  }

  /**
   * A known hint whose tracks beside competed (_warmFitted) stands
   * confirmed once the drive has left one of them: that was its only doubt.
   */
  _besideDecided() {
    if (!this._hintBeside) return;
    this._hintBeside = false;
    this._confirmed = true;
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
    this._fitJob('reopen', line, null, null, (fit) => this._reopenFitted(fit, pts, initialCov(line).along, true, line));
    return true;
  }

  /**
   * Whether the last re-fit of the line lists a basin that offset (x, y)
   * with covariance P follows: within the gate, given its spread and
   * that of a fit's basin.
   */
  _lineLists(x, y, P) {
    const b = this._lineBasins;
    if (!b) return false;
    const sc = CFG.offsetSigmaFit * CFG.offsetSigmaFit, a = P[0] + sc, c = P[2] + sc, det = a * c - P[1] * P[1];
    return b.some((q) => {
      const dx = q.x - x, dy = q.y - y;
      return (c * dx * dx - 2 * P[1] * dx * dy + a * dy * dy) / det < CFG.gateChi2;
    });
  }

  /**
   * Whether a hint the drive fits, where the best state best leads, is
   * certain: at once where the whole range's fit of the warm-up listed
   * every basin that could rival it, else once a fit of the line lists
   * its basin. In a yard or a station more basins fit the first 150 m
   * about as well as the truth than a fit lists; a stale hint outruns
   * those listed, while the truth may be among those left out.
   */
  _hintStands(best) {
    if (!this._hintOpen || this._lineLists(best.ox, best.oy, best.P)) return true;
    // Or that fit left out none that fits the line better than its own (_leadFit).
    const c = this._lineBasins && this._lineClear;
    return !!c && Math.hypot(best.ox - c.x, best.oy - c.y) < REOPEN_SAME_M;
  }

  /**
   * After a re-fit of the line (fit, of the points line) under a hint,
   * fits the line around the lead hypothesis's offset alone, as a job:
   * where no basin that fit left out fits the line better than the lead's
   * own basin does, the list was cut off below it (every basin that could
   * beat it there is listed, and followed once the set is opened), and
   * the lead stands (_lineClear) while that re-fit is the last (basins).
   */
  _leadFit(fit, line, lead, known, basins) {
    const at = { x: lead.x, y: lead.y };
    this._fitJob('lead', line, at, { radius: LEAD_FIT_RADIUS, step: LEAD_FIT_STEP, localOnly: true }, (own) => {
      if (this._lineBasins !== basins || !own.ok) return;
      if (!fit.rest.some((c) => c.rms < own.rms && !known(c))) this._lineClear = at;
    });
  }

  /** After a recovery the offset is confirmed again by a re-fit of the whole set, soon. */
  _unconfirm() {
    this._confirmed = false;
    this._hintBeside = false;
    this._hinted = false;
    this._lineBasins = null;
    this._refitAt = Math.min(this._refitAt, this.odo + CFG.refitAfterRecoverM);
  }

  /**
   * The end of the re-fit of the undecided stretch pts; al: the direction
   * of the fitted line when it is straight (its basins along the line are
   * one ridge: a hypothesis on the ridge follows them all).
   */
  _reopenFitted(fit, pts, al, confirms = true, line = null) {
    if (!fit.ok || this.phase !== 'tracking' || this.win.length !== pts.length || this.win[0].pt !== pts[0]) return false;
    const alive = this.hyps.filter((H) => H.alive);
    const same = (a, c) => {
      const dx = c.x - a.x, dy = c.y - a.y;
      if (Math.hypot(dx, dy) < REOPEN_SAME_M) return true;
      return !!al && Math.abs(dx * al.uy - dy * al.ux) < RIDGE_ACROSS_M && Math.abs(dx * al.ux + dy * al.uy) <= CFG.alongSeedRange;
    };
    // Under a hint the lead still agrees with, a basin shifted from the
    // hint only along a straight line is the hint's: there only the hint
    // tells along (as in the warm-up, _hintWeighed).
    const lead = alive.reduce((a, H) => (H.score > a.score ? H : a), alive[0]);
    const hint = this._hinted && lead && nearHint(this.hint, lead.x, lead.y) ? this.hint : null;
    const known = (c) => alive.some((H) => same(H, c)) || this._tried.some((t) => same(t, c)) || alongHint(hint, al, c.x, c.y);
    const fresh = (fit.cands || [fit]).filter((c) => !known(c));
    // A fit of the line lists the basins its winner must be among; a
    // deviation's fit that opens the set again leaves none.
    if (confirms) {
      const basins = (fit.cands || [fit]).map((c) => ({ x: c.x, y: c.y }));
      this._lineBasins = basins;
      this._lineClear = null;
      if (this._hintOpen && hint && line && fit.rest) this._leadFit(fit, line, lead, known, basins);
    } else if (fresh.length) this._lineBasins = null;
    if (!fresh.length) {
      // The longer line shows nothing new: once one hypothesis is left, it stands.
      if (confirms && alive.length === 1) this._confirmed = true;
      return false;
    }
    for (const c of fresh) this._tried.push({ x: c.x, y: c.y });
    if (this._tried.length > TRIED_MAX) this._tried.splice(0, this._tried.length - TRIED_MAX);
    // The hypotheses followed so far come first, as they are (their
    // offsets were learned over the stretch); the new basins after them.
    const seeds = [];
    alive.sort((a, b) => b.score - a.score);
    for (const H of alive) seeds.push({ x: H.x, y: H.y, P: H.P, kept: true });
    for (const c of fresh) seeds.push({ x: c.x, y: c.y, ridge: c.ridge, lineP: this._hinted ? null : c.P });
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
    return true;
  }

  /** Offset hypotheses for a new chain, each {x, y, P, prior}. */
  _seeds() {
    const off = this.offset, seeds = [];
    const fresh = !this.chainStarted;
    let base = fresh && this._fitCands && this._fitCands.length ? this._fitCands : [{ x: off.x, y: off.y }];
    const al = fresh ? this.along : null, R = CFG.alongSeedRange;
    // How far along the line a basin's seeds reach: alongSeedRange either
    // way, and on to the ends of its ridge where the fit found it longer.
    const reach = (b) => {
      let lo = -R, hi = R;
      if (al && b.ridge) {
        const ka = (b.ridge.ax - b.x) * al.ux + (b.ridge.ay - b.y) * al.uy, kb = (b.ridge.bx - b.x) * al.ux + (b.ridge.by - b.y) * al.uy;
        lo = Math.min(lo, ka, kb);
        hi = Math.max(hi, ka, kb);
      }
      return { lo, hi };
    };
    if (al && base.length > 1) {
      // On a straight warm-up, basins along one ridge are one line: the
      // seeds along it cover them, so one yard cannot fill the set.
      const ux = al.ux, uy = al.uy, kept = [];
      for (const c of base) {
        if (!c.kept && kept.some((k) => {
          const dx = c.x - k.x, dy = c.y - k.y, a = dx * ux + dy * uy, r = reach(k);
          return Math.abs(dx * uy - dy * ux) < RIDGE_ACROSS_M && a >= r.lo && a <= r.hi;
        })) continue;
        kept.push(c);
      }
      base = kept;
    }
    const sc = fresh ? CFG.offsetSigmaFit * CFG.offsetSigmaFit : 0, far = [];
    for (let c = 0; c < base.length && seeds.length < SEED_SLOTS; c++) {
      const b = base[c], rank = -CAND_RANK_COST * c;
      if (b.kept) {
        seeds.push({ x: b.x, y: b.y, P: b.P, prior: rank });
      } else if (al) {
        const ux = al.ux, uy = al.uy;
        const sa = SEED_SIGMA_ALONG * SEED_SIGMA_ALONG, sx = Math.max(sc, CFG.offsetSigma0 * CFG.offsetSigma0);
        const P = [sa * ux * ux + sx * uy * uy, (sa - sx) * ux * uy, sa * uy * uy + sx * ux * ux];
        const { lo, hi } = reach(b), step = CFG.alongSeedStep;
        // A hint tells where along the line the offset lies: a seed there too.
        const h = this.hint;
        if (h) {
          const k = (h.e - b.x) * ux + (h.n - b.y) * uy;
          if (k >= lo && k <= hi) seeds.push({ x: b.x + k * ux, y: b.y + k * uy, P, prior: rank });
        }
        const put = (list, k, Pk, w) => {
          const x = b.x + k * ux, y = b.y + k * uy;
          if (seeds.length >= SEED_SLOTS || seeds.some((q) => Math.hypot(q.x - x, q.y - y) < step / 2) ||
              far.some((q) => Math.hypot(q.x - x, q.y - y) < step / 2)) return;
          const sd = { x, y, P: Pk, prior: -w * w / 2 + rank };
          if (list === far) sd.k = Math.abs(k);
          list.push(sd);
        };
        // Near the basin the fit leans its way a little: every step within
        // alongSeedRange, from the middle out (0, +1, −1, +2, …).
        const steps = Math.round(R / step);
        for (let j = 0; j <= 2 * steps; j++) {
          const i = j & 1 ? (j + 1) >> 1 : -(j >> 1);
          put(seeds, i * step, P, i * step / CFG.offsetSigmaAlong);
        }
        // Beyond it the ridge says nothing more either way: a long one gets
        // at most RIDGE_SEEDS more on each side, spread evenly, each as wide
        // along as half their spacing, after every basin's nearer seeds.
        for (const [from, to] of [[R, hi], [-R, lo]]) {
          const len = Math.abs(to - from);
          if (len < step / 2) continue;
          const n = Math.min(RIDGE_SEEDS, Math.round(len / step)), st = len / n, dir = Math.sign(to - from);
          const sq = Math.max(sa, st * st / 4), Pk = [sq * ux * ux + sx * uy * uy, (sq - sx) * ux * uy, sq * uy * uy + sx * ux * ux];
          for (let i = 1; i <= n; i++) put(far, from + dir * i * st, Pk, R / CFG.offsetSigmaAlong);
        }
      } else if (base.length > 1) {
        // A basin of a re-fit of the line is as sure along as that line
        // tells (lineCov): a long line that curves a little says little
        // along, and a winner seeded 3 m wide there was called certain
        // while 20 m off along. Not under a hint the drive fits: rivals
        // seeded wider than the hint's own spread win its place by their
        // spread alone. (The warm-up's own basins keep the fit's spread:
        // given their line's, up to 60 m along, the drives from off the
        // map fared worse, 80.5 -> 68.5 % on the true way.)
        seeds.push({ x: b.x, y: b.y, P: b.lineP || [sc, 0, sc], prior: rank });
      } else {
        const grow = this.chainStarted ? CFG.offsetSigmaRestart * CFG.offsetSigmaRestart : 0;
        seeds.push({ x: off.x, y: off.y, P: [off.P[0] + grow, off.P[1], off.P[2] + grow], prior: 0, carried: true });
      }
    }
    far.sort((p, q) => p.k - q.k);
    for (const sd of far) {
      if (seeds.length >= SEED_SLOTS) break;
      seeds.push({ x: sd.x, y: sd.y, P: sd.P, prior: sd.prior });
    }
    return seeds;
  }

  /**
   * Seeds weighed by the hint, where there is one: an offset learned for
   * the area (or the run's own before it lost the tracks) makes seeds
   * near it likelier (hintLogPrior), so that one that proves wrong costs a
   * seed at most 3 log units and is overturned by the line.
   */
  _hintPriors(seeds) {
    const h = this.hint;
    if (!h) return seeds;
    for (const sd of seeds) sd.prior += hintLogPrior(sd.x - h.e, sd.y - h.n, h.known, h.grow);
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
      // The one offset carried on, with what the run knows of it, pays for
      // moving across (fitted basins know only their fit's spread, and a
      // hint's prior weighs the seeds under it): a settled offset does not
      // jump onto the track beside for free.
      const P = sd.P, weigh = sd.carried && !this.hint;
      for (let k = 0; k < near.length && k < SEED_ACROSS_MAX; k++) {
        const c = near[k], moved = c.ex * c.nx + c.ey * c.ny;
        const sn = c.nx * (P[0] * c.nx + P[1] * c.ny) + c.ny * (P[1] * c.nx + P[2] * c.ny);
        add({ x: sd.x + c.ex, y: sd.y + c.ey, P: narrowed(P, c.nx, c.ny, CFG.offsetSigmaFit),
          prior: weigh ? sd.prior - moved * moved / (2 * sn) : sd.prior });
      }
    }
    return out;
  }
}

module.exports = { MatcherHypotheses };
