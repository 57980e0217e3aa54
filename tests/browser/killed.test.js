'use strict';
// The browser ended hard, its processes killed while the page records and
// saves the route at 20 states a second: the next start in the same
// profile finds the route whole (every chunk in its place, the points in
// the order they were driven), with at least every point that was stored
// before the kill, and the page goes on recording onto it.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launchProfile } = require('./support/browser');
const { startRelay, sleep } = require('./support/relay');
const { FakeEvents } = require('./support/events');
const { storedRoute } = require('./support/stored');

const ROUNDS = 4;
const STEP_DEG = 8 / 111320; // 8 m north between states

// Every process of the browser that uses this profile, killed at once.
function killBrowser(profile) {
  let pids = [];
  try {
    pids = execFileSync('pgrep', ['-f', '--', `--user-data-dir=${profile}`], { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch { /* none left */ }
  for (const pid of pids) {
    try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone already */ }
  }
  return pids.length;
}

const pointsOf = route => (route ? route.runs.flatMap(r => r.points) : []);

describe('the browser killed while recording', () => {
  const fake = new FakeEvents();
  let relay, profile;
  before(async () => {
    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-profile-'));
    [relay] = await Promise.all([startRelay(), fake.start()]);
  });
  after(async () => {
    killBrowser(profile);
    await fake.stop();
    await relay?.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  });

  test('each start finds the route whole, with every point stored before the kill', { timeout: 180000 }, async () => {
    let lat = 50.9, stored = 0, seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let round = 0; round <= ROUNDS; round++) {
      const context = await launchProfile(profile);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', e => errors.push(String(e)));
      await fake.attach(page, relay.url);

      const route = await storedRoute(page);
      const points = pointsOf(route);
      assert.ok(points.length >= stored, `round ${round}: ${points.length} points stored, ${stored} were before the kill`);
      for (let i = 1; i < points.length; i++) {
        assert.ok(points[i][0] > points[i - 1][0], `round ${round}: point ${i} out of order`);
      }
      const shown = await page.evaluate(() => track.reduce((n, r) => n + r.points.length, 0));
      assert.equal(shown, points.length, `round ${round}: the page shows what is stored`);
      assert.deepEqual(errors, []);
      if (round === ROUNDS) {
        await context.close();
        break;
      }

      // Driving on from where the stored route ends, 20 states a second,
      // the stored points read every 300 ms, until the browser is killed
      // 2–8 s in (the page saves 5 s after the first unsaved point).
      const killAt = Date.now() + 2000 + random() * 6000;
      let lastRead = 0;
      while (Date.now() < killAt) {
        lat += STEP_DEG;
        const frame = `data: ${JSON.stringify(fake.state({ lat, lon: 7.0, speed: 100 }))}\n\n`;
        for (const res of fake.streams) res.write(frame);
        if (Date.now() - lastRead > 300) {
          lastRead = Date.now();
          try {
            stored = Math.max(stored, pointsOf(await storedRoute(page)).length);
          } catch { /* a read cut short: the next one counts */ }
        }
        await sleep(50);
      }
      assert.ok(killBrowser(profile) > 0, 'no browser process to kill');
      await context.close().catch(() => {});
      fake.dropAll();
    }
    assert.ok(stored > 0, 'nothing was ever stored');
  });
});
