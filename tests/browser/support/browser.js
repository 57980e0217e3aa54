'use strict';
// Debian's chromium driven by playwright-core, cut off from the internet:
// Leaflet's CDN files are answered from the npm package (so the page's
// integrity hashes are checked against the real files), map tiles with small
// images, and any other outside request is refused and remembered.
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { BASE_TILE, CLEAR_TILE } = require('./png');
const { ROOT } = require('./relay');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic'];
const LEAFLET_DIR = path.join(ROOT, 'node_modules/leaflet/dist');
const CDN_PREFIX = 'https://unpkg.com/leaflet@1.9.4/dist/';
const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.map': 'application/json' };

const DESKTOP = { viewport: { width: 1280, height: 800 } };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const PHONE_SIDEWAYS = { ...PHONE, viewport: { width: 844, height: 390 } };
const TABLET = { viewport: { width: 1024, height: 1366 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

// Playwright makes a new empty profile for every launch.
function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

const isLoopback = host => host === '127.0.0.1' || host === 'localhost' || host === '[::1]';

// A fresh context (empty storage) with the offline answers; `blocked` lists
// the outside addresses that were refused. Options: viewport etc., and
// `leaflet: false` to answer the CDN with 404 and `tiles: false` to fail the
// map tiles (a PC without internet).
async function newContext(browser, { leaflet = true, tiles = true, ...options } = {}) {
  const context = await browser.newContext({ locale: 'de-DE', ...DESKTOP, ...options });
  await answerOffline(context, { leaflet, tiles });
  return context;
}

// A browser of its own in the profile folder `dir` (kept across launches,
// so a test can end the browser and start it again on what it stored),
// answered offline as newContext does.
async function launchProfile(dir, { leaflet = true, tiles = true, ...options } = {}) {
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, args: ARGS, locale: 'de-DE', ...DESKTOP, ...options,
  });
  await answerOffline(context, { leaflet, tiles });
  return context;
}

async function answerOffline(context, { leaflet, tiles }) {
  context.blocked = [];
  await context.route('**/*', route => {
    const url = new URL(route.request().url());
    if (isLoopback(url.hostname) || url.protocol === 'data:') return route.fallback();
    const cors = { 'access-control-allow-origin': '*' };
    if (url.href.startsWith(CDN_PREFIX)) {
      const file = path.join(LEAFLET_DIR, url.pathname.slice('/leaflet@1.9.4/dist/'.length));
      if (!leaflet || !file.startsWith(LEAFLET_DIR) || !fs.existsSync(file)) {
        return route.fulfill({ status: 404, headers: cors, body: 'not here' });
      }
      return route.fulfill({
        status: 200, headers: { ...cors, 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' },
        body: fs.readFileSync(file),
      });
    }
    if (url.hostname === 'tile.openstreetmap.org') {
      if (!tiles) return route.abort('internetdisconnected');
      return route.fulfill({ status: 200, contentType: 'image/png', body: BASE_TILE });
    }
    if (/^[abc]\.tiles\.openrailwaymap\.org$/.test(url.hostname)) {
      return route.fulfill({ status: 200, contentType: 'image/png', body: CLEAR_TILE });
    }
    context.blocked.push(url.href);
    return route.abort('blockedbyclient');
  });
}

// A page with its errors collected; tests assert that `errors` stays empty.
async function newPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', e => page.errors.push(String(e)));
  return page;
}

module.exports = { launch, launchProfile, newContext, newPage, DESKTOP, PHONE, PHONE_SIDEWAYS, TABLET };
