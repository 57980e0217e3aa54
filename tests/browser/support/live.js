'use strict';
// What most page tests share: the built relay, the stand-in event stream and
// one browser for all tests of a describe block, and pages in fresh profiles
// loaded from the relay with their stream on the stand-in.
const { before, after } = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, newContext, newPage } = require('./browser');
const { startRelay, waitFor } = require('./relay');
const { FakeEvents } = require('./events');

// Call inside a describe block. `fake` is there at once; `relay` and
// `browser` from the block's first `before` on. With `osm`, the relay reads
// a copy of that extract (it writes its rail file beside it) and the block
// begins once its rail data is available.
function liveSuite({ osm } = {}) {
  const suite = { fake: new FakeEvents(), relay: null, browser: null };
  let osmDir = null;
  before(async () => {
    const args = [];
    if (osm) {
      osmDir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-osm-'));
      const file = path.join(osmDir, path.basename(osm));
      fs.copyFileSync(osm, file);
      args.push(`-osm=${file}`);
    }
    // Each one that started is kept for `after`, also when another failed
    // (a browser nobody closes would keep the test file from ending).
    const started = await Promise.allSettled([startRelay({ args }), suite.fake.start(), launch()]);
    if (started[0].status === 'fulfilled') suite.relay = started[0].value;
    if (started[2].status === 'fulfilled') suite.browser = started[2].value;
    const failed = started.find(r => r.status === 'rejected');
    if (failed) throw failed.reason;
    if (osm) {
      await waitFor('rail data', async () => (await (await fetch(suite.relay.url + 'rail/info')).json()).available === true,
        60000);
    }
  });
  after(async () => {
    await suite.browser?.close();
    await suite.fake.stop();
    await suite.relay?.stop();
    if (osmDir) fs.rmSync(osmDir, { recursive: true, force: true });
  });

  // A page in a fresh profile, not loaded yet; its profile is closed after
  // test t (with the browser when there is no t).
  // init: a script run before the page's own on every load; clock: the
  // page's clock faked, 'paused': standing a second ahead of now until moved
  // on; any other option goes to the profile (viewport, leaflet: false, …).
  suite.openPage = async (t, { init, clock, ...options } = {}) => {
    const context = await newContext(suite.browser, options);
    t?.after(() => context.close());
    if (init) await context.addInitScript(init);
    const page = await newPage(context);
    if (clock) await page.clock.install();
    if (clock === 'paused') await page.clock.pauseAt(Date.now() + 1000);
    return page;
  };

  // Loads the page from the relay and waits until its stream is open.
  suite.attach = page => suite.fake.attach(page, suite.relay.url);

  // openPage, then attach.
  suite.livePage = async (t, options) => {
    const page = await suite.openPage(t, options);
    await suite.attach(page);
    return page;
  };
  return suite;
}

module.exports = { liveSuite };
