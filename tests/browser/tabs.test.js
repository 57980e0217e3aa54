'use strict';
// Two tabs of one browser on the same stream: one writes the route, a clear
// in either clears both and storage, and when the writing tab goes the
// other takes over, storing each point once and in order.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { newPage } = require('./support/browser');
const { liveSuite } = require('./support/live');
const { waitFor } = require('./support/relay');
const { storedRoute } = require('./support/stored');

const R = 6371000;
const north = m => 50.9 + m / R * 180 / Math.PI;

describe('two tabs', () => {
  const live = liveSuite();
  const { fake } = live;

  // Tab A, then tab B in the same profile, both on the stand-in stream.
  async function twoTabs(t) {
    const a = await live.livePage(t);
    await a.waitForFunction(() => writer);
    const b = await newPage(a.context());
    await fake.attach(b, live.relay.url);
    for (const page of [a, b]) page.on('dialog', d => d.accept());
    return [a, b];
  }

  // One state to both tabs, rendered by both.
  async function pushBoth(tabs, m) {
    await fake.push(tabs[0], fake.state({ lat: north(m), lon: 7.0 }));
    await tabs[1].waitForFunction(n => last && last.testSeq === n, fake.seq);
  }
  const rawOf = page => page.evaluate(() => track.flatMap(r => r.points.map(p => p[0])));
  const storedLats = async page => ((await storedRoute(page)) || { runs: [] }).runs.flatMap(r => r.points.map(p => p[0]));
  async function storedWhen(page, what, want) {
    let got;
    await waitFor(what, async () => JSON.stringify(got = await storedLats(page)) === JSON.stringify(want), 5000)
      .catch(e => { throw new Error(`${e.message}: stored ${JSON.stringify(got)}`); });
  }
  const saveAll = tabs => Promise.all(tabs.map(p => p.evaluate(() => saveTrackNow())));

  test('one tab writes; a clear in the other clears both and storage, and what follows is stored once', async t => {
    const tabs = await twoTabs(t);
    const [a, b] = tabs;
    assert.deepEqual(await Promise.all(tabs.map(p => p.evaluate(() => writer))), [true, false]);
    for (const m of [0, 100, 200]) await pushBoth(tabs, m);
    await saveAll(tabs);
    await storedWhen(a, '3 points', [north(0), north(100), north(200)]);

    await b.click('#clearTrack');
    await a.waitForFunction(() => track.length === 0);
    await storedWhen(a, 'nothing after the clear', []);
    for (const m of [300, 400]) await pushBoth(tabs, m);
    await saveAll(tabs);
    const after = [north(300), north(400)];
    assert.deepEqual(await rawOf(a), after);
    assert.deepEqual(await rawOf(b), after);
    await storedWhen(b, 'the points after the clear, once', after);
    await fake.reload(a);
    assert.deepEqual(await rawOf(a), after, 'reloaded, tab A shows the same');
  });

  test('when the writing tab goes, the other takes over and adds what came after, each point once and in order', async t => {
    const tabs = await twoTabs(t);
    const [a, b] = tabs;
    for (const m of [0, 100, 200]) await pushBoth(tabs, m);
    await saveAll(tabs);
    await storedWhen(b, '3 points', [north(0), north(100), north(200)]);
    await pushBoth(tabs, 300);       // recorded by both, stored by none yet
    await a.close();
    await b.waitForFunction(() => writer);
    await fake.push(b, fake.state({ lat: north(400), lon: 7.0 }));
    await b.evaluate(() => saveTrackNow());
    const all = [0, 100, 200, 300, 400].map(north);
    await storedWhen(b, 'all five points once', all);
    assert.deepEqual(await rawOf(b), all);
    assert.deepEqual(b.errors, []);
  });
});
