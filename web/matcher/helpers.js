// Small helpers of the matcher: angles and bearings, the game's heading,
// growing typed arrays, the clock.

'use strict';

const { DEG, CFG } = require('./settings.js');

const HEADING_RAD_MAX = 2 * Math.PI + 0.01; // larger heading magnitudes are degrees (the page's rule)
const HINT_REACH_M = 15; //        m from a hint within which an offset agrees with it (the tracks beside its own are seeded as far)

/** Angle in [0, π/2] between two undirected axes given as angles in radians. */
function angleDiffAxis(a, b) {
  let d = Math.abs(a - b) % Math.PI;
  if (d > Math.PI / 2) d = Math.PI - d;
  return d;
}

/** Compass bearing of a direction, radians, 0 = north, clockwise positive. */
function bearingOf(ux, uy) {
  return Math.atan2(ux, uy);
}

/** The game's heading in radians; a magnitude above 2π + 0.01 is read as degrees. */
function headingRad(h) {
  return Math.abs(h) > HEADING_RAD_MAX ? h * DEG : h;
}

function tableValue(table, code) {
  const v = table[code];
  return typeof v === 'number' ? v : 0;
}

/**
 * Math.hypot(x, y) to the last bit, without the array Math.hypot builds
 * for its arguments on every call (garbage in the step's inner loops).
 */
function hypot2(x, y) {
  const a = Math.abs(x), b = Math.abs(y);
  if (a === Infinity || b === Infinity) return Infinity;
  if (a !== a || b !== b) return NaN;
  const max = a > b ? a : b;
  if (max === 0) return 0;
  const na = a / max, nb = b / max;
  return Math.sqrt(na * na + nb * nb) * max;
}

/** The typed array a, or a larger copy of it that holds at least n entries. */
function grown(a, n) {
  if (n <= a.length) return a;
  let size = a.length * 2;
  while (size < n) size *= 2;
  const b = new a.constructor(size);
  b.set(a);
  return b;
}

function xOf(p) {
  return p._x !== undefined ? p._x : p.x;
}
function yOf(p) {
  return p._y !== undefined ? p._y : p.y;
}

/**
 * Squared spread of a hint's offset (m²): its own, and grow, what the
 * offset may have drifted (offsetDrift) over the metres driven before the
 * stretch it is tried on (a drive that started off the map).
 */
function hintVar(known, grow = 0) {
  const s = known ? CFG.knownHintSigma : CFG.hintSigma;
  return s * s + grow;
}

/**
 * Log prior of an offset (dx, dy) away from a hint: a Gaussian of the
 * hint's spread (hintVar) mixed with an even share of wrong hints, 0 at the
 * hint and never below the log of that share. A known hint (the route's
 * own offset) is narrower and more rarely wrong than one learned for the area.
 */
function hintLogPrior(dx, dy, known, grow = 0) {
  const eps = known ? CFG.knownHintEps : CFG.hintEps;
  return Math.log((1 - eps) * Math.exp(-(dx * dx + dy * dy) / (2 * hintVar(known, grow))) + eps);
}

/**
 * Whether offset (x, y) lies within the reach of hint {e, n}: the tracks
 * beside the hint's own. Offsets there that the points cannot tell apart
 * (parallel tracks) all agree with the hint, and the hint chooses among
 * them; a hint that is wrong is wrong by far more (another scenario,
 * another route), which the basins beyond its reach stand for.
 */
function nearHint(hint, x, y) {
  return !!hint && Math.hypot(x - hint.e, y - hint.n) <= HINT_REACH_M;
}

/**
 * Whether offset (x, y) differs from hint {e, n} by a shift along the
 * straight line of direction al {ux, uy} (within the hint's reach across
 * it): a straight's points fit every such shift alike, and only the hint
 * tells where along the line the offset lies.
 */
function alongHint(hint, al, x, y) {
  if (!hint || !al) return false;
  const a = (y - hint.n) * al.ux - (x - hint.e) * al.uy; // the shift across the line
  return Math.abs(a) <= HINT_REACH_M;
}

/** Index in points (each with _x, _y) from which the newest `metres` of the line start (0 when it is shorter). */
function tailStart(points, metres) {
  let i = points.length - 1, len = 0;
  while (i > 0 && len < metres) {
    len += Math.hypot(points[i]._x - points[i - 1]._x, points[i]._y - points[i - 1]._y);
    i--;
  }
  return Math.max(0, i);
}

const now = typeof performance !== 'undefined' && performance.now
  ? () => performance.now()
  : () => Date.now();

module.exports = { tailStart, hintVar, hintLogPrior, nearHint, alongHint, tableValue, grown, angleDiffAxis, bearingOf, xOf, yOf, now, headingRad, hypot2 };
