'use strict';
// Follow mode: the first position sets the view, a drag ends following, the
// button brings it back and pans to the train.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { liveSuite } = require('./support/live');

describe('follow mode', () => {
  const live = liveSuite();
  const { fake, livePage } = live;

  const button = page => page.evaluate(() => ({ text: $('follow').textContent, on: $('follow').classList.contains('on') }));
  // the map's centre once no pan runs or waits for the running one, and how
  // many pixels from it the given position lies (pans move by whole pixels)
  const centre = (page, lat, lon) => page.evaluate(([lat, lon]) => new Promise(resolve => {
    const read = () => {
      const c = map.getCenter();
      const off = lat === undefined ? 0 : map.latLngToContainerPoint([lat, lon]).distanceTo(map.getSize().divideBy(2));
      resolve({ lat: c.lat, lon: c.lng, zoom: map.getZoom(), off });
    };
    const wait = () => (!panTimer && !(map._panAnim && map._panAnim._inProgress) ? read() : setTimeout(wait, 20));
    wait();
  }), [lat, lon]);
  const near = c => c.off <= 1;

  async function drag(page) {
    await page.mouse.move(700, 300);
    await page.mouse.down();
    for (let x = 680; x >= 500; x -= 20) await page.mouse.move(x, 320);
    await page.mouse.up();
    // Leaflet begins the drag's inertia pan in the next animation frame
    await page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
  }

  test('a drag ends follow mode; switching it on pans to the train', async t => {
    const page = await livePage(t);
    assert.deepEqual(await button(page), { text: 'Folgen: an', on: true });
    const start = await centre(page);
    assert.deepEqual(start, { lat: 51.2, lon: 10.4, zoom: 6, off: 0 });

    await fake.push(page, fake.state({ lat: 50.9400, lon: 6.9600 }));
    const c = await centre(page, 50.94, 6.96);
    assert.ok(near(c) && c.zoom === 15, JSON.stringify(c));

    await fake.push(page, fake.state({ lat: 50.9410, lon: 6.9610 }));
    assert.ok(near(await centre(page, 50.941, 6.961)), 'follows the train');

    await drag(page);
    assert.deepEqual(await button(page), { text: 'Folgen: aus', on: false });
    const dragged = await centre(page, 50.941, 6.961);
    assert.ok(dragged.off > 100, JSON.stringify(dragged));
    await fake.push(page, fake.state({ lat: 50.9420, lon: 6.9620 }));
    assert.deepEqual(await centre(page, 50.941, 6.961), dragged, 'stays where the user put it');
    assert.deepEqual(await page.evaluate(() => train.getLatLng()), { lat: 50.942, lng: 6.962 });

    await page.click('#follow');
    assert.deepEqual(await button(page), { text: 'Folgen: an', on: true });
    assert.ok(near(await centre(page, 50.942, 6.962)), 'pans to the train');
    await fake.push(page, fake.state({ lat: 50.9430, lon: 6.9630 }));
    assert.ok(near(await centre(page, 50.943, 6.963)), 'follows again');
    assert.deepEqual(page.errors, []);
  });

  test('states faster than a pan: the running pan is not cut short, the map ends on the newest position', async t => {
    const page = await livePage(t, { clock: true });
    await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
    await page.clock.runFor(1000);
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.evaluate(() => { window.moveEnds = 0; map.on('moveend', () => window.moveEnds++); });
    // six states while no time passes: one pan starts, the rest wait for it
    for (let i = 1; i <= 6; i++) await fake.push(page, fake.state({ lat: 50.94 + i * 0.0001, lon: 6.96 }));
    await page.clock.runFor(2000);
    const got = await page.evaluate(() => ({ ends: window.moveEnds,
      off: map.latLngToContainerPoint([50.9406, 6.96]).distanceTo(map.getSize().divideBy(2)) }));
    assert.ok(got.off <= 1, JSON.stringify(got));
    assert.equal(got.ends, 2, 'the first pan and one to the newest position');
  });

  // The map's tiles come once the first position is shown (or, without one,
  // a while after the page's script): a page opened while a train drives
  // does not first fetch the whole country's.
  test('the first map tiles: around the train when its position comes first, else the country\'s', async t => {
    for (const [label, state, zooms] of [
      ['a position at once', { lat: 50.94, lon: 6.96 }, [15]],
      ['no position', { lat: null, lon: null }, [6]],
    ]) {
      const page = await live.openPage(t, { clock: 'paused' });
      const asked = new Set();
      page.on('request', r => {
        const m = /^https:\/\/tile\.openstreetmap\.org\/(\d+)\//.exec(r.url());
        if (m) asked.add(Number(m[1]));
      });
      await live.attach(page);
      await fake.push(page, fake.state(state));
      await page.clock.runFor(1000);
      await page.waitForFunction(() => document.querySelectorAll('.basemap img.leaflet-tile-loaded').length > 0);
      assert.deepEqual([...asked], zooms, label);
      assert.deepEqual(page.errors, [], label);
    }
  });

  test('with follow mode off, the first position still sets the view once', async t => {
    const page = await livePage(t);
    await page.click('#follow');
    assert.deepEqual(await button(page), { text: 'Folgen: aus', on: false });
    await fake.push(page, fake.state({ lat: 48.1, lon: 11.5 }));
    const c = await centre(page, 48.1, 11.5);
    assert.ok(near(c) && c.zoom === 15, JSON.stringify(c));
    await fake.push(page, fake.state({ lat: 48.101, lon: 11.501 }));
    assert.ok(near(await centre(page, 48.1, 11.5)));
    // switching on before any position: nothing to pan to, no error
    const fresh = await livePage(t);
    await fresh.click('#follow');
    await fresh.click('#follow');
    assert.deepEqual(await centre(fresh), { lat: 51.2, lon: 10.4, zoom: 6, off: 0 });
    assert.deepEqual([...page.errors, ...fresh.errors], []);
  });
});
