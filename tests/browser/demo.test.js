'use strict';
// The demo as tools/demo.sh starts it: tsc-sim replays the drive kept in
// demo/ (twice as fast) and the relay reads the extract beside it. Within a
// minute of opening the page the train is on the real tracks, 200 m from
// the raw position, with "Gleis" and "Versatz" filled in.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launch, newContext, newPage } = require('./support/browser');
const { ROOT } = require('./support/relay');
const { startDrive, distM } = require('./support/rail');

test('the demo drive snaps onto the tracks within a minute', async t => {
  const [run, browser] = await Promise.all([
    startDrive(path.join(ROOT, 'demo/baltimore.osm.pbf'), path.join(ROOT, 'demo/baltimore-fahrt.jsonl'), { speedup: 2 }),
    launch(),
  ]);
  t.after(async () => {
    await browser.close();
    await run.stop();
  });
  const page = await newPage(await newContext(browser));
  await page.goto(run.relay.url);
  await page.check('#showRaw');
  await page.waitForFunction(() => matcher.status().phase === 'tracking' && matcher.status().current &&
    !matcher.status().busy && pending.length && pending.at(-1).m, null, { timeout: 60000 });
  const got = await page.evaluate(() => ({
    track: $('mTrack').textContent, offset: $('mOffset').textContent,
    train: [train.getLatLng().lat, train.getLatLng().lng], fed: [pending.at(-1).lat, pending.at(-1).lon],
    rawShown: map.hasLayer(rawMarker), matched: track[0].points.filter(p => p[4] !== null).length,
  }));
  assert.match(got.track, /^Northeast Corridor( \?)?$/);
  assert.match(got.offset, /^(19\d|20\d) m nach SW( \?)?$/);
  assert.ok(got.rawShown);
  // the train shows the matched position of the last point fed to the matcher
  assert.ok(Math.abs(distM(got.train, got.fed) - 200) < 15, `${distM(got.train, got.fed)} m between train and raw position`);
  assert.ok(got.matched > 10);
  assert.deepEqual(page.errors, []);
});
