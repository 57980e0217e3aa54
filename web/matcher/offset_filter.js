// The offset filter: the emission of a raw position on a track under an
// offset with its covariance, and the Kalman update across the track.

'use strict';

const { CFG } = require('./settings.js');

const LN_INLIER = Math.log(1 - CFG.outlierEps);
const LN_OUTLIER = Math.log(CFG.outlierEps / CFG.outlierRange);
const LN_2PI = Math.log(2 * Math.PI);

function makeOffset(x, y, conf, rms, P) {
  return { x, y, conf, rms, P, pxx: P[0], pyy: P[2] };
}

/** Emissions of the step per (hypothesis, candidate), in flat arrays (emitInto). */
class FitTable {
  constructor() {
    this.size = 0;
    this.resize(64);
  }
  resize(n) {
    if (n <= this.size) return;
    let size = Math.max(64, this.size * 2);
    while (size < n) size *= 2;
    this.size = size;
    this.t = new Float64Array(size);
    this.px = new Float64Array(size);
    this.py = new Float64Array(size);
    this.d = new Float64Array(size);
    this.ll = new Float64Array(size);
    this.vt = new Float64Array(size);
    this.out = new Uint8Array(size);
    this.done = new Uint32Array(size);
  }
}

/**
 * Emission of raw plane position (rx, ry) on seg under the offset
 * (h.x, h.y) of covariance (h.p0, h.p1, h.p2) of hypothesis h, into F
 * at i: the foot point (t, px, py), the distance across (d), the log
 * likelihood (ll), the part beyond the segment's ends (vt) and whether
 * the position deviates (out, χ² above the gate). The offset comes in h,
 * not as numbers: numbers passed to a call that is not inlined are boxed,
 * and this one runs for every hypothesis and candidate.
 */
function emitInto(F, i, rx, ry, h, seg) {
  const ox = h.x, oy = h.y, p0 = h.p0, p1 = h.p1, p2 = h.p2;
  const ax = seg.a.x, ay = seg.a.y, ux = seg.ux, uy = seg.uy, len = seg.len;
  const qx = rx - ox - ax, qy = ry - oy - ay;
  let t = qx * ux + qy * uy;
  if (t < 0) t = 0;
  else if (t > len) t = len;
  const ex = qx - t * ux, ey = qy - t * uy;
  const nx = -uy, ny = ux;
  const vn = ex * nx + ey * ny, vt = ex * ux + ey * uy;
  const S = nx * (p0 * nx + p1 * ny) + ny * (p1 * nx + p2 * ny) + CFG.measSigma * CFG.measSigma;
  const chi2 = vn * vn / S;
  const lg = -chi2 / 2 - (LN_2PI + Math.log(S)) / 2 + LN_INLIER - (vt / 4) * (vt / 4) / 2;
  F.ll[i] = lg > LN_OUTLIER ? lg + Math.log1p(Math.exp(LN_OUTLIER - lg)) : LN_OUTLIER + Math.log1p(Math.exp(lg - LN_OUTLIER));
  F.d[i] = Math.abs(vn);
  F.vt[i] = vt;
  F.out[i] = chi2 > CFG.gateChi2 ? 1 : 0;
  F.t[i] = t;
  F.px[i] = ax + t * ux;
  F.py[i] = ay + t * uy;
}

/**
 * Kalman update of offset (ox, oy) with covariance P by raw plane
 * position (rx, ry) matched to seg: the offset moves across the segment
 * towards it; along it the position says nothing.
 * @returns {{x:number, y:number, P:number[]}}
 */
function updateAcross(ox, oy, P, seg, rx, ry) {
  const h = { x: ox, y: oy, p0: P[0], p1: P[1], p2: P[2], P: null };
  updateAcrossInto(h, seg, rx, ry);
  return { x: h.x, y: h.y, P: h.P };
}

/**
 * updateAcross on h in place: from its offset (h.x, h.y) and covariance
 * (h.p0, h.p1, h.p2) to the updated offset and a new covariance array
 * h.P (states keep the one they were given).
 */
function updateAcrossInto(h, seg, rx, ry) {
  const nx = -seg.uy, ny = seg.ux, ox = h.x, oy = h.y, p0 = h.p0, p1 = h.p1, p2 = h.p2;
  const vn = (rx - ox - seg.a.x) * nx + (ry - oy - seg.a.y) * ny;
  const pnx = p0 * nx + p1 * ny, pny = p1 * nx + p2 * ny;
  const S = nx * pnx + ny * pny + CFG.measSigma * CFG.measSigma;
  h.x = ox + pnx / S * vn;
  h.y = oy + pny / S * vn;
  h.P = [p0 - pnx * pnx / S, p1 - pnx * pny / S, p2 - pny * pny / S];
}

/**
 * Covariance P with its spread along the unit normal (nx, ny) brought
 * down to sigma when larger, as a measurement across that direction
 * would: the other directions keep what they knew.
 */
function narrowed(P, nx, ny, sigma) {
  const pnx = P[0] * nx + P[1] * ny, pny = P[1] * nx + P[2] * ny, S = nx * pnx + ny * pny, s2 = sigma * sigma;
  if (!(S > s2)) return P;
  const R = s2 * S / (S - s2), k = 1 / (S + R);
  return [P[0] - pnx * pnx * k, P[1] - pnx * pny * k, P[2] - pny * pny * k];
}

module.exports = { FitTable, makeOffset, emitInto, updateAcross, updateAcrossInto, narrowed };
