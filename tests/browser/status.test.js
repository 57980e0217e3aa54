'use strict';
// The status line: every row of its table, staleness by the page's own
// clock, and the stream's end and return.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, newContext, newPage } = require('./support/browser');
const { startRelay, startSim, waitFor } = require('./support/relay');
const { liveSuite } = require('./support/live');

const readStatus = page => page.evaluate(() => ({
  text: $('status').textContent, dot: $('dot').className, hdot: $('hdot').className, tip: $('hdot').title,
}));

function assertStatus(got, text, cls, label) {
  assert.deepEqual(got, { text, dot: 'dot ' + cls, hdot: 'dot ' + cls, tip: text }, label);
}

describe('status with exact states', () => {
  const live = liveSuite();
  const { fake, openPage, livePage } = live;

  // A page on a paused clock, so that "5 s ago" is exact.
  async function pausedPage(t) {
    const page = await livePage(t, { clock: true });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    return page;
  }

  // [case, fields of the state, ms on the page's clock after it, text, class]
  const cases = [
    ['connecting', { tsc: 'connecting' }, 0, 'verbinde TSConductor…', 'err'],
    ['disconnected', { tsc: 'disconnected' }, 0, 'TSConductor getrennt', 'err'],
    ['unknown connection state', { tsc: 'weird' }, 0, 'TSConductor getrennt', 'err'],
    ['connected, no locomotive', { loco: null }, 0, 'warte auf Fahrmodus', 'warn'],
    ['locomotive name of protocol remains only', { loco: ' {"Controller":[' }, 0, 'warte auf Fahrmodus', 'warn'],
    ['fresh data', {}, 0, 'live', 'ok'],
    ['fresh data in pull mode', { mode: 'pull' }, 0, 'live (pull)', 'ok'],
    ['fresh data exactly 5 s ago', { speed: 80 }, 5000, 'live', 'ok'],
    ['moving train silent for over 5 s', { speed: 80 }, 6000, 'keine Daten', 'warn'],
    ['standing train silent for over 5 s', { speed: 0.4 }, 6000, 'live · Stillstand', 'ok'],
    ['standing train in pull mode', { speed: 0, mode: 'pull' }, 6000, 'live · Stillstand (pull)', 'ok'],
    ['speed unknown, silent for over 5 s', { speed: null }, 6000, 'keine Daten', 'warn'],
    ['no data since the page loaded (lastData 0)', { lastData: 0, speed: 0 }, 0, 'keine Daten', 'warn'],
  ];

  test('every row of the status table', async t => {
    for (const [label, fields, waitMs, text, cls] of cases) {
      const page = await pausedPage(t);
      await fake.push(page, fake.state(fields));
      if (waitMs) await page.clock.fastForward(waitMs);   // the one-second timer judges again
      assertStatus(await readStatus(page), text, cls, label);
      assert.deepEqual(page.errors, [], label);
      await page.context().close();
    }
  });

  test('values that are not live are greyed and say how old they are; live again, they are not', async t => {
    const aged = page => page.evaluate(() => ({
      stale: ['speed', 'miniSpeed', 'pos', 'hdg', 'time'].filter(id => $(id).classList.contains('stale')),
      age: $('ageRow').hidden ? null : $('age').textContent, speed: $('speed').textContent,
      color: getComputedStyle($('speed')).color, tip: $('speed').title,
    }));
    const ALL = ['speed', 'miniSpeed', 'pos', 'hdg', 'time'];
    // [case, what happens after a live state at 80 km/h, ms on the clock, the age shown]
    const cases = [
      ['TSConductor gone', page => fake.push(page, fake.state({ tsc: 'disconnected', lastData: fake.lastData })), 35000, 'vor 35 s'],
      ['TSConductor mute', async () => {}, 6000, 'vor 6 s'],
      ['relay stopped', async () => fake.dropAll(), 125000, 'vor 2 min'],
    ];
    for (const [label, then, ms, age] of cases) {
      const page = await pausedPage(t);
      await fake.push(page, fake.state({ speed: 80 }));
      assert.deepEqual(await aged(page), { stale: [], age: null, speed: '80 km/h', color: 'rgb(0, 0, 0)', tip: '' }, label);
      await then(page);
      await page.clock.fastForward(ms);
      assert.deepEqual(await aged(page), { stale: ALL, age, speed: '80 km/h', color: 'rgb(153, 153, 153)', tip: 'Stand ' + age },
        label);
      if (label !== 'relay stopped') {
        await fake.push(page, fake.state({ speed: 81 }));
        assert.deepEqual(await aged(page), { stale: [], age: null, speed: '81 km/h', color: 'rgb(0, 0, 0)', tip: '' }, label);
      }
      await page.context().close();
    }
  });

  test('a state re-sent after a reconnect with the same lastData is not fresh', async t => {
    const page = await pausedPage(t);
    const state = fake.state({ speed: 80 });
    await fake.push(page, state);
    await page.clock.fastForward(6000);
    assertStatus(await readStatus(page), 'keine Daten', 'warn');
    await fake.push(page, { ...state });
    assertStatus(await readStatus(page), 'keine Daten', 'warn');
    await fake.push(page, fake.state({ speed: 80 }));
    assertStatus(await readStatus(page), 'live', 'ok');
  });

  test('before the first state: Relay nicht erreichbar', async t => {
    const page = await openPage(t);
    await page.route('**/events', route => route.abort());
    await page.goto(live.relay.url);
    await page.waitForFunction(() => $('status').textContent !== '…');
    assertStatus(await readStatus(page), 'Relay nicht erreichbar', 'err');
  });

  test('a stream refused with an error status is opened again about 2 s later', async t => {
    const page = await livePage(t);
    await fake.push(page, fake.state());
    fake.status = 500;
    const before = fake.requests;
    fake.dropAll();
    await page.waitForFunction(() => $('status').textContent === 'Relay nicht erreichbar');
    assertStatus(await readStatus(page), 'Relay nicht erreichbar', 'err');
    await waitFor('the refused request', async () => fake.requests > before);
    const refusedAt = Date.now();
    fake.status = 200;
    await fake.waitForStream(fake.requests);
    const reopenedMs = Date.now() - refusedAt;
    assert.ok(reopenedMs > 1000 && reopenedMs < 6000, `reopened after ${reopenedMs} ms`);
    await fake.push(page, fake.state());
    assertStatus(await readStatus(page), 'live', 'ok');
    assert.deepEqual(page.errors, []);
  });
});

describe('status with the relay and tsc-sim', () => {
  let sim, relay, browser;
  before(async () => {
    sim = await startSim({ args: ['--speedup=5'] });
    [relay, browser] = await Promise.all([startRelay({ tscPort: sim.port }), launch()]);
  });
  after(async () => {
    await browser?.close();
    await relay?.stop();
    await sim?.stop();
  });

  test('a drive shows live, moves the train and records the route; a stopped relay shows Relay nicht erreichbar until it is back', async () => {
    const context = await newContext(browser);
    const page = await newPage(context);
    await page.goto(relay.url);
    await page.waitForFunction(() => $('status').textContent === 'live' && track.length === 1 && track[0].points.length >= 3,
      null, { timeout: 20000 });
    const seen = await page.evaluate(() => ({
      loco: $('loco').textContent, title: $('loco').title, onMap: map.hasLayer(train),
      train: train.getLatLng(), pos: $('pos').textContent,
    }));
    assert.equal(seen.loco, 'RE 5 Köln');
    assert.equal(seen.title, 'DB.:.BR 218.:.RE 5 Köln');
    assert.ok(seen.onMap);
    assert.equal(seen.pos.slice(0, 17), `${seen.train.lat.toFixed(5)}, ${seen.train.lng.toFixed(5)}`);
    await page.waitForFunction(p => train.getLatLng().lat !== p.lat, seen.train, { timeout: 10000 });

    const httpPort = relay.port;
    await relay.stop();
    await page.waitForFunction(() => $('status').textContent === 'Relay nicht erreichbar', null, { timeout: 10000 });
    assertStatus(await readStatus(page), 'Relay nicht erreichbar', 'err');
    relay = await startRelay({ tscPort: sim.port, httpPort });
    await page.waitForFunction(() => $('status').textContent === 'live', null, { timeout: 20000 });
    assert.deepEqual(page.errors, []);
    assert.deepEqual(context.blocked, []);
    await context.close();
  });
});
