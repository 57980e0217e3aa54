'use strict';
// The rail data states as the real relay reports them: no extract, a broken
// one, and a large extract while it is being read (the relay held to a small
// share of the processor, as a slow PC would be), then available.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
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

// Lets the process run `runMs` of every `periodMs` until stopped.
function throttle(proc, runMs, periodMs) {
  let on = true;
  const running = () => proc.exitCode === null && proc.signalCode === null;
  const signal = s => { if (running()) proc.kill(s); };
  const loop = (async () => {
    while (on && running()) {
      signal('SIGSTOP');
      await sleep(periodMs - runMs);
      signal('SIGCONT');
      await sleep(runMs);
    }
  })();
  return async () => {
    on = false;
    await loop;
    signal('SIGCONT');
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
    let release = null;
    const relay = await startRelay({
      args: [`-osm=${path.join(dir, 'gross.osm.pbf')}`],
      onSpawn: proc => { release = throttle(proc, 2, 100); },
    });
    t.after(async () => {
      await release();
      await relay.stop();
    });
    const page = await openPage(t, relay);
    await page.waitForFunction(() => railInfo.building === true, null, { timeout: 20000 });
    const { panel: shown, progress } = await shownState(page);
    assert.deepEqual(shown, { track: `OSM-Daten … ${Math.round(progress)} %`, cls: 'v muted',
      tip: 'Die .osm.pbf wird einmalig ausgewertet.', offset: '–', align: true, alignTip: ALIGN_TIP });

    await release();
    // at full speed on a loaded machine the rest of the file can take a while
    await page.waitForFunction(() => railInfo.available === true, null, { timeout: 90000 });
    const info = await (await fetch(relay.url + 'rail/info')).json();
    const date = new Date(info.dataTime * 1000).toLocaleDateString('de-DE');
    assert.deepEqual(await panel(page), { track: 'wartet auf Fahrt', cls: 'v muted', tip: '', offset: '–', align: false,
      alignTip: `${ALIGN_TIP}\nGleisdaten: gross.osm.pbf (Datenstand ${date}) · © OpenStreetMap-Mitwirkende, ODbL` });
    assert.deepEqual(page.errors, []);
  });
});
