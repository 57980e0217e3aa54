'use strict';
// Odd texts and help on touch screens: a way name with control characters
// and thousands of characters stays on one line with the whole text in the
// tooltip and on a tap; on a phone a tap shows the help that lives in
// tooltips (what " ?" means, the missing OSM data, the locomotive's full
// name); the route's info line stays on one line.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { PHONE } = require('./support/browser');
const { liveSuite } = require('./support/live');
const { drawnNetwork, mainLineDrive, pushDrive, routeRail, RAIL_INFO } = require('./support/rail');

const LONG_NAME = 'Strecke\u0000 A\u0007\u001b[31m\u2028' + 'sehr lange Bezeichnung '.repeat(165) + 'Ende';

describe('odd texts and touch help', () => {
  const live = liveSuite();
  const { fake } = live;

  async function railPage(t, options, answer) {
    const page = await live.openPage(t, options);
    await routeRail(page, { info: RAIL_INFO, answer });
    await live.attach(page);
    await page.waitForFunction(() => railInfo.available === true);
    return page;
  }

  const tip = page => page.evaluate(() => ($('tip').hidden ? null : $('tip').textContent));

  test('a way name of control characters and 3,800 characters: one line cut with an ellipsis, the whole text in tooltip and tap', async t => {
    const { answer } = drawnNetwork();
    answer.w[0][6] = LONG_NAME;
    const page = await railPage(t, PHONE, answer);
    await pushDrive(page, fake, mainLineDrive({ to: 900 }));
    // the tooltip takes the whole text once the value is seen to be cut (at the next frame)
    await page.waitForFunction(() => /^Strecke A/.test($('mTrack').textContent) &&
      $('mTrack').title.startsWith($('mTrack').textContent));
    const got = await page.evaluate(() => {
      const el = $('mTrack'), row = el.getBoundingClientRect(), style = getComputedStyle(el);
      return { text: el.textContent, title: el.title, height: row.height, lineHeight: parseFloat(style.lineHeight),
        ellipsis: style.textOverflow, cut: el.scrollWidth > el.clientWidth, panelH: $('panel').offsetHeight,
        followVisible: $('follow').getBoundingClientRect().bottom > 0 };
    });
    assert.ok(!/[\u0000-\u001f\u2028]/.test(got.text + got.title), 'control characters shown');
    assert.ok(got.text.startsWith('Strecke A [31m sehr lange Bezeichnung'), got.text.slice(0, 60));
    assert.ok(got.height <= got.lineHeight + 1, `value ${got.height} px high`);
    assert.deepEqual([got.ellipsis, got.cut], ['ellipsis', true]);
    assert.ok(got.panelH < 500, `panel ${got.panelH} px high`);
    assert.ok(got.title.startsWith(got.text) && got.title.includes('Ende · Gl. 2'), 'the whole text in the tooltip');
    await page.tap('#mTrack');
    assert.equal(await tip(page), got.title);
    await page.tap('#tip');
    assert.equal(await tip(page), null, 'a tap on the box closes it');
  });

  test('on a phone a tap shows the help of tooltips: " ?", the missing OSM data, the full locomotive name', async t => {
    const page = await railPage(t, PHONE);
    await pushDrive(page, fake, mainLineDrive(), { loco: 'DB.:.BR 218.:.RE 5 Köln' });
    await page.tap('#loco');
    assert.equal(await tip(page), 'DB.:.BR 218.:.RE 5 Köln');
    await page.waitForFunction(() => $('mOffset').title !== '');
    await page.tap('#mOffset');
    assert.match(await tip(page), /^Spielposition gegenüber OSM: O \d+\.\d m, N \d+\.\d m/);
    await page.tap('#mOffset');
    assert.equal(await tip(page), null, 'a second tap closes it');

    const none = await live.openPage(t, PHONE);
    await routeRail(none, { info: { available: false, building: false, error: '' } });
    await live.attach(none);
    await none.waitForFunction(() => $('mTrack').textContent === 'keine OSM-Daten');
    await none.tap('#mTrack');
    assert.equal(await tip(none), 'Für die Gleiszuordnung eine .osm.pbf (z. B. von Geofabrik) neben die Exe legen.');
  });

  test('a click with the mouse opens no box (the tooltip is there)', async t => {
    const page = await live.livePage(t);
    await fake.push(page, fake.state({ loco: 'DB.:.BR 218.:.RE 5 Köln' }));
    await page.click('#loco');
    assert.equal(await tip(page), null);
  });

  test('the info line stays on one line at 11 km and beyond', async t => {
    const page = await live.livePage(t);
    const R = 6371000, north = m => 50.9 + m / R * 180 / Math.PI;
    await fake.pushBatch(page, Array.from({ length: 2100 }, (_, i) => fake.state({ lat: north(5.5 * i), lon: 7.0 })));
    const got = await page.evaluate(() => {
      const el = $('trackInfo');
      return { text: el.textContent, cut: el.scrollWidth > el.clientWidth,
        oneLine: el.getBoundingClientRect().height <= parseFloat(getComputedStyle(el).lineHeight) + 1 };
    });
    assert.match(got.text, /^11\.\d\d km · 2100 Pkt\.$/);
    assert.deepEqual([got.cut, got.oneLine], [false, true], got.text);
  });
});
