'use strict';
// The offset of a run: one filter per offset hypothesis, shared by all the
// track states under it, so that a track beside pays its whole distance
// across at every point.

const test = require('node:test');
const assert = require('node:assert/strict');
const { drive, trackingMatcher, twinTracks } = require('./rail_drawing.js');

const runAll = (m, obs) => {
  for (const o of obs) {
    m.push(o);
    m.process();
  }
  m.flush();
};

// Two straight tracks 4.5 m apart, 5 km long, joined by crossovers (50 m
// each, about 5° off the line) from A to B at 1000 m and 2500 m and from B
// back to A at 1800 m. The train stays on A.
const twins = twinTracks([[1000, 'A'], [1800, 'B'], [2500, 'A']]);

test('a settled offset keeps the train on its own of two parallel tracks joined by crossovers, at either sampling', () => {
  // Points every 5 m at two phases (as the states of 4 and of 20 a second
  // fall under the page's 5 m rule), noise of 2 and 3 m, the map's offset
  // drifting by 0.6 m across. Single points lie nearer B often; the
  // offset, settled and shared by every track state, keeps B 4.5 m off.
  const cases = [];
  for (const noise of [2, 3]) for (const from of [0, 2.5]) for (let seed = 1; seed <= 6; seed++) cases.push({ noise, from, seed });
  const bad = [];
  for (const c of cases) {
    const obs = drive([[0, 0], [4000, 0]], { step: 5, from: c.from, noise: c.noise, seed: c.seed, offset: (s) => [0, 0.6 * Math.sin(s / 700)] });
    const m = trackingMatcher(twins, [0, 0], { P: [1, 0, 1] });
    runAll(m, obs);
    const onA = obs.filter((o) => o.c && o.w && o.w.wid === 10).length / obs.length;
    if (onA < 1) bad.push(`noise ${c.noise} from ${c.from} seed ${c.seed}: ${(100 * onA).toFixed(1)} % on A`);
    const off = m.status().offset;
    if (Math.abs(off.n - 0.6 * Math.sin(obs[obs.length - 1].truth.s / 700)) > 1.5) bad.push(`noise ${c.noise} from ${c.from} seed ${c.seed}: offset ${off.n.toFixed(2)} m north`);
  }
  assert.deepEqual(bad, []);
});
