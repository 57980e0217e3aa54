'use strict';
// km/h or mph, chosen in the panel and remembered: the speed, the legend,
// the profile, the list of runs and the scale bar follow; the KML keeps
// km/h. The tab's title shows speed and locomotive while live, else the
// status. The program's version, when the relay tells it, in the
// attribution line.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { liveSuite } = require('./support/live');
const { routeRail, RAIL_INFO } = require('./support/rail');

const R_DEG = 6371000 * Math.PI / 180;
const LOCO = 'DB.:.BR 218.:.RE 5 Köln';

describe('units, the tab title and the version', () => {
  const live = liveSuite();
  const { fake } = live;
  const text = (page, sel) => page.textContent(sel);

  test('mph: speed, legend, profile, list and scale bar follow, remembered; the KML keeps km/h', async t => {
    const page = await live.livePage(t);
    for (let i = 0; i < 3; i++) await fake.push(page, fake.state({ lat: 50.9 + i * 1000 / R_DEG, lon: 7, speed: 80.4, loco: LOCO }));
    assert.equal(await text(page, '#speed'), '80 km/h');
    assert.match(await text(page, '.leaflet-control-scale'), /^\d+ (k?m)$/);
    await page.selectOption('#unit', 'mph');
    assert.equal(await text(page, '#speed'), '50 mph');
    assert.equal(await text(page, '#miniSpeed'), '50 mph');
    // the scale ends at 100 km/h: 62 mph, the middle 31
    assert.deepEqual(await page.$$eval('#legendTicks span', s => s.map(e => e.textContent)), ['0', '31', '62 mph']);
    assert.match(await text(page, '.leaflet-control-scale'), /^\d+ (mi|ft)$/);
    await page.evaluate(() => updateProfile(true));
    assert.equal(await text(page, '#profInfo'), '1.24 mi · 50 mph · 0.0 %');
    assert.equal(await text(page, '#profUnits'), 'Tempo (mph) über Strecke (mi), Neigung (%)');
    await page.click('#runsToggle');
    assert.match(await text(page, '#runList .runStats'), /^1\.24 mi · \d+ min · max\. 50 mph$/);
    assert.equal(await text(page, '#trackInfo'), '2.00 km · 3 Pkt.', 'the info line keeps km');
    const kml = await page.evaluate(() => buildKml());
    assert.match(kml, /km · max\. 80 km\/h/);
    assert.match(kml, /Farbskala: violett = 0 km\/h … rot = 100 km\/h/);

    await fake.reload(page);
    assert.equal(await page.inputValue('#unit'), 'mph');
    assert.match(await text(page, '.leaflet-control-scale'), /^\d+ (mi|ft)$/);
    assert.equal(await page.evaluate(() => document.querySelectorAll('.leaflet-control-scale').length), 1);
    await page.selectOption('#unit', 'kmh');
    assert.equal(await text(page, '#tickMax'), '100 km/h');
    assert.deepEqual(page.errors, []);
  });

  test('the tab title: speed and locomotive while live, the status otherwise', async t => {
    const page = await live.livePage(t);
    await fake.push(page, fake.state({ loco: LOCO, speed: 80.4 }));
    assert.equal(await page.title(), '80 km/h · RE 5 Köln');
    await page.selectOption('#unit', 'mph');
    assert.equal(await page.title(), '50 mph · RE 5 Köln');
    await fake.push(page, fake.state({ loco: '' }));
    assert.equal(await page.title(), 'warte auf Fahrmodus · Orvek TSC Trassenblick');
    await fake.push(page, fake.state({ tsc: 'disconnected' }));
    assert.equal(await page.title(), 'TSConductor getrennt · Orvek TSC Trassenblick');
    fake.dropAll();
    await page.waitForFunction(() => document.title === 'Relay nicht erreichbar · Orvek TSC Trassenblick');
  });

  test('the version from the relay at the end of the attribution line, nothing without one', async t => {
    // the tile layers' attributions come once the map shows the train (or a while after the page's start)
    const attribution = async info => {
      const page = await live.openPage(t);
      await routeRail(page, { info });
      await live.attach(page);
      await page.waitForFunction(() => railInfo.available === true);
      await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
      await page.waitForFunction(() => pageSettled);
      return page.textContent('.leaflet-control-attribution');
    };
    assert.match(await attribution({ ...RAIL_INFO, version: '1.2.3' }), /OpenStreetMap-Mitwirkende.*OpenStreetMap, Trassenblick 1\.2\.3$/);
    assert.match(await attribution({ ...RAIL_INFO, version: '<b>9</b>' }), /OpenStreetMap, Trassenblick b9\/b$/);
    assert.doesNotMatch(await attribution(RAIL_INFO), /Trassenblick/);
  });
});
