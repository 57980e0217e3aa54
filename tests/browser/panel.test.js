'use strict';
// The data panel: locomotive name, speed, heading, game time and position as
// text, states without a valid position, and folding kept across reloads.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { liveSuite } = require('./support/live');

describe('data panel', () => {
  const { fake, livePage } = liveSuite();

  const text = (page, id) => page.evaluate(i => document.getElementById(i).textContent, id);

  test('locomotive names: the last part shown, the cleaned name as tooltip, all as plain text', async t => {
    const page = await livePage(t);
    const cases = [
      [null, 'keine Lok aktiv', ''],
      ['', 'keine Lok aktiv', ''],
      ['DB.:.BR 218.:.RE 5 Köln', 'RE 5 Köln', 'DB.:.BR 218.:.RE 5 Köln'],
      ['\u0001DB\u0007.:.BR\u001f 218\u007f\ufeff', 'BR 218', 'DB.:.BR 218'],
      ['DB.:.BR 218{"Controller":[{"id":400', 'BR 218', 'DB.:.BR 218'],
      ['ÖBB.:.1116 <END>', '1116', 'ÖBB.:.1116'],
      ['  Kiha 40\r\n', 'Kiha 40', 'Kiha 40'],
      ['<b>Lok</b>', 'keine Lok aktiv', ''],
      ['A & B.:.&lt;i&gt;Lok&amp;', '&lt;i&gt;Lok&amp;', 'A & B.:.&lt;i&gt;Lok&amp;'],
    ];
    for (const [loco, shown, title] of cases) {
      await fake.push(page, fake.state({ loco }));
      const got = await page.evaluate(() => ({ shown: $('loco').textContent, title: $('loco').title,
        children: $('loco').children.length }));
      assert.deepEqual(got, { shown, title, children: 0 }, JSON.stringify(loco));
    }
  });

  test('game time and other texts never become markup', async t => {
    const page = await livePage(t);
    const html = '<img src="x" onerror="window.injected = 1">';
    await fake.push(page, fake.state({ gameTime: html, loco: 'DB.:.' + html }));
    await page.waitForTimeout(200);
    assert.equal(await text(page, 'time'), html);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#panel img').length), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    for (const gameTime of [null, '']) {
      await fake.push(page, fake.state({ gameTime }));
      assert.equal(await text(page, 'time'), '–');
    }
  });

  test('headings in radians or degrees, rounded before being brought into 0–359', async t => {
    const page = await livePage(t);
    const cases = [[1.5708, '90°'], [-1.5708, '270°'], [270, '270°'], [3.14159, '180°'], [0, '0°'],
      [359.96, '0°'], [6.2832, '0°'], [-90, '270°'], [725, '5°'], [null, '–']];
    for (const [heading, shown] of cases) {
      await fake.push(page, fake.state({ heading }));
      assert.equal(await text(page, 'hdg'), shown, String(heading));
    }
  });

  test('speed without decimals in the panel and in the folded head row', async t => {
    const page = await livePage(t);
    for (const [speed, shown] of [[0.4, '0 km/h'], [80.5, '81 km/h'], [159.49, '159 km/h'], [null, '–']]) {
      await fake.push(page, fake.state({ speed }));
      assert.deepEqual([await text(page, 'speed'), await text(page, 'miniSpeed')], [shown, shown], String(speed));
    }
  });

  test('a state without a valid position updates the panel but neither the marker nor the route', async t => {
    const page = await livePage(t);
    await fake.push(page, fake.state({ lat: 50.94, lon: 6.96, tunnel: true }));
    assert.equal(await text(page, 'pos'), '50.94000, 6.96000 · Tunnel');
    const before = await page.evaluate(() => ({ at: train.getLatLng(), points: track[0].points.length }));
    const invalid = [{ lat: 0, lon: 0 }, { lat: 51, lon: null }, { lat: null, lon: 7 }, { lat: '51', lon: '7' }];
    for (const pos of invalid) {
      await fake.push(page, fake.state({ ...pos, speed: 42 }));
      const after = await page.evaluate(() => ({
        at: train.getLatLng(), points: track[0].points.length, pos: $('pos').textContent, speed: $('speed').textContent,
      }));
      assert.deepEqual(after, { ...before, pos: '50.94000, 6.96000 · Tunnel', speed: '42 km/h' }, JSON.stringify(pos));
    }
    assert.equal(await text(page, 'trackInfo'), '0.00 km · 1 Pkt.');
    await fake.push(page, fake.state({ lat: 50.95, lon: 6.97, tunnel: false }));
    assert.equal(await text(page, 'pos'), '50.95000, 6.97000');
    assert.deepEqual(page.errors, []);
  });

  test('the folded panel stays folded after a reload, and unfolded after the next', async t => {
    const page = await livePage(t);
    await fake.push(page, fake.state({ speed: 63 }));
    const look = () => page.evaluate(() => ({
      ...Object.fromEntries(['pbody', 'hdot', 'miniSpeed'].map(id => [id, getComputedStyle($(id)).display !== 'none'])),
      collapsed: $('panel').classList.contains('collapsed'), button: $('collapse').textContent,
      title: $('collapse').title, expanded: $('collapse').getAttribute('aria-expanded'),
      stored: localStorage.getItem('orvekTrackLoom.collapsed'),
    }));
    const unfolded = { collapsed: false, button: '▾', title: 'Datenfenster einklappen', expanded: 'true',
      pbody: true, hdot: false, miniSpeed: false, stored: '0' };
    const folded = { collapsed: true, button: '▴', title: 'Datenfenster ausklappen', expanded: 'false',
      pbody: false, hdot: true, miniSpeed: true, stored: '1' };
    assert.deepEqual(await look(), unfolded);
    await page.click('#collapse');
    assert.deepEqual(await look(), folded);
    await page.reload();
    assert.deepEqual(await look(), folded);
    await page.click('#collapse');
    await page.reload();
    assert.deepEqual(await look(), unfolded);
  });
});
