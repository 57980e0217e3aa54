'use strict';
// What a phone or tablet needs: keep-awake, full screen, the narrow layout
// with the train above the panel, canvases within iOS's size limit; and the
// page without its map library.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { PHONE } = require('./support/browser');
const { liveSuite } = require('./support/live');

const FAIL_TITLE = 'Der Browser erlaubt das hier nicht – Bildschirm-Zeitlimit in den Android-Einstellungen erhöhen.';

describe('phone and tablet', () => {
  const { fake, livePage } = liveSuite();

  const awake = page => page.evaluate(() => {
    const b = $('awake');
    return b && { text: b.textContent, cls: b.className, title: b.title, disabled: b.disabled };
  });

  test('keep-awake is offered on narrow screens only', async t => {
    const desk = await livePage(t);
    assert.equal(await desk.evaluate(() => getComputedStyle($('awake')).display), 'none');
    const phone = await livePage(t, PHONE);
    assert.equal(await phone.evaluate(() => getComputedStyle($('awake')).display), 'block');
    assert.deepEqual(await awake(phone),
      { text: '☀ Display an', cls: '', title: 'Bildschirm bei dieser Seite nicht abschalten', disabled: false });
  });

  test('without Wake Lock a one-second clip loops inline in the page; the button fades and goes', async t => {
    const page = await livePage(t, { ...PHONE, clock: true, init: () => { delete Navigator.prototype.wakeLock; } });
    await page.click('#awake');
    await page.waitForFunction(() => $('awake').classList.contains('ok'));
    assert.deepEqual(await awake(page), { text: '✓ Display bleibt an', cls: 'ok', title: 'Bildschirm bei dieser Seite nicht abschalten', disabled: true });
    await page.waitForFunction(() => { const v = document.querySelector('video'); return v && v.currentTime > 0 && v.loop; });
    const clip = await page.evaluate(() => {
      const v = document.querySelector('video'), box = v.getBoundingClientRect();
      return { inPage: v.isConnected, playsInline: v.playsInline, webkit: v.hasAttribute('webkit-playsinline'),
        hidden: v.getAttribute('aria-hidden'), title: v.title, size: [box.width, box.height],
        opacity: Number(getComputedStyle(v).opacity), pointer: getComputedStyle(v).pointerEvents,
        paused: v.paused, duration: v.duration, src: v.currentSrc.slice(0, 16) };
    });
    assert.deepEqual(clip, { inPage: true, playsInline: true, webkit: true, hidden: 'true', title: 'Display an',
      size: [1, 1], opacity: 0.01, pointer: 'none', paused: false, duration: 1, src: 'data:video/webm;' });
    await page.clock.fastForward(10000);
    assert.equal((await awake(page)).cls, 'ok gone');
    await page.clock.fastForward(700);
    assert.equal(await awake(page), null);
    assert.deepEqual(page.errors, []);
  });

  test('when neither Wake Lock nor the clip works the button says so, then goes', async t => {
    const page = await livePage(t, {
      ...PHONE, clock: true,
      init: () => {
        delete Navigator.prototype.wakeLock;
        HTMLMediaElement.prototype.play = () => Promise.reject(new DOMException('nein', 'NotAllowedError'));
      },
    });
    await page.click('#awake');
    await page.waitForFunction(() => $('awake').classList.contains('fail'));
    assert.deepEqual(await awake(page), { text: '✕ nicht möglich', cls: 'fail', title: FAIL_TITLE, disabled: true });
    await page.clock.fastForward(10000);
    await page.clock.fastForward(700);
    assert.equal(await awake(page), null);
  });

  test('with Wake Lock the screen lock is taken, and taken again when the page is shown again', async t => {
    const page = await livePage(t, {
      ...PHONE,
      init: () => {
        window.lockRequests = [];
        Object.defineProperty(Navigator.prototype, 'wakeLock', { configurable: true, get: () => ({
          request: type => { window.lockRequests.push(type); return Promise.resolve({ type }); } }) });
      },
    });
    await page.click('#awake');
    await page.waitForFunction(() => $('awake').classList.contains('ok'));
    assert.deepEqual(await page.evaluate(() => [window.lockRequests, document.querySelectorAll('video').length]),
      [['screen'], 0]);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    assert.deepEqual(await page.evaluate(() => window.lockRequests), ['screen', 'screen']);
  });

  test('full-screen button: texts, label, entering and leaving, the map re-measured', async t => {
    const page = await livePage(t, PHONE);
    const btn = () => page.evaluate(() => {
      const a = document.querySelector('.fs-btn');
      return { text: a.textContent, title: a.title, label: a.getAttribute('aria-label'), full: !!document.fullscreenElement };
    });
    assert.deepEqual(await btn(), { text: '⛶', title: 'Vollbild (blendet die Adresszeile aus)',
      label: 'Vollbild (blendet die Adresszeile aus)', full: false });
    await page.evaluate(() => { window.measured = 0; const f = map.invalidateSize; map.invalidateSize = function (...a) { window.measured++; return f.apply(this, a); }; });
    await page.click('.fs-btn');
    await page.waitForFunction(() => !!document.fullscreenElement);
    await page.waitForFunction(() => window.measured > 0);
    assert.deepEqual(await btn(), { text: '✕', title: 'Vollbild beenden', label: 'Vollbild beenden', full: true });
    await page.click('.fs-btn');
    await page.waitForFunction(() => !document.fullscreenElement);
    assert.equal((await btn()).text, '⛶');

    const none = await livePage(t, { init: () => {
      for (const name of ['fullscreenEnabled', 'webkitFullscreenEnabled']) {
        Object.defineProperty(Document.prototype, name, { get: () => false });
      }
    } });
    assert.equal(await none.evaluate(() => document.querySelectorAll('.fs-btn').length), 0);
  });

  test('narrow layout: the follow button above the panel, the train in the map above both', async t => {
    const page = await livePage(t, PHONE);
    await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
    await page.waitForTimeout(400);
    const layout = () => page.evaluate(() => {
      const css = getComputedStyle(document.documentElement);
      const panel = $('panel').getBoundingClientRect(), follow = $('follow').getBoundingClientRect();
      const attr = map.attributionControl.getContainer().getBoundingClientRect();
      const trainY = map.latLngToContainerPoint(train.getLatLng()).y;
      return { panelH: css.getPropertyValue('--panelH').trim(), panelOffset: $('panel').offsetHeight, attrH: css.getPropertyValue('--attrH').trim(),
        panel: [panel.left, panel.right, panel.top, panel.bottom, panel.height], followBottom: follow.bottom,
        followTop: follow.top, attrTop: attr.top, attrH2: map.attributionControl.getContainer().offsetHeight + 2, trainY, width: innerWidth, height: innerHeight };
    });
    for (const folded of [false, true]) {
      const l = await layout();
      assert.equal(l.panelH, l.panelOffset + 'px', 'panel height kept current');
      assert.ok(Math.abs(l.panelOffset - l.panel[4]) < 1);
      assert.equal(l.attrH, l.attrH2 + 'px');
      assert.deepEqual([l.panel[0], l.width - l.panel[1]], [8, 8], 'a bar 8 px from both sides');
      assert.ok(Math.abs(l.height - l.panel[3] - (l.attrH2 + 4)) < 1 && l.panel[3] < l.attrTop,
        'panel 4 px above the attribution and its margin');
      assert.ok(l.followBottom < l.panel[2], 'follow button above the panel');
      assert.ok(l.trainY > 0 && l.trainY < l.followTop, `train at y ${l.trainY}, above the panel and the button`);
      if (!folded) {
        await page.click('#collapse');
        await fake.push(page, fake.state({ lat: 50.941, lon: 6.961 }));
        await page.waitForTimeout(400);
      }
    }
  });

  test('canvases stay within 16,777,216 px on a large high-density screen', async t => {
    const cases = [
      [{ viewport: { width: 1280, height: 800 } }, 0.5],
      [{ viewport: { width: 1366, height: 1024 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }, null],
    ];
    for (const [options, padding] of cases) {
      const page = await livePage(t, options);
      await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
      await fake.push(page, fake.state({ lat: 50.941, lon: 6.96 }));
      await page.waitForTimeout(300);
      const got = await page.evaluate(() => ({ padding: trackRenderer.options.padding,
        px: [...map.getPane('trackPane').querySelectorAll('canvas')].map(c => c.width * c.height) }));
      if (padding !== null) assert.equal(got.padding, padding);
      assert.ok(got.padding > 0.2, `padding ${got.padding}`);
      assert.equal(got.px.length, 1);
      assert.ok(got.px[0] <= 16777216, `${got.px[0]} px`);
    }
  });

  test('without the map library the panel, status and recording still work and the map says why', async t => {
    const page = await livePage(t, { leaflet: false });
    await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
    await fake.push(page, fake.state({ lat: 50.941, lon: 6.96 }));
    const got = await page.evaluate(() => ({ map: $('map').textContent, status: $('status').textContent,
      info: $('trackInfo').textContent, loco: $('loco').textContent }));
    assert.match(got.map, /^Karte nicht verfügbar/);
    assert.deepEqual({ ...got, map: undefined },
      { map: undefined, status: 'live', info: '0.11 km · 2 Pkt.', loco: 'RE 5 Köln' });
    await page.click('#follow');
    await page.selectOption('#colorMode', 'mono');
    await page.click('#showTrack');
    assert.deepEqual(page.errors, []);
  });
});
