// Settings of the matcher that more than one of its parts reads. Scores are
// natural logarithms of likelihoods; penalties are in the same unit.

'use strict';

const DEG = Math.PI / 180;
const CELL_KEY_Y = 1048576; //     cell key = cx × this + cy
const PREDICT_STATES = 8; //       best states driven on along the track each step
const SEED_SLOTS = 128; //          seeds per directed segment in the key of a kept state
const WARM_MIN_POINTS = 8; //      points a fit needs
const SPEED_HALF = 12; //          newest points left open, for the along filter to smooth them with those that follow

const CFG = {
  cell: 50, //                     m, cell of the graph's grid index
  turnCos: Math.cos(50 * DEG), //  cosine between travel directions from one way to another; also the limit for driving straight on
  turnCosSameWay: Math.cos(85 * DEG), // the same between two segments of one way
  candPad: 30, //                  m, candidate search radius is candPad + 2 σ of the offset …
  candMax: 60, //                  m, … at most this
  maxCand: 12, //                  nearest segments per observation and offset
  maxStates: 160, //               states kept per step
  measSigma: 2.5, //               m, measurement noise across the track
  offsetSigma0: 10, //             m, uncertainty of a fresh offset in a known direction
  offsetSigmaAlong: 60, //         m, along a straight line whose along offset is unknown; width of the along-seed prior
  offsetSigmaRestart: 5, //        m, added after a chain break
  alongSeedStep: 15, //            m, spacing of the hypotheses seeded along the track …
  alongSeedRange: 150, //          m, … from −150 to +150 m
  offsetDrift: 0.08, //            m per √m driven, drift of the offset (about 2.5 m per km)
  sigmaHead: 0.3, //               rad, spread of the heading
  beta: 6, //                      m, spread of the transition cost (plus 15 % of the distance driven)
  tunnelPenalty: 1.5, //           the game reports a tunnel, the way is none
  tunnelPenaltyWeak: 0.4, //       the game reports none, the way is a tunnel (tunnel tags are often missing)
  outlierEps: 0.02, //             share of gross outliers in the robust likelihood
  outlierRange: 400, //            m, width over which outliers spread evenly
  gateChi2: 9, //                  χ² from which an observation deviates and does not update the offset
  recoverStreakM: 120, //          m of deviation on the best path before the offset is re-estimated
  recoverWindowM: 450, //          m of recent driving used to re-fit after the tracks were lost
  recoverRadius: 90, //            m, half-width of the local offset search of both recoveries
  histM: 800, //                   m of recent driving kept in the history
  lifePenalty: [0, 0.6, 2, 2.5, 3, 4, 4], // by life: active, preserved, disused, construction, abandoned, proposed, razed
  lifeMeters: [0, 1, 4, 5, 6, 8, 8], // m, extra distance by life in the offset search
  kindPenalty: [0, 0, 0, 0, 1, 1], // by kind: rail, light_rail, subway, narrow_gauge, tram, funicular
  servicePenalty: [0, 0.3, 0.4, 0.3, 0], // by service: none, siding, yard, spur, crossover
  hintSigma: 3, //                 m, spread of a hint's offset (a learned one was certain within 5 m) …
  hintEps: 0.05, //                … and the share of hints that are wrong;
  knownHintSigma: 1, //            m, the same for a known hint (the route's own offset, carried over) …
  knownHintEps: 0.01, //           … wrong only when the route changed unseen
  hintWarmupLength: 150, //        m driven before a hint is tried on its own
  warmupLength: 350, //            m driven before the first offset search
  searchRadius: 1000, //           m, largest offset searched
  chamferCap: 20, //               m, cap of distances in the offset search
  fitMaxRms: 7, //                 m, a fit is good at or below this
  maxLagM: 3000, //                m, points are committed at the latest this far back
  endSlack: 25, //                 m a position may lie beyond the end of a track
  jumpPenalty: 30, //              re-entry without a track connection (about four clearly deviating points)
  againstPenalty: 4, //            per step, for a hypothesis running against the motion
  maxOutRunM: 400, //              m, a deviating path is given up after this
  pruneLogDiff: 40, //             states this much or more below the best are dropped
  offsetSigmaFit: 3, //            m, uncertainty of an offset candidate of a fit (refined to 0.25 m; 3 m keeps tracks 4.5 m apart apart)
  decideMargin: 12, //             log units an offset hypothesis must lead every other by …
  hypPruneDiff: 40, //             log units behind the best at which an offset hypothesis is dropped
  decideMinM: 1000, //              m … over at least this much driving before the others are dropped
  refitFirstM: 1000, //            m of undecided driving after which the offset is fitted again to all of it …
  refitEveryM: 1000, //            m … and again after every this much more
  refitAfterRecoverM: 400, //      m after a recovery at which the set is fitted again
  sureOffsetM: 5, //               m, rival offsets this near (parallel tracks) leave the offset certain, not the track
};

module.exports = { DEG, CELL_KEY_Y, CFG, PREDICT_STATES, WARM_MIN_POINTS, SEED_SLOTS, SPEED_HALF };
