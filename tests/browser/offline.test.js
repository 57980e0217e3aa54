'use strict';
// Without internet: Leaflet from the relay (the files of the npm package
// pinned in package-lock.json, with its licence), and the relay's rail
// network drawn as the map when no map tile loads.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT } = require('./support/relay');
const { liveSuite } = require('./support/live');
const { mainLineDrive, pushDrive, routeRail, RAIL_INFO } = require('./support/rail');

const PACKAGE = path.join(ROOT, 'node_modules/leaflet');
// served name → [file of the npm package, content type]
const FILES = [
  ['leaflet/leaflet.js', 'dist/leaflet.js', 'text/javascript; charset=utf-8'],
  ['leaflet/leaflet.css', 'dist/leaflet.css', 'text/css; charset=utf-8'],
  ['leaflet/LICENSE', 'LICENSE', 'text/plain; charset=utf-8'],
  ...['layers.png', 'layers-2x.png', 'marker-icon.png', 'marker-icon-2x.png', 'marker-shadow.png']
    .map(f => [`leaflet/images/${f}`, `dist/images/${f}`, 'image/png']),
];

describe('without internet', () => {
  const live = liveSuite();
  const { fake } = live;

  test('the relay serves Leaflet 1.9.4 as in the pinned npm package, with its licence', async () => {
    assert.equal(JSON.parse(fs.readFileSync(path.join(PACKAGE, 'package.json'))).version, '1.9.4');
    for (const [name, file, type] of FILES) {
      const res = await fetch(live.relay.url + name);
      assert.equal(res.status, 200, name);
      assert.equal(res.headers.get('content-type'), type, name);
      const want = fs.readFileSync(path.join(PACKAGE, file));
      assert.ok(Buffer.from(await res.arrayBuffer()).equals(want), `${name} differs from the package's ${file}`);
      assert.ok(fs.readFileSync(path.join(ROOT, 'web', name)).equals(want), `web/${name} differs from the package`);
    }
  });

  test('with the CDN reachable the page takes Leaflet from there and asks the relay for none of it', async t => {
    const page = await live.openPage(t);
    const asked = [];
    page.on('request', r => { if (new URL(r.url()).pathname.startsWith('/leaflet/')) asked.push(r.url()); });
    await live.attach(page);
    await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
    assert.deepEqual([await page.evaluate(() => L.version), asked], ['1.9.4', []]);
  });

  test('CDN and map tiles blocked: the map from the relay\'s Leaflet, the rail network drawn as the map with a note', async t => {
    const page = await live.openPage(t, { leaflet: false, tiles: false });
    await routeRail(page, { info: RAIL_INFO });
    await live.attach(page);
    await page.uncheck('#align');   // the network is drawn as the map without the alignment too
    await pushDrive(page, fake, mainLineDrive({ to: 40 }));
    await page.waitForFunction(() => !$('mapNote').hidden && netLayer.getLayers().length > 0);
    const got = await page.evaluate(() => ({
      version: L.version, css: getComputedStyle(document.querySelector('.leaflet-pane')).position,
      note: $('mapNote').textContent, net: map.hasLayer(netLayer), box: $('showNet').checked,
      remembered: localStorage.getItem('orvekTrackLoom.showNet'), train: map.hasLayer(train),
    }));
    assert.deepEqual(got, { version: '1.9.4', css: 'absolute', note: 'Keine Kartenkacheln erreichbar – das Gleisnetz dient als Karte.',
      net: true, box: true, remembered: '0', train: true }, 'the player\'s own choice stays stored');
    assert.deepEqual(page.errors, []);
  });
});
