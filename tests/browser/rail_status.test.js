'use strict';
// The rail data states as the real relay reports them: no extract, a broken
// one, and a large extract while it is being read (the relay held to a small
// share of the processor, as a slow PC would be), then available.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch, newContext, newPage } = require('./support/browser');
const { startRelay, sleep } = require('./support/relay');
const { sharedExtract } = require('./support/rail');

const extract = sharedExtract('baltimore-sorted-zlib.osm.pbf');
const NO_DATA_TIP = 'Für die Gleiszuordnung eine .osm.pbf (z. B. von Geofabrik) neben die Exe legen.';
const ALIGN_TIP = 'Position anhand der OSM-Gleisdaten auf das passende Gleis setzen';

// The panel and the rail status behind it, read in one go so that a poll
// answered in between cannot make them disagree.
const shownState = page => page.evaluate(() => ({
  panel: {
    track: $('mTrack').textContent, cls: $('mTrack').className, tip: $('mTrack').title, offset: $('mOffset').textContent,
    align: $('align').disabled, alignTip: $('alignLabel').title,
  },
  progress: railInfo.progress,
}));
const panel = async page => (await shownState(page)).panel;

// 2^doublings renumbered copies of an extract (same tracks, distinct ids),
// made with osmium once per machine and kept in the temporary folder.
function bigExtract(src, doublings) {
  const out = path.join(os.tmpdir(), `trassenblick-big${doublings}-${fs.statSync(src).size}.osm.pbf`);
  if (fs.existsSync(out)) return out;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-big-'));
  try {
    const f = name => path.join(dir, name);
    execFileSync('osmium', ['renumber', '-O', '-o', f('cur.osm.pbf'), src]);
    for (let i = 0; i < doublings; i++) {
      const info = execFileSync('osmium', ['fileinfo', '-e', f('cur.osm.pbf')], { encoding: 'utf8' });
      const next = Math.max(...[...info.matchAll(/Largest (?:node|way|relation) ID: (\d+)/g)].map(m => Number(m[1]))) + 1;
      execFileSync('osmium', ['renumber', '-O', '-s', `${next},${next},${next}`, '-o', f('shift.osm.pbf'), f('cur.osm.pbf')]);
      execFileSync('osmium', ['merge', '-O', '-o', f('next.osm.pbf'), f('cur.osm.pbf'), f('shift.osm.pbf')]);
      fs.renameSync(f('next.osm.pbf'), f('cur.osm.pbf'));
    }
    fs.renameSync(f('cur.osm.pbf'), out);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return out;
}

// Lets the process run `runMs` of every `periodMs` until released, or
// until held: stopped until released then. The signals come from a process
// of their own, raised in priority where that is allowed (as root): a loaded
// machine that runs this test's timers late would else let the relay run
// far longer than runMs.
const THROTTLE = `
  const pid = Number(process.argv[1]), [runMs, periodMs] = process.argv.slice(2).map(Number);
  try { require('node:os').setPriority(-10); } catch { /* not allowed: at the usual priority */ }
  const wait = ms => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
  let mode = 'run', idle = false;
  process.on('message', m => {
    mode = m;
    if (idle) step();
  });
  const signal = s => { try { process.kill(pid, s); } catch { process.exit(0); } };
  const step = () => {
    idle = mode !== 'run';
    if (idle) {
      signal(mode === 'hold' ? 'SIGSTOP' : 'SIGCONT');
      process.send(mode);
      if (mode === 'release') process.exit(0);
      return;
    }
    signal('SIGSTOP');
    wait(periodMs - runMs);
    signal('SIGCONT');
    wait(runMs);
    setImmediate(step);
  };
  step();`;
function throttle(proc, runMs, periodMs) {
  proc.kill('SIGSTOP');   // until the throttle runs
  const child = spawn(process.execPath, ['-e', THROTTLE, String(proc.pid), String(runMs), String(periodMs)],
    { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const ended = new Promise(resolve => child.on('exit', resolve));
  const ask = mode => (child.exitCode !== null || !child.connected ? Promise.resolve()
    : new Promise(resolve => { child.once('message', resolve); child.send(mode); }));
  return {
    hold: () => ask('hold'),
    release: async () => {
      await ask('release');
      await ended;
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGCONT');
    },
  };
}

describe('rail data states from the relay', () => {
  let browser;
  const dirs = [];
  before(async () => { browser = await launch(); });
  after(async () => {
    await browser?.close();
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
  });

  async function openPage(t, relay) {
    const context = await newContext(browser);
    t.after(() => context.close());
    const page = await newPage(context);
    await page.goto(relay.url);
    return page;
  }

  test('no extract: "keine OSM-Daten", the hint where to put one, alignment disabled', async t => {
    const relay = await startRelay();
    t.after(() => relay.stop());
    const page = await openPage(t, relay);
    await page.waitForFunction(() => railInfo.building === false);
    assert.deepEqual(await panel(page), { track: 'keine OSM-Daten', cls: 'v muted', tip: NO_DATA_TIP, offset: '–',
      align: true, alignTip: ALIGN_TIP });
    assert.deepEqual(page.errors, []);
  });

  test('a broken extract: the relay\'s error as the tooltip', async t => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-osm-'));
    dirs.push(dir);
    const bad = path.join(dir, 'kaputt.osm.pbf');
    fs.writeFileSync(bad, Buffer.from('\x00\x00\x00\x0dkeine PBF-Datei, nur Text'));
    const relay = await startRelay({ args: [`-osm=${bad}`] });
    t.after(() => relay.stop());
    const info = async () => (await fetch(relay.url + 'rail/info')).json();
    for (let i = 0; i < 100 && (await info()).building; i++) await sleep(50);
    const { error } = await info();
    assert.ok(error, 'the relay reports no error');
    const page = await openPage(t, relay);
    await page.waitForFunction(() => railInfo.error !== undefined && railInfo.building === false);
    assert.deepEqual(await panel(page), { track: 'keine OSM-Daten', cls: 'v muted', tip: error, offset: '–',
      align: true, alignTip: ALIGN_TIP });
  });

  test('a large extract: "OSM-Daten … N %" while the relay reads it, then the data date', { skip: extract.skip }, async t => {
    const big = bigExtract(extract.file, 4);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-osm-'));
    dirs.push(dir);
    fs.copyFileSync(big, path.join(dir, 'gross.osm.pbf'));
    let relayRun = null;
    const relay = await startRelay({
      args: [`-osm=${path.join(dir, 'gross.osm.pbf')}`],
      onSpawn: proc => { relayRun = throttle(proc, 2, 100); },
    });
    t.after(async () => {
      await relayRun.release();
      await relay.stop();
    });
    // The first answer that tells the page the relay is reading stops the
    // relay until the panel is read: however much of the processor a loaded
    // machine lets the relay have, the page cannot hear it has finished.
    const context = await newContext(browser);
    t.after(() => context.close());
    const page = await newPage(context);
    let held = null;
    await page.route('**/rail/info', async route => {
      const res = await route.fetch();
      if (!held && (await res.json()).building === true) held = relayRun.hold();
      await held;
      await route.fulfill({ response: res });
    });
    await page.goto(relay.url);
    await page.waitForFunction(() => railInfo.building === true, null, { timeout: 20000 });
    const { panel: shown, progress } = await shownState(page);
    assert.deepEqual(shown, { track: `OSM-Daten … ${Math.round(progress)} %`, cls: 'v muted',
      tip: 'Die .osm.pbf wird einmalig ausgewertet.', offset: '–', align: true, alignTip: ALIGN_TIP });

    await relayRun.release();
    // at full speed on a loaded machine the rest of the file can take a while
    await page.waitForFunction(() => railInfo.available === true, null, { timeout: 90000 });
    const info = await (await fetch(relay.url + 'rail/info')).json();
    const date = new Date(info.dataTime * 1000).toLocaleDateString('de-DE');
    assert.deepEqual(await panel(page), { track: 'wartet auf Fahrt', cls: 'v muted', tip: '', offset: '–', align: false,
      alignTip: `${ALIGN_TIP}\nGleisdaten: gross.osm.pbf (Datenstand ${date}) · © OpenStreetMap-Mitwirkende, ODbL` });
    assert.deepEqual(page.errors, []);
  });
});
