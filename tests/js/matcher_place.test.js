'use strict';
// Placement along the track: where the speed and the raw positions put the
// train on the best path once the tracking has chosen it, and the offset
// the route's own hypothesis tracks on under.

const test = require('node:test');
const assert = require('node:assert/strict');
const { OrvekMatcher, trackingMatcher, drive, xyOf, latLonOf, graphOf, polylineNodes, twinTracks } = require('./rail_drawing.js');

/**
 * The game's offset at a true position when its map is off from the
 * tracks' by off0 where the drive starts (y0 south of the corner) and
 * 2.5 m per km in scale and turn (angle `turn`) from there.
 */
function mapError(off0, turn, y0) {
  const c = 0.0025 * Math.cos(turn), s = 0.0025 * Math.sin(turn);
  return ({ x, y }) => [off0[0] + c * x - s * (y + y0), off0[1] + s * x + c * (y + y0)];
}

test('an offset that changes with the place (the map a little off in scale and turn) is followed along a straight and back', () => {
  // North 600 m, a corner, then 2 km east, in some cases turned round and
  // back for 1.2 km. The game's map is 2.5 m per km off from the tracks'
  // in scale and turn, so the offset changes steadily along the straight,
  // where no point shows its part along the track, and changes back after
  // the turn round. Placed by the foot points under the offset the
  // tracking carries, the points lagged by the drift: along error p50 up
  // to 2.3 m, p95 up to 4.6 m in these cases.
  const path = [[0, -600], [0, 0], [2000, 0]];
  const l = polylineNodes([[0, -1200], [0, 0], [2600, 0]], 50, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const off0 = [60, 40];
  const cases = [];
  for (const turn of [0, 2, 3, 4]) for (const back of [false, true]) cases.push({ turn, back, seed: 3 + turn });
  for (const { turn, back, seed } of cases) {
    const trueOff = mapError(off0, turn, 600);
    let obs = drive(path, { step: 8, noise: 2.5, seed });
    if (back) {
      const stand = Array.from({ length: 3 }, () => ({ ...obs[obs.length - 1], kmh: 0 }));
      obs = [...obs, ...stand, ...drive([[2000, 0], [800, 0]], { step: 8, noise: 2.5, seed: seed + 20 })];
    }
    let t = 1000;
    obs.forEach((o, i) => {
      const [x, y] = xyOf([o.lat, o.lon]), to = trueOff(o.truth);
      [o.lat, o.lon] = latLonOf(x + to[0], y + to[1]);
      t += o.kmh > 0 ? 480 : 20000;
      o.t = t;
      if (i > 0 && obs[i - 1].kmh === 0 && o.kmh > 0) o.stopped = true;
    });
    const m = trackingMatcher(g, off0, { P: [1, 0, 1] });
    for (const o of obs) {
      m.push(o);
      m.process();
    }
    m.flush();
    const errs = obs.filter((o) => o.kmh > 0 && o.truth.y === 0 && o.truth.x > 300 && o.truth.x < 1900)
      .map((o) => Math.abs(xyOf(o.m)[0] - o.truth.x)).sort((a, b) => a - b);
    const p50 = errs[errs.length >> 1], p95 = errs[Math.floor(0.95 * (errs.length - 1))];
    const name = `turn ${turn} rad${back ? ', and back' : ''}`;
    assert.ok(errs.length >= 190, `${name}: ${errs.length} points`);
    assert.ok(p50 < 1 && p95 < 2, `${name}: along error p50 ${p50.toFixed(2)} m, p95 ${p95.toFixed(2)} m`);
  }
});

test('under a hint the drive fitted the offset is followed as it changes with the place, also along a straight', () => {
  // North 500 m, a corner, then 3.5 km east, the map 2.5 m per km off in
  // scale and turn, under the route's own offset (known, 0.4 m off) or a
  // learned one for the area (2.1 m off). The status' offset (what the page
  // learns for the area) is the hypothesis'; updated only across the
  // track, it fell behind the drift along the straight: 2.7 to 10 m off
  // beyond the first 2 km in these cases.
  const path = [[0, -500], [0, 0], [3500, 0]];
  const l = polylineNodes([[0, -900], [0, 0], [4000, 0]], 50, 1);
  const g = graphOf(l.rows, [[1, l.ids]]);
  const off0 = [60, 40];
  const cases = [];
  for (const known of [true, false]) for (const turn of [0, 2, 3, 4]) for (const seed of [1, 2]) cases.push({ known, turn, seed });
  for (const { known, turn, seed } of cases) {
    const trueOffAt = mapError(off0, turn, 500), trueOff = (o) => trueOffAt(o.truth);
    const obs = drive(path, { step: 8, noise: 2.5, seed });
    obs.forEach((o, i) => {
      const [x, y] = xyOf([o.lat, o.lon]), to = trueOff(o);
      [o.lat, o.lon] = latLonOf(x + to[0], y + to[1]);
      o.t = 1000 + i * 480;
    });
    const m = new OrvekMatcher.Matcher(g), miss = known ? 0.3 : 1.5;
    m.setHint({ e: off0[0] + miss, n: off0[1] - miss, known });
    let worst = 0;
    for (const o of obs) {
      m.push(o);
      m.process();
      const st = m.status().offset, to = trueOff(o);
      if (o.truth.x > 2000) worst = Math.max(worst, Math.hypot(st.e - to[0], st.n - to[1]));
    }
    const name = `${known ? 'known' : 'learned'}, turn ${turn} rad, seed ${seed}`;
    assert.ok(worst < 2.5, `${name}: the offset up to ${worst.toFixed(2)} m off beyond 2 km`);
  }
});

/**
 * After a step: every point of the best path placed where the coupled
 * filter and the offset smoothed afresh over the whole path put it
 * (within what an older point may lag, 0.2 m), and the smoothed values
 * themselves those of the fresh pass. Returns how deep the path changed
 * since the step before (prevPath: the last step's path, by window step).
 */
function checkPlacement(m, prevPath, bad, name) {
  const win = m.win, n = win.length, path = new Array(n);
  let iw = n - 1;
  path[iw] = win[n - 1].states[0];
  while (iw > 0 && path[iw].prev) {
    path[iw - 1] = path[iw].prev;
    iw--;
  }
  let depth = 0;
  while (n - 2 - depth >= iw && prevPath[n - 2 - depth] !== undefined && prevPath[n - 2 - depth] !== path[n - 2 - depth]) depth++;
  const o = m.g.origin;
  let cs = null, sx = 0, sy = 0;
  for (let i = n - 1; i >= iw; i--) {
    const s = path[i], nx = i < n - 1 ? path[i + 1] : null;
    let fx = s.ox, fy = s.oy;
    const g = nx ? m._offsetGain(s, nx, i) : null;
    if (g) {
      fx += g[0] * (sx - s.ox) + g[1] * (sy - s.oy);
      fy += g[2] * (sx - s.ox) + g[3] * (sy - s.oy);
    }
    sx = fx;
    sy = fy;
    if (Math.abs(s._sx - fx) + Math.abs(s._sy - fy) > 1e-6) bad.push(`${name}: step ${i} of ${n}: offset ${s._sx},${s._sy}, afresh ${fx},${fy}`);
    const G = nx && cs && s._cm ? m._gainBack(s, nx) : null, fc = s._cm ? Float64Array.from(s._cm) : null;
    if (G) for (let r = 0; r < 5; r++) for (let k = 0; k < 5; k++) fc[r] += G[r * 5 + k] * (cs[k] - nx._cmp[k]);
    cs = fc;
    if (fc && fc.some((v, k) => Math.abs(v - s._cs[k]) > 1e-6)) bad.push(`${name}: step ${i} of ${n}: coupled ${[...s._cs]}, afresh ${[...fc]}`);
    const ob = win[i].pt;
    if (ob.c || s.out || s.o0 || !fc) continue;
    const ex = s.seg.ux * s.dir, ey = s.seg.uy * s.dir;
    const shift = Math.max(-40, Math.min(40, s._rok ? fc[0] : ex * (s.ox - fc[1]) + ey * (s.oy - fc[2])));
    const { seg, t } = m._shifted(path, i, iw, shift);
    const dx = (o.lon + (seg.a.x + t * seg.ux) / o.kx - ob.m[1]) * o.kx, dy = (o.lat + (seg.a.y + t * seg.uy) / o.ky - ob.m[0]) * o.ky;
    if (Math.hypot(dx, dy) > 0.2 + 1e-6) bad.push(`${name}: step ${i} of ${n} placed ${Math.hypot(dx, dy).toFixed(3)} m from where the path afresh puts it`);
  }
  prevPath.length = 0;
  for (let i = iw; i < n; i++) prevPath[i] = path[i];
  return depth;
}

test('placed step by step, the best path keeps every point where smoothing all of it afresh puts it, also where the path changes', () => {
  // The smoothing of each step reaches the whole uncommitted path, and
  // the path's older part changes where the tracking changes its mind.
  // Two tracks 4.5 m apart joined by crossovers, driven between them so
  // that the best path goes over from one to the other, far back at
  // times; and a straight of 2 km under a map off in scale and turn before
  // a corner, where the corner corrects the offset's gradient over all of
  // the straight behind it. Points every 8 and 5 m, noise 2.5 m.
  const twins = twinTracks([[1000, 'A'], [1800, 'B']]);
  const l = polylineNodes([[0, -400], [0, 0], [2600, 0], [2600, 900]], 50, 1);
  const ell = graphOf(l.rows, [[1, l.ids]]);
  const cases = [];
  for (const seed of [1, 2, 3]) {
    cases.push({ name: `between the twins, seed ${seed}`, g: twins, path: [[0, 2.25], [3000, 2.25]], step: 5, seed, off: () => [0, 0] });
    cases.push({ name: `straight and corner, seed ${seed}`, g: ell, path: [[0, -300], [0, 0], [2600, 0], [2600, 800]], step: 8, seed,
      off: mapError([60, 40], 3, 300) });
  }
  const bad = [];
  let changes = 0, deepest = 0;
  for (const c of cases) {
    const obs = drive(c.path, { step: c.step, noise: 2.5, seed: c.seed });
    obs.forEach((ob, i) => {
      const [x, y] = xyOf([ob.lat, ob.lon]), to = c.off(ob.truth);
      [ob.lat, ob.lon] = latLonOf(x + to[0], y + to[1]);
      ob.t = 1000 + i * c.step * 60;
    });
    const m = trackingMatcher(c.g, c.off(obs[0].truth), { P: [1, 0, 1] }), prevPath = [];
    for (const ob of obs) {
      m.push(ob);
      m.process();
      const depth = checkPlacement(m, prevPath, bad, c.name);
      if (depth > 0) changes++;
      deepest = Math.max(deepest, depth);
    }
  }
  assert.deepEqual(bad.slice(0, 5), []);
  assert.ok(changes >= 10 && deepest >= 20, `the path changed after ${changes} steps, at most ${deepest} steps back`);
});
