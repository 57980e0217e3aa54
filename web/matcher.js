// Track matcher of the map page: places the simulator's positions on real
// railway tracks. This file holds the Matcher's life cycle (reset, push,
// process, status, flush) and publishes the API; its parts are in matcher/
// by concept: the rail graph and driving on it (rail_graph, routes), the
// offset fit and the offset filter (offset_fit, offset_filter), and the
// matcher's warm-up, tracking step, offset hypotheses, commits, placement
// along the track and recoveries. No DOM access: Node loads it with
// require() for tests and tools; the relay serves the page one script
// joined from all of them (tools/bundle_matcher.js tells how), which
// publishes everything under the one global OrvekMatcher.

'use strict';

const { PREDICT_STATES, CFG } = require('./matcher/settings.js');
const { now, angleDiffAxis, bearingOf, headingRad } = require('./matcher/helpers.js');
const { RailGraph } = require('./matcher/rail_graph.js');
const { Reach, reachable, routeDist, beyondDeadEnd, propagate } = require('./matcher/routes.js');
const { fitOffset, searchOffset, pickMinima, initialCov, MinimaSink, densityScore } = require('./matcher/offset_fit.js');
const { FitTable, emitInto, updateAcross } = require('./matcher/offset_filter.js');
const { MatcherWarmup } = require('./matcher/warmup.js');
const { MatcherTracking } = require('./matcher/tracking.js');
const { MatcherHypotheses } = require('./matcher/hypotheses.js');
const { MatcherCommits } = require('./matcher/commits.js');
const { MatcherPlacement } = require('./matcher/placement.js');
const { MatcherRecovery } = require('./matcher/recovery.js');

//
// Use: m = new Matcher(graph, {isCovered, onOffset}); m.reset(); then for
// every route point m.push(observation) and m.process(); m.flush() when a
// run ends. The outputs are written onto the observations (m, w, o, out,
// re, c) and into m.current, m.offset and m.status().
//
// process() works through the queue as far as the rail data allows and
// returns whether anything was processed. An offset fit (end of a warm-up,
// a recovery) scores thousands of offsets, and a recovery or the end of a
// late warm-up steps hundreds of observations again; so that the page
// never blocks, process(budgetMs) stops once budgetMs milliseconds have
// passed, between two observations or two pieces of a fit (a row's worth
// of offsets of its grid), or before one that would overrun them if it
// took as long as the one before it. hasWork() then tells that more can be done now
// (call process again from a timer, also when every observation handed in
// is committed: a re-fit after losing the tracks starts with a commit);
// status().busy that a fit or a re-pass is unfinished, and later
// observations wait in the queue meanwhile. The results are the same as
// those of one unlimited call; a fit uses the rail data the graph held
// when it began. flush() finishes unfinished work before it commits.
//
// An observation's m and o arrays are updated in place until it is
// committed (c); copy their values, not the arrays.
//
// The model. The offset belongs to the run, not to a track: each offset
// hypothesis (hyps) carries one offset with its covariance, shared by all
// track states under it, and a state's key keeps hypotheses apart. A
// warm-up fit seeds one hypothesis per basin it finds (the best by the
// plain distances and the best by densityScore, so a yard cannot win by
// density alone; along a straight warm-up also every 15 m along the
// track; and each again for every track near its first position, so that
// parallel tracks are told apart by the offset, not by the penalty of a
// single point). Each step updates a hypothesis' offset from its best
// state only, so a neighbouring track pays at every point instead of
// absorbing the difference. Hypotheses are compared by the scores of
// their best paths; one that leads every other by decideMargin over
// decideMinM of driving stands, and hypotheses 40 behind drop out. Every
// 1000 m the whole stretch since the warm-up is fitted again; a basin no
// hypothesis follows opens the set again and the stretch is matched
// anew; once a re-fit shows nothing new and one hypothesis is left, the
// offset stands confirmed. The status calls it certain before that only
// once its rivals are far behind after decideMinM, the last re-fit lists
// its basin and it has stopped moving (_updateOutputs). Until it stands
// confirmed, nothing is committed (but for the lag limit), so a late
// decision still places every point. A hint is
// tried on 150 m first; a known one (the route's own offset) stands at
// once. Along the track, the uncommitted points are placed by a filter
// of the distance the speed says was driven, smoothed backwards
// (_placeAlong): a lagging offset does not pull the train along. The
// path's offsets are smoothed backwards as well: how far the offset drifted
// along a straight shows only at the curve after it, and the points of the
// straight wait for it (up to the lag limit) and are placed by it.

class Matcher {
  /**
   * @param {RailGraph} g
   * @param {{isCovered?:function(number, number):boolean, onOffset?:function(Object)}} [opts]
   */
  constructor(g, opts) {
    opts = opts || {};
    this.g = g;
    this.isCovered = opts.isCovered || (() => true);
    this.onOffset = opts.onOffset || (() => {});
    this.hint = null;
    this.recoveries = 0;
    // Scratch of the step, reused: candidates, their priors, fits, kept states.
    this._cand = [];
    this._nc = 0;
    this._cstamp = 0;
    this._cSt = new Uint32Array(1024);
    this._cIx = new Int32Array(1024);
    this._refSt = new Uint32Array(1024);
    this._refD = new Float64Array(1024);
    this._refX = 0;
    this._refY = 0;
    this._cHead = new Float64Array(64);
    this._cWay = new Float64Array(64);
    this._cUmv = new Float64Array(64);
    this._estamp = 0;
    this._hmark = 0;
    this._ids = [];
    this._gOff = new Int32Array(256);
    this._gLen = new Int32Array(256);
    this._gList = new Int32Array(1024);
    this._gN = 0;
    this._hx = new Int32Array(256);
    this._hy = new Int32Array(256);
    this._topD = new Float64Array(CFG.maxCand + 1);
    this._topS = new Int32Array(CFG.maxCand + 1);
    this._fa = new FitTable();
    this._fb = new FitTable();
    this._r1 = new Reach();
    this._r2 = new Reach();
    this._rev = { seg: null, dir: 0, t: 0 };
    this._predSeg = new Array(PREDICT_STATES).fill(null);
    this._predT = new Float64Array(PREDICT_STATES);
    this._kStamp = 0;
    this._kSt = new Uint32Array(1024);
    this._kSlot = new Int32Array(1024);
    this._slotN = 0;
    this._slotCap = 0;
    this._arg = new Float64Array(6);
    this._growSlots(256);
    this._order = new Int32Array(256);
    this._cvA = [];
    this._cvB = [];
    this._cvStamp = 0;
    this._dvPath = [];
    this._dvStamp = 0;
    this._settled = -1; // newest window step that the offset still to come moves no more (_settledIndex)
    this._spPath = [];
    this.reset();
  }

  reset() {
    this.queue = [];
    this.warm = [];
    this.warmLen = 0;
    this._warmTry = 0;
    this.win = [];
    this.last = null;
    this.offset = null;
    this.along = null;
    this.phase = 'warmup';
    this.misses = 0;
    this.current = null;
    this.failedFits = 0;
    this._tail = null; // the last fit of a warm-up's newest stretch alone, while the whole does not fit
    this.chainStarted = false;
    this.hist = [];
    this.histLen = 0;
    this.odo = 0;
    this.lastTry = null;
    this.recovering = false;
    this.carry = null;
    this._jobs = [];
    this.hyps = [];
    this.cands = 0;
    this.candsFar = 0; // of them, those further than sureOffsetM from the leading one
    this._chainLen = 0;
    this._refitAt = Infinity;
    this._reopening = false;
    this._hintTried = false;
    this._hintRunReset();
    this._confirmed = true; // until a warm-up fit asks for confirmation
    this._hinted = false; //   the offset is a hint the drive fitted, not changed since by a recovery
    this._hintOpen = false; // the hint's rivals from the whole range leave out basins as good
    this._lineClear = null; // the lead the last re-fit of the line found no left-out basin to beat, or null
    this._tried = [];
    this._fitCands = null;
    this._lineBasins = null; // the basins of the last re-fit of the line since the set was opened, or null
    this._sure = false;
    this._offSure = false;
    this._sureFar = false;
  }

  /**
   * The offset {e, n} to try first in the next warm-up, or null. With
   * known set it is the offset of the route being driven (carried over a
   * clear, a reload, a new locomotive): once the drive fits it, it stands
   * at once instead of waiting for a longer line to confirm it.
   */
  setHint(hint) {
    this.hint = hint ? { e: hint.e, n: hint.n, known: !!hint.known } : null;
    this._hintTried = false;
    this._hintRunReset();
  }

  push(ob) {
    this.queue.push(ob);
  }

  /**
   * Works through the queue as far as the rail data allows.
   * @param {number} [budgetMs] stop after this many milliseconds (between observations)
   * @returns {boolean} whether anything was processed
   */
  process(budgetMs) {
    const limited = budgetMs > 0, t0 = limited ? now() : 0;
    let did = false, tu = t0;
    for (;;) {
      if (this._jobs.length) {
        this._jobItem();
      } else {
        if (!this.queue.length) break;
        const ob = this.queue[0];
        if (!this.isCovered(ob.lat, ob.lon)) break;
        if (!this.g.origin) this.g.setOrigin(ob.lat, ob.lon);
        this.queue.shift();
        const p = this.g.toXY(ob.lat, ob.lon);
        ob._x = p.x;
        ob._y = p.y;
        if (this.phase === 'tracking') this._step(ob);
        else this._warmup(ob);
      }
      did = true;
      if (limited) {
        // Nor is another begun that would overrun the budget if it took
        // as long as the one just done (the steps of a re-pass under many
        // hypotheses, the pieces of a fit, take milliseconds each).
        const t = now();
        if (t - t0 + (t - tu) >= budgetMs) break;
        tu = t;
      }
    }
    return did;
  }

  /** Whether a call of process would find work now. */
  hasWork() {
    if (this._jobs.length) return true;
    return this.queue.length > 0 && !!this.isCovered(this.queue[0].lat, this.queue[0].lon);
  }

  /**
   * The phase and what it knows: hintHeld, while not tracking, that the
   * route's offset it was given or carried on still stands, uncontradicted
   * (the drive has not reached track under it).
   */
  status() {
    const tracking = this.phase === 'tracking';
    return {
      phase: this.phase,
      warmup: tracking ? 1 : Math.min(1, this._warmTry / CFG.warmupLength),
      offset: this.offset ? this._offsetInfo() : null,
      current: this.current,
      pending: this.queue.length,
      recoveries: this.recoveries,
      busy: this._jobs.length > 0,
      hintHeld: this._hintHeld(),
    };
  }

  _offsetInfo() {
    const o = this.offset;
    return { e: o.x, n: o.y, conf: o.conf, rms: o.rms, cands: this.phase === 'tracking' ? Math.max(1, this.cands) : 1 };
  }

  // Work spread over calls of process is a stack of jobs, and only the top
  // one runs. An offset fit is a job whose item is a piece of the fit
  // (fitTask); when it has ended, the job is taken off and done(fit) goes
  // on where the fit was started. A re-pass (the warm-up matched after the
  // fact, or the deviating points after a recovery) is a job whose items
  // are its observations, stepped one at a time. A fit or recovery started
  // during a re-pass puts its job on top. Once the phase has left
  // "tracking", the rest of a re-pass goes to the warm-up.
  _jobItem() {
    const job = this._jobs[this._jobs.length - 1];
    if (job.fit) {
      const r = job.fit.next();
      if (r.done) {
        this._jobs.pop();
        job.done(r.value);
      }
      return;
    }
    if (job.i < job.obs.length) {
      const ob = job.obs[job.i++];
      if (this.phase === 'tracking') {
        if (job.re) ob.re = job.re;
        this._step(ob);
      } else {
        this._warmup(ob);
      }
      return;
    }
    this._jobs.pop();
    if (job.done) job.done();
    if (job.re) {
      this.recovering = false;
      this.recoveries++;
      if (this.offset) this.onOffset(this._offsetInfo());
      this._checkAbandon();
    } else if (this.offset) {
      this.onOffset(this._offsetInfo());
    }
  }

  /** Commits everything the matcher holds except the queue. */
  flush() {
    while (this._jobs.length) this._jobItem();
    if (this.phase === 'tracking') this._commitAll();
    for (const ob of this.warm) ob.c = true;
    this.warm = [];
    this.warmLen = 0;
    this._warmTry = 0;
  }
}

// The methods of the parts join the class.
for (const part of [MatcherWarmup, MatcherTracking, MatcherHypotheses, MatcherCommits, MatcherPlacement, MatcherRecovery]) {
  for (const name of Object.getOwnPropertyNames(part.prototype)) {
    if (name !== 'constructor') Object.defineProperty(Matcher.prototype, name, Object.getOwnPropertyDescriptor(part.prototype, name));
  }
}

const api = { RailGraph, Matcher, CFG, reachable, fitOffset };
// Parts used by the tests and tools in Node; not part of what the page uses.
Object.defineProperty(api, 'internals', {
  value: {
    routeDist, beyondDeadEnd, propagate, angleDiffAxis, bearingOf, headingRad,
    searchOffset, pickMinima, initialCov, Reach, MinimaSink, emitInto, updateAcross, densityScore,
  },
  enumerable: false,
});
module.exports = api;
