'use strict';
// Placement along the track: where the speed and the raw positions put the
// train on the best path once the tracking has chosen it, and the offset
// the route's own hypothesis tracks on under.

const test = require('node:test');
const assert = require('node:assert/strict');
const { OrvekMatcher, trackingMatcher, drive, xyOf, latLonOf, graphOf, polylineNodes } = require('./rail_drawing.js');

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
