'use strict';
// What a phone or tablet needs: keep-awake, full screen, the narrow layout
// with the train above the panel, canvases within iOS's size limit; and the
// page without its map library.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { PHONE, PHONE_SIDEWAYS, TABLET } = require('./support/browser');
const { liveSuite } = require('./support/live');

const FAIL_TITLE = 'Der Browser erlaubt das hier nicht – Bildschirm-Zeitlimit in den Android-Einstellungen erhöhen.';

describe('phone and tablet', () => {
  const { fake, livePage, openPage, attach } = liveSuite();

  const awake = page => page.evaluate(() => {
    const b = $('awake');
    return b && { text: b.textContent, cls: b.className, title: b.title, disabled: b.disabled };
  });

  // [case, profile, keep-awake offered and touch targets of at least 32 px]
  const devices = [
    ['desktop 1280×800', {}, false],
    ['narrow desktop window 390×844', { viewport: { width: 390, height: 844 } }, false],
    ['phone 390×844', PHONE, true],
    ['phone sideways 844×390', PHONE_SIDEWAYS, true],
    ['tablet 1024×1366', TABLET, true],
  ];

  test('keep-awake and large touch targets by pointer and touch, not by width', async t => {
    for (const [label, options, touch] of devices) {
      const page = await livePage(t, options);
      await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
      const got = await page.evaluate(() => {
        const targets = [...document.querySelectorAll('button, select, .chk, .leaflet-bar a')]
          .filter(el => el.offsetParent !== null && el.id !== 'awake');
        const small = targets.map(el => [el.id || el.className || el.textContent, el.getBoundingClientRect()])
          .filter(([, r]) => r.height < 32 || r.width < 32).map(([name, r]) => `${name} ${r.width}×${r.height}`);
        return { awake: getComputedStyle($('awake')).display, small };
      });
      assert.equal(got.awake, touch ? 'block' : 'none', label);
      if (touch) assert.deepEqual(got.small, [], label);
      await page.context().close();
    }
    const phone = await livePage(t, PHONE);
    assert.deepEqual(await awake(phone),
      { text: '☀ Display an', cls: '', title: 'Bildschirm bei dieser Seite nicht abschalten', disabled: false });
  });

  test('phone sideways: the panel leaves the zoom and full-screen buttons free', async t => {
    const page = await livePage(t, PHONE_SIDEWAYS);
    await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
    const overlaps = await page.evaluate(() => {
      const p = $('panel').getBoundingClientRect();
      return [...document.querySelectorAll('.leaflet-top.leaflet-left a')].map(a => a.getBoundingClientRect())
        .filter(r => r.right > p.left && r.left < p.right && r.bottom > p.top && r.top < p.bottom).length;
    });
    assert.equal(overlaps, 0);
    assert.equal(await page.evaluate(() => document.elementFromPoint(...(r => [r.x + r.width / 2, r.y + r.height / 2])(
      document.querySelector('.fs-btn').getBoundingClientRect())).className), 'fs-btn');
  });

  test('without Wake Lock a one-second clip loops inline in the page; a second tap lets the screen sleep again', async t => {
    const page = await livePage(t, { ...PHONE, clock: true, init: () => { delete Navigator.prototype.wakeLock; } });
    await page.click('#awake');
    await page.waitForFunction(() => $('awake').classList.contains('ok'));
    assert.deepEqual(await awake(page), { text: '✓ Display bleibt an', cls: 'ok',
      title: 'Antippen, damit sich der Bildschirm wieder wie gewohnt abschaltet', disabled: false });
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
    await page.click('#awake');
    assert.deepEqual(await awake(page), { text: '☀ Display an', cls: '', title: 'Bildschirm bei dieser Seite nicht abschalten', disabled: false });
    assert.equal(await page.evaluate(() => document.querySelector('video').paused), true);
    await page.clock.fastForward(20000);
    assert.equal((await awake(page)).text, '☀ Display an', 'the button stays');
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

  test('with Wake Lock the screen lock is taken, taken again when the page is shown again, and released on a second tap', async t => {
    const page = await livePage(t, {
      ...PHONE,
      init: () => {
        window.lockRequests = [];
        window.released = 0;
        Object.defineProperty(Navigator.prototype, 'wakeLock', { configurable: true, get: () => ({
          request: type => {
            window.lockRequests.push(type);
            return Promise.resolve({ type, release: () => { window.released++; return Promise.resolve(); } });
          } }) });
      },
    });
    await page.click('#awake');
    await page.waitForFunction(() => $('awake').classList.contains('ok'));
    assert.deepEqual(await page.evaluate(() => [window.lockRequests, document.querySelectorAll('video').length]),
      [['screen'], 0]);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    assert.deepEqual(await page.evaluate(() => window.lockRequests), ['screen', 'screen']);
    await page.click('#awake');
    assert.equal(await page.evaluate(() => window.released), 1);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    assert.deepEqual(await page.evaluate(() => window.lockRequests), ['screen', 'screen'], 'not taken again once off');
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
    // the window's resize may come before the change event the button follows
    await page.waitForFunction(() => document.fullscreenElement && document.querySelector('.fs-btn').textContent === '✕');
    await page.waitForFunction(() => window.measured > 0);
    assert.deepEqual(await btn(), { text: '✕', title: 'Vollbild beenden', label: 'Vollbild beenden', full: true });
    await page.click('.fs-btn');
    await page.waitForFunction(() => !document.fullscreenElement && document.querySelector('.fs-btn').textContent === '⛶');
    assert.equal((await btn()).title, 'Vollbild (blendet die Adresszeile aus)');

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

  // The train's marker (with its white ring) wholly on the map and off the
  // panel and the profile, once the pan to it has ended.
  const trainClear = page => page.evaluate(() => new Promise(resolve => {
    const read = () => {
      const p = map.latLngToContainerPoint(train.getLatLng()), r = 12, size = map.getSize();
      const covering = ['panel', 'profile'].filter(id => {
        const b = $(id).getBoundingClientRect();
        return p.x + r > b.left && p.x - r < b.right && p.y + r > b.top && p.y - r < b.bottom;
      });
      resolve({ onMap: p.x - r >= 0 && p.y - r >= 0 && p.x + r <= size.x && p.y + r <= size.y, covering });
    };
    const wait = () => (!panTimer && !(map._panAnim && map._panAnim._inProgress) ? read() : setTimeout(wait, 20));
    wait();
  }));

  test('phone with the panel and the profile unfolded: the train stays on the part of the map they leave free', async t => {
    for (const [name, device] of [['upright', PHONE], ['sideways', PHONE_SIDEWAYS]]) {
      const page = await livePage(t, device);
      await page.evaluate(() => { setCollapsed(false); setProfileCollapsed(false); });
      await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
      assert.deepEqual(await trainClear(page), { onMap: true, covering: [] }, name + ', first position');
      await fake.push(page, fake.state({ lat: 50.941, lon: 6.961 }));
      assert.deepEqual(await trainClear(page), { onMap: true, covering: [] }, name + ', following');
      // folding the profile away and out again while the train stands
      await page.click('#profCollapse');
      await page.click('#profCollapse');
      assert.deepEqual(await trainClear(page), { onMap: true, covering: [] }, name + ', profile unfolded again');
    }
  });

  test('canvases stay within 16,777,216 px on a large high-density screen', async t => {
    // [screen, padding]: a quarter of a view where that fits, less where it would not
    const cases = [
      [{ viewport: { width: 1280, height: 800 } }, 0.25],
      [{ viewport: { width: 1366, height: 1024 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }, 0.25],
      [{ viewport: { width: 1920, height: 1200 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }, 0.15],
    ];
    for (const [options, padding] of cases) {
      const page = await livePage(t, options);
      await fake.push(page, fake.state({ lat: 50.94, lon: 6.96 }));
      await fake.push(page, fake.state({ lat: 50.941, lon: 6.96 }));
      await page.waitForTimeout(300);
      const got = await page.evaluate(() => ({ padding: trackRenderer.options.padding,
        px: [...map.getPane('trackPane').querySelectorAll('canvas')].map(c => c.width * c.height) }));
      assert.equal(got.padding, padding, options.viewport.width);
      assert.equal(got.px.length, 1);
      assert.ok(got.px[0] <= 16777216, `${got.px[0]} px`);
    }
  });

  test('without the map library (neither from the CDN nor the relay) the panel, status and recording still work and the map says why', async t => {
    const page = await openPage(t, { leaflet: false });
    await page.route(url => url.pathname.startsWith('/leaflet/'), route => route.fulfill({ status: 404, body: 'nein' }));
    await attach(page);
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
