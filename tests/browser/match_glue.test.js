'use strict';
// The matching glue on exact states (the stand-in event stream) and answers
// of "/rail" and "/rail/info" made in the test: rail tiles and their
// failures, the rail status and its polling, the match status texts, learned
// offsets, the network layer, the raw marker and the alignment switch.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { newPage } = require('./support/browser');
const { waitFor, sleep } = require('./support/relay');
const { liveSuite } = require('./support/live');
const { mainLineDrive, pushDrive, routeRail, RAIL_INFO, distM, drawnNetwork, NET_ORIGIN } = require('./support/rail');

const EMPTY = { n: [], w: [] };
const NOT_BUILDING = { available: false, building: false, file: '', progress: 0, error: '' };

// The nine bboxes around a position, from the tile arithmetic written out.
function nineBoxes(i0, j0) {
  const out = [];
  for (let i = i0 - 1; i <= i0 + 1; i++) {
    for (let j = j0 - 1; j <= j0 + 1; j++) {
      out.push([j * 0.03, i * 0.02, j * 0.03 + 0.03, i * 0.02 + 0.02].map(v => v.toFixed(5)).join(','));
    }
  }
  return out.sort();
}

// [text, class, help]: the tooltip without the whole text it begins with where the line cuts it
const textsOf = page => page.evaluate(() => ['mTrack', 'mOffset'].map(id => {
  const el = $(id), text = el.textContent;
  const help = el.title === text ? '' : el.title.startsWith(text + '\n') ? el.title.slice(text.length + 1) : el.title;
  return [text, el.className, help];
}));

describe('matching glue', () => {
  const live = liveSuite();
  const { fake } = live;

  // A page on the stand-in stream with the given rail answers (options as liveSuite's openPage).
  async function openPage(t, rail = {}, options = {}) {
    const page = await live.openPage(t, options);
    const seen = await routeRail(page.context(), { info: RAIL_INFO, ...rail });
    await live.attach(page);
    return { page, seen };
  }
  const waitAvailable = page => page.waitForFunction(() => railInfo.available === true);

  test('tiles: the nine boxes around a point with five decimals, each asked once', async t => {
    const { page, seen } = await openPage(t, { answer: EMPTY });
    await waitAvailable(page);
    await fake.push(page, fake.state({ lat: 51.2345, lon: 10.4567 }));
    await page.waitForFunction(() => tilesDone.size === 9);
    assert.deepEqual([...seen.tiles].sort(), nineBoxes(2561, 348));
    assert.ok(seen.tiles.includes('10.41000,51.20000,10.44000,51.22000'));
    assert.ok(seen.tiles.includes('10.47000,51.24000,10.50000,51.26000'));
    // 100 m on in the same tile, then into the next row of tiles: only its three new tiles
    await fake.push(page, fake.state({ lat: 51.2354, lon: 10.4567 }));
    await fake.push(page, fake.state({ lat: 51.2405, lon: 10.4567 }));
    await page.waitForFunction(() => tilesDone.size === 12);
    assert.equal(new Set(seen.tiles).size, seen.tiles.length, 'a tile asked twice');
    assert.deepEqual(seen.tiles.slice(9).sort(), nineBoxes(2562, 348).filter(b => !nineBoxes(2561, 348).includes(b)));
    assert.deepEqual(await page.evaluate(() => [isCovered(51.2345, 10.4567), isCovered(51.2405, 10.4567),
      isCovered(51.26, 10.4567)]), [true, true, false]);
    // negative coordinates are floored
    assert.deepEqual(await page.evaluate(() => [tilesAround(-0.01, -0.01)[4], offsetCell(-0.01, -0.01),
      offsetCell(51.2345, 10.4567)]), [[-1, -1], '-1,-1', '512,104']);
    assert.deepEqual(page.errors, []);
  });

  // [case, answer of the tile requests, asked again after 10 s]
  const failures = [
    ['503 while the relay loads', { tileStatus: 503 }, true],
    ['network failure', { tileStatus: 'abort' }, true],
    ['other error status', { tileStatus: 500 }, false],
    ['unreadable JSON', { answer: 'kein JSON' }, false],
  ];
  test('failed tiles count as done; after a 503 or a network failure they are asked again, not before 10 s', async t => {
    for (const [label, rail, again] of failures) {
      const { page, seen } = await openPage(t, rail, { clock: true });
      await waitAvailable(page);
      await fake.push(page, fake.state({ lat: 51.2345, lon: 10.4567 }));
      await page.waitForFunction(() => tilesDone.size === 9);
      assert.equal(await page.evaluate(() => isCovered(51.2345, 10.4567)), true, label);
      // the page's clock also runs on in real time: 3 s left for a slow machine
      await page.clock.fastForward(7000);
      await fake.push(page, fake.state({ lat: 51.2346, lon: 10.4567 }));
      assert.equal(seen.tiles.length, 9, label + ': asked again within 10 s');
      await page.clock.fastForward(3100);
      seen.tileStatus = 200;
      seen.answer = EMPTY;
      await fake.push(page, fake.state({ lat: 51.2347, lon: 10.4567 }));
      if (again) await waitFor(label, async () => seen.tiles.length === 18);
      else await sleep(300);
      assert.equal(seen.tiles.length, again ? 18 : 9, label);
      assert.deepEqual(page.errors, [], label);
      await page.context().close();
    }
  });

  test('rail status: texts, tooltips, the alignment switch, and polling every 2 s while building, 5 s after a failure', async t => {
    let answers = [{ ...NOT_BUILDING, building: true, file: 'de.osm.pbf', progress: 37.5 }];
    const { page, seen } = await openPage(t, { info: () => answers.shift() || 'abort' }, { clock: 'paused' });
    await page.waitForFunction(() => railInfo.building === true);
    assert.deepEqual(await textsOf(page), [['OSM-Daten … 38 %', 'v muted', 'Die .osm.pbf wird einmalig ausgewertet.'],
      ['–', 'v', '']]);
    assert.equal(await page.evaluate(() => $('align').disabled), true);
    assert.equal(seen.info, 1);
    await page.clock.fastForward(1900);
    await sleep(100);
    assert.equal(seen.info, 1);
    answers = ['abort'];
    await page.clock.fastForward(200);
    await page.waitForFunction(() => railPollTimer !== null && !railPolling);
    assert.equal(seen.info, 2);
    // after the failure: 5 s
    answers = [{ ...NOT_BUILDING, error: 'PBF: Datei beschädigt' }];
    await page.clock.fastForward(4900);
    await sleep(100);
    assert.equal(seen.info, 2);
    await page.clock.fastForward(200);
    await page.waitForFunction(() => railInfo.error !== undefined && railInfo.error !== '');
    assert.deepEqual((await textsOf(page))[0], ['keine OSM-Daten', 'v muted', 'PBF: Datei beschädigt']);
    // neither data nor a build: polling stops
    await page.clock.fastForward(60000);
    await sleep(100);
    assert.equal(seen.info, 3);
    assert.equal(await page.evaluate(() => $('alignLabel').title), 'Position anhand der OSM-Gleisdaten auf das passende Gleis setzen');
    assert.deepEqual(page.errors, []);
  });

  test('rail status: no data at all, then available with the data date in the tooltip', async t => {
    const { page, seen } = await openPage(t, { info: NOT_BUILDING });
    await page.waitForFunction(() => railInfo.building === false);
    assert.deepEqual(await textsOf(page), [['keine OSM-Daten', 'v muted',
      'Für die Gleiszuordnung eine .osm.pbf (z. B. von Geofabrik) neben die Exe legen.'], ['–', 'v', '']]);
    // the stream breaks and comes back: the status is asked again
    seen.railInfo = RAIL_INFO;
    fake.dropAll();
    await waitAvailable(page);
    const date = new Date(RAIL_INFO.dataTime * 1000).toLocaleDateString('de-DE');
    assert.equal(await page.evaluate(() => $('alignLabel').title), 'Position anhand der OSM-Gleisdaten auf das passende ' +
      `Gleis setzen\nGleisdaten: Test & <Netz>.osm.pbf (Datenstand ${date}) · © OpenStreetMap-Mitwirkende, ODbL`);
    assert.equal(await page.evaluate(() => $('align').disabled), false);
    assert.deepEqual((await textsOf(page))[0], ['wartet auf Fahrt', 'v muted', '']);
    assert.equal(await page.evaluate(() => { railInfo.dataTime = 0; return railStandText(); }), 'Datenstand unbekannt');
  });

  test('match status texts, classes and tooltips in every phase', async t => {
    const { page } = await openPage(t);
    await waitAvailable(page);
    const way = { name: 'Hauptbahn', ref: '', trackRef: '2', kind: 0, service: 1, life: 0 };
    const unsure = 'Mehrere Gleise kommen in Frage – wird bei Weichen, Bögen oder Abzweigen aufgelöst und rückwirkend korrigiert.';
    const known = 'Versatz dieser Strecke aus der laufenden Fahrt übernommen – wird gerade bestätigt.';
    const three = '3 mögliche Versätze – wird entschieden, sobald Bögen oder Weichen es zeigen.';
    // [case, alignment ticked, pending observations, status, mTrack, mOffset, the run's known offset]
    const cases = [
      ['alignment off', false, 0, { phase: 'tracking' }, ['aus', 'v muted', ''], ['–', 'v', '']],
      ['warm-up with observations', true, 1, { phase: 'warmup', warmup: 0.426 },
        ['wird ermittelt …', 'v muted', ''], ['43 % der Messstrecke', 'v muted', '']],
      ['warm-up, nothing fed', true, 0, { phase: 'warmup', warmup: 0 }, ['wartet auf Fahrt', 'v muted', ''], ['–', 'v muted', '']],
      ['no match', true, 1, { phase: 'nomatch' }, ['keine passende Strecke', 'v unsure',
        'Im Umkreis von 1 km passt kein Gleis zur Fahrt – Strecke fehlt in den OSM-Daten oder ist frei erfunden.'],
      ['sucht weiter …', 'v muted', '']],
      ['tracking, sure', true, 1, { phase: 'tracking', current: { way, sure: true }, offset: { e: 30, n: 0, conf: 'sicher' } },
        ['Hauptbahn · Gl. 2 · Abstellgleis', 'v', ''], ['30 m nach O', 'v', 'Spielposition gegenüber OSM: O 30.0 m, N 0.0 m']],
      ['tracking, unsure', true, 1, { phase: 'tracking', current: { way, sure: false }, offset: { e: -20, n: -20, conf: 'unsicher' } },
        ['Hauptbahn · Gl. 2 · Abstellgleis ?', 'v unsure', unsure],
        ['28 m nach SW ?', 'v unsure', 'Spielposition gegenüber OSM: W 20.0 m, S 20.0 m']],
      ['tracking without a position', true, 0, { phase: 'tracking', current: null, offset: { e: 0.04, n: -179.96, conf: 'sicher' } },
        ['kein Gleis in Reichweite', 'v unsure', ''], ['180 m nach S', 'v', 'Spielposition gegenüber OSM: O 0.0 m, S 180.0 m']],
      ['bearing just below 22.5°', true, 0, { phase: 'tracking', current: null, offset: { e: 41, n: 100, conf: 'sicher' } },
        ['kein Gleis in Reichweite', 'v unsure', ''], ['108 m nach N', 'v', 'Spielposition gegenüber OSM: O 41.0 m, N 100.0 m']],
      ['north-west', true, 0, { phase: 'tracking', current: null, offset: { e: -100, n: 90, conf: 'sicher' } },
        ['kein Gleis in Reichweite', 'v unsure', ''], ['135 m nach NW', 'v', 'Spielposition gegenüber OSM: W 100.0 m, N 90.0 m']],
      // the route's offset known from before: shown at once, not "wird ermittelt"
      ['known offset, the matcher places the train with it', true, 3,
        { phase: 'warmup', warmup: 0.2, current: { way, sure: false }, offset: { e: -107.1, n: -168.9, conf: 'unsicher', cands: 1 } },
        ['Hauptbahn · Gl. 2 · Abstellgleis ?', 'v unsure', known],
        ['200 m nach SW ?', 'v unsure', 'Spielposition gegenüber OSM: W 107.1 m, S 168.9 m\n' + known], { e: -107.1, n: -168.9 }],
      ['known offset, the matcher has no position yet', true, 0, { phase: 'warmup', warmup: 0, current: null, offset: null },
        ['wird bestätigt …', 'v muted', known], ['30 m nach O ?', 'v unsure', 'Spielposition gegenüber OSM: O 30.0 m, N 0.0 m\n' + known],
        { e: 30, n: 0 }],
      ['known offset, confirmed', true, 1, { phase: 'tracking', current: { way, sure: true }, offset: { e: 30, n: 0, conf: 'sicher' } },
        ['Hauptbahn · Gl. 2 · Abstellgleis', 'v', ''], ['30 m nach O', 'v', 'Spielposition gegenüber OSM: O 30.0 m, N 0.0 m'],
        { e: 30, n: 0 }],
      ['three offsets compete', true, 1,
        { phase: 'tracking', current: { way, sure: true }, offset: { e: 30, n: 0, conf: 'sicher', cands: 3 } },
        ['Hauptbahn · Gl. 2 · Abstellgleis ?', 'v unsure', three],
        ['30 m nach O ?', 'v unsure', 'Spielposition gegenüber OSM: O 30.0 m, N 0.0 m\n' + three]],
      ['offsets compete, no position', true, 1,
        { phase: 'tracking', current: null, offset: { e: 30, n: 0, conf: 'unsicher', cands: 3 } },
        ['kein Gleis in Reichweite', 'v unsure', three], ['30 m nach O ?', 'v unsure', 'Spielposition gegenüber OSM: O 30.0 m, N 0.0 m\n' + three]],
      ['one offset left', true, 1, { phase: 'tracking', current: { way, sure: true }, offset: { e: 30, n: 0, conf: 'sicher', cands: 1 } },
        ['Hauptbahn · Gl. 2 · Abstellgleis', 'v', ''], ['30 m nach O', 'v', 'Spielposition gegenüber OSM: O 30.0 m, N 0.0 m']],
    ];
    for (const [label, align, pend, status, track, offset, knownOff] of cases) {
      const got = await page.evaluate(([align, pend, status, knownOff]) => {
        $('align').checked = align;
        pending = Array.from({ length: pend }, () => ({}));
        knownOffset = knownOff;
        shownOffset = null;
        matcher.status = () => status;
        updateMatchUI();
        // the help: the tooltip without the whole text it begins with where the line cuts it
        const help = (title, text) => (title === text ? '' : title.startsWith(text + '\n') ? title.slice(text.length + 1) : title);
        return ['mTrack', 'mOffset'].map(id => [$(id).textContent, $(id).className, help($(id).title, $(id).textContent)]);
      }, [align, pend, status, knownOff || null]);
      assert.deepEqual(got, [track, offset], label);
    }
  });

  test('"Versatz" follows the matcher\'s offset in steps of 2 m, not round a rounding boundary', async t => {
    const { page } = await openPage(t);
    await waitAvailable(page);
    const show = (status, way) => page.evaluate(([status, way]) => {
      pending = [{}];
      if (status.current) status.current.way = way;
      matcher.status = () => status;
      updateMatchUI();
      return [$('mOffset').textContent, $('mOffset').title];
    }, [status, way]);
    const way = { name: 'Hauptbahn', ref: '', trackRef: '', kind: 0, service: 0, life: 0 };
    // [matcher's offset east, north → text and tooltip shown]
    const steps = [
      [[0, -199.6], '200 m nach S', 'O 0.0 m, S 199.6 m'],
      [[0, -199.4], '200 m nach S', 'O 0.0 m, S 199.6 m'],     // 0.2 m on: the shown offset stays
      [[0.3, -198.3], '200 m nach S', 'O 0.0 m, S 199.6 m'],
      [[0, -200.9], '200 m nach S', 'O 0.0 m, S 199.6 m'],
      [[0, -197.6], '198 m nach S', 'O 0.0 m, S 197.6 m'],     // 2 m from the shown one
      [[0, -199], '198 m nach S', 'O 0.0 m, S 197.6 m'],
      [[0, -201], '201 m nach S', 'O 0.0 m, S 201.0 m'],
    ];
    for (const [[e, n], text, tip] of steps) {
      const got = await show({ phase: 'tracking', current: { sure: true }, offset: { e, n, conf: 'sicher' } }, way);
      assert.deepEqual(got, [text, 'Spielposition gegenüber OSM: ' + tip], `${e}, ${n}`);
    }
    // no offset shown in between: the next one is shown as it is
    await show({ phase: 'nomatch' });
    assert.deepEqual(await show({ phase: 'tracking', current: null, offset: { e: 0, n: -200.6, conf: 'sicher' } }),
      ['201 m nach S', 'Spielposition gegenüber OSM: O 0.0 m, S 200.6 m']);
  });

  test('track designations of ways', async t => {
    const { page } = await openPage(t);
    const cases = [
      [{ name: 'Hauptbahn', ref: '4711', trackRef: '2', kind: 0, service: 1, life: 0 }, 'Hauptbahn · Gl. 2 · Abstellgleis'],
      [{ name: '', ref: '', trackRef: '', kind: 4, service: 0, life: 0 }, 'Straßenbahn'],
      [{ name: '', ref: '12', trackRef: '', kind: 0, service: 0, life: 2 }, '12 · stillgelegt'],
      [{ name: null, ref: null, trackRef: null, kind: 0, service: 4, life: 1 }, 'Gleis · Weichenverbindung · Museumsbahn'],
      [{ name: '<b>&', ref: '', trackRef: '', kind: 2, service: 2, life: 6 }, '<b>& · Rangiergleis · beseitigt'],
      [{ name: 'X', ref: '', trackRef: '', kind: 0, service: 3, life: 3 }, 'X · Anschlussgleis · im Bau'],
      [{ name: 'X', ref: '', trackRef: '', kind: 0, service: 0, life: 4 }, 'X · abgebaut'],
      [{ name: 'X', ref: '', trackRef: '', kind: 0, service: 0, life: 5 }, 'X · geplant'],
    ];
    for (const [way, text] of cases) assert.equal(await page.evaluate(w => wayText(w), way), text);
  });

  test('learned offsets: only certain ones, for every cell passed since the last one, written at most once per 5 s', async t => {
    const init = () => {
      window.offsetWrites = [];
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k, v) {
        if (k === 'orvekTrackLoom.offsets.v1') window.offsetWrites.push(JSON.parse(v));
        return set.call(this, k, v);
      };
    };
    const { page } = await openPage(t, { answer: EMPTY }, { clock: true, init });
    await waitAvailable(page);
    await page.evaluate(() => rememberOffset({ e: 1, n: 2, conf: 'sicher' }));   // nothing fed yet
    await fake.push(page, fake.state({ lat: 51.2345, lon: 10.4567 }));
    const now = await page.evaluate(() => {
      rememberOffset({ e: 10.04, n: -3.06, conf: 'unsicher' });
      rememberOffset({ e: 10.04, n: -3.06, conf: 'sicher' });
      return Date.now();
    });
    // The page's clock is held until the write, so the 5 s are the page's
    // own and a busy machine cannot use them up between the calls.
    const held = await page.evaluate(() => Date.now()) + 200;
    await page.clock.pauseAt(held);
    await page.clock.fastForward(now + 4000 - held);
    await page.evaluate(() => rememberOffset({ e: 11.26, n: -3.04, conf: 'sicher' }));
    assert.deepEqual(await page.evaluate(() => offsetWrites), []);
    await page.clock.fastForward(1100);
    await page.clock.resume();
    const writes = await page.evaluate(() => offsetWrites);
    assert.equal(writes.length, 1);
    assert.deepEqual(Object.keys(writes[0]), ['512,104']);
    assert.deepEqual([writes[0]['512,104'].e, writes[0]['512,104'].n], [11.3, -3]);
    assert.ok(writes[0]['512,104'].t >= now + 4000);
    await page.clock.fastForward(20000);
    assert.equal((await page.evaluate(() => offsetWrites)).length, 1);

    // a run round the corner of four cells: three cells passed before the next certain offset
    // get it; one more after it only the cells passed since
    const corner = [[51.2995, 10.4995], [51.2995, 10.5005], [51.3005, 10.5005], [51.3012, 10.5005], [51.3012, 10.4995]];
    for (const [lat, lon] of corner.slice(0, 3)) await fake.push(page, fake.state({ lat, lon }));
    await page.evaluate(() => rememberOffset({ e: -50, n: 20, conf: 'sicher' }));
    for (const [lat, lon] of corner.slice(3)) await fake.push(page, fake.state({ lat, lon }));
    await page.clock.fastForward(1000);
    await page.evaluate(() => rememberOffset({ e: -52, n: 21, conf: 'sicher' }));
    await page.clock.fastForward(5100);
    const all = await page.evaluate(() => offsetWrites);
    assert.equal(all.length, 2);
    const cells = Object.fromEntries(Object.entries(all[1]).map(([cell, o]) => [cell, [o.e, o.n]]));
    assert.deepEqual(cells, { '512,104': [-50, 20], '512,105': [-50, 20], '513,105': [-52, 21], '513,104': [-52, 21] });
    const w = all[1];
    assert.ok(w['512,104'].t === w['512,105'].t && w['513,105'].t === w['513,104'].t && w['512,105'].t + 1000 <= w['513,105'].t);
  });

  test('learned offsets: a run starts with its own cell\'s, else with the nearest of the eight around it', async t => {
    const cell = (e, n) => ({ e, n, t: 1 });
    const init = learned => localStorage.setItem('orvekTrackLoom.offsets.v1', JSON.stringify(learned));
    // cell 512,104 spans 51.2–51.3° N, 10.4–10.5° E; its centre is 51.25, 10.45
    const learned = { '512,104': cell(1, 1), '513,104': cell(2, 2), '511,105': cell(3, 3), '512,106': cell(4, 4), '510,104': cell(5, 5) };
    const { page } = await openPage(t, { answer: EMPTY }, { init: `(${init})(${JSON.stringify(learned)})` });
    await waitAvailable(page);
    // [case, start, hint]
    const cases = [
      ['own cell, though a neighbour lies nearer', [51.299, 10.45], { e: 1, n: 1 }],
      ['own cell, an empty neighbour', [51.21, 10.41], { e: 1, n: 1 }],
      ['empty cell: the nearest centre of its neighbours', [51.38, 10.52], { e: 2, n: 2 }],
      ['empty cell, nearest the southern neighbour', [51.205, 10.545], { e: 3, n: 3 }],
      ['empty cell with three neighbours: the nearest centre', [51.14, 10.49], { e: 3, n: 3 }],
      ['the same cell, nearer another of them', [51.11, 10.41], { e: 5, n: 5 }],
      ['two cells away only', [51.45, 10.65], null],
    ];
    for (const [label, [lat, lon], hint] of cases) {
      assert.deepEqual(await page.evaluate(([lat, lon]) => learnedHint(lat, lon), [lat, lon]), hint, label);
    }
    // a run starting in the empty cell 512,105 takes its neighbour's
    await fake.push(page, fake.state({ lat: 51.285, lon: 10.505 }));
    assert.deepEqual(await page.evaluate(() => [diagHint, [matcher.hint.e, matcher.hint.n, !!matcher.hint.known]]),
      [{ e: 1, n: 1 }, [1, 1, false]]);
    assert.deepEqual(page.errors, []);
  });

  test('learned offsets are merged with what another tab stored meanwhile; the newer entry of a cell wins', async t => {
    const { page } = await openPage(t, { answer: EMPTY }, { clock: true });
    await waitAvailable(page);
    await fake.push(page, fake.state({ lat: 51.2345, lon: 10.4567 }));
    const stored = await page.evaluate(() => {
      rememberOffset({ e: 5, n: 6, conf: 'sicher' });
      rememberOffset({ e: 7, n: 8, conf: 'sicher' });
      const t = offsets['512,104'].t;
      // meanwhile another tab: a cell of its own, and a newer entry in this cell … then an older one
      localStorage.setItem(OFFSET_KEY, JSON.stringify({ '1,2': { e: 1, n: 2, t: 1 }, '512,104': { e: 9, n: 9, t: t + 1 } }));
      return t;
    });
    await page.clock.fastForward(5100);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem(OFFSET_KEY))),
      { '1,2': { e: 1, n: 2, t: 1 }, '512,104': { e: 9, n: 9, t: stored + 1 } });
    await page.evaluate(t0 => {
      localStorage.setItem(OFFSET_KEY, JSON.stringify({ '512,104': { e: 0, n: 0, t: t0 - 1 } }));
      rememberOffset({ e: 7, n: 8, conf: 'sicher' });
    }, stored);
    await page.clock.fastForward(5100);
    const now = JSON.parse(await page.evaluate(() => localStorage.getItem(OFFSET_KEY)));
    assert.deepEqual([now['512,104'].e, now['512,104'].n, Object.keys(now).sort()], [7, 8, ['1,2', '512,104']]);
  });

  test('unreadable stored offsets are replaced by an empty set', async t => {
    const init = () => localStorage.setItem('orvekTrackLoom.offsets.v1', '{kaputt');
    const { page } = await openPage(t, {}, { init });
    assert.deepEqual(await page.evaluate(() => offsets), {});
    assert.deepEqual(page.errors, []);
  });

  test('a relay back with other rail data reloads the page after saving the route', async t => {
    const { page, seen } = await openPage(t, { answer: EMPTY });
    await waitAvailable(page);
    await fake.push(page, fake.state({ lat: 51.2345, lon: 10.4567 }));
    await page.waitForFunction(() => tilesDone.size === 9);
    await page.evaluate(() => { window.beforeReload = true; });
    // the same data after a reconnect changes nothing
    const infoBefore = seen.info;
    fake.dropAll();
    await waitFor('status asked again', async () => seen.info > infoBefore);
    await page.waitForFunction(() => !railPolling);
    assert.equal(await page.evaluate(() => window.beforeReload), true);
    // other data: the page saves the route and reloads
    seen.railInfo = { ...RAIL_INFO, ways: 4 };
    const reloaded = page.waitForEvent('load');
    fake.dropAll();
    await reloaded;
    await page.waitForFunction(() => typeof railInfo === 'object' && railInfo.available === true);
    assert.equal(await page.evaluate(() => window.beforeReload), undefined);
    assert.equal(await page.evaluate(() => track[0].points.length), 1);
  });
});

describe('matching on the drawn network', () => {
  const live = liveSuite();
  const { fake } = live;

  async function openPage(t, init) {
    const page = await live.openPage(t, { init });
    const context = page.context();
    const seen = await routeRail(context, { info: RAIL_INFO });
    await live.attach(page);
    await page.waitForFunction(() => railInfo.available === true);
    return { page, seen, context };
  }

  const drawnLatLngs = page => page.evaluate(() => [...trackLayer.getLayers(), ...liveLayer.getLayers()]
    .flatMap(l => l.getLatLngs().map(ll => [ll.lat, ll.lng])));

  test('tracking: way text, offset, the train on the track, the offset learned and used as hint after a reload', async t => {
    const { page, context } = await openPage(t);
    // through the curve, which fixes the offset along the line too, and on until a re-fit over
    // the longer line confirms it, so that points commit and the offset counts as certain
    const drive = mainLineDrive({ from: 0, to: 1700 });
    await pushDrive(page, fake, drive);
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && matcher.status().current);
    const [track, offset] = await textsOf(page);
    assert.match(track[0], /^Strecke A & B <Süd> · Gl\. 2( \?)?$/);
    assert.equal(offset[0].replace(' ?', ''), '36 m nach NO');
    // (a second line counts offsets still competing)
    const tip = offset[2].match(/^Spielposition gegenüber OSM: O (\d+\.\d) m, N (\d+\.\d) m(\n|$)/);
    assert.ok(tip, offset[2]);
    assert.ok(Math.abs(tip[1] - 30) < 1.5 && Math.abs(tip[2] - 20) < 1.5, offset[2]);
    // the train marker shows the matched position of the last point, on the true track
    const shown = await page.evaluate(() => [train.getLatLng().lat, train.getLatLng().lng]);
    assert.ok(distM(shown, drive[drive.length - 1].truth) < 3, `train ${distM(shown, drive[drive.length - 1].truth)} m off`);

    // the certain offset is stored for the cell of the last point (at most 5 s later)
    await page.waitForFunction(() => localStorage.getItem('orvekTrackLoom.offsets.v1') !== null, null, { timeout: 7000 });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('orvekTrackLoom.offsets.v1')));
    const cell = Math.floor(drive[drive.length - 1].lat * 10) + ',' + Math.floor(drive[drive.length - 1].lon * 10);
    assert.deepEqual(Object.keys(stored), [cell]);
    assert.ok(Math.abs(stored[cell].e - 30) < 1.5 && Math.abs(stored[cell].n - 20) < 1.5, JSON.stringify(stored));
    assert.equal(Math.round(stored[cell].e * 10), stored[cell].e * 10);

    // after a reload matching restarts from the last point with the route's offset, stored
    // with it, as a known one; a run that the route's offset does not reach (here: forgotten)
    // gets the learned offset of its area
    const reopened = await newPage(context);
    await live.attach(reopened);
    await page.close();
    await reopened.waitForFunction(() => railInfo.available === true && diagHint !== null);
    const route = JSON.parse(await reopened.evaluate(() => localStorage.getItem('orvekTrackLoom.runOffset.v1')));
    assert.ok(Math.abs(route.e - 30) < 1.5 && Math.abs(route.n - 20) < 1.5, JSON.stringify(route));
    assert.ok(distM([route.lat, route.lon], [drive.at(-1).lat, drive.at(-1).lon]) < 50, JSON.stringify(route));
    const known = { e: route.e, n: route.n, known: true };
    assert.deepEqual(await reopened.evaluate(() => [matcher.hint, diagHint]), [known, known]);
    await reopened.evaluate(() => { diagHint = null; matcher.setHint(null); runOffset = null; });
    const hint = { e: stored[cell].e, n: stored[cell].n };
    await pushDrive(reopened, fake, mainLineDrive({ from: 450, to: 1100 }), { loco: 'DB.:.BR 218' });
    assert.deepEqual(await reopened.evaluate(() => [track.length, diagHint, [matcher.hint.e, matcher.hint.n, !!matcher.hint.known]]),
      [2, hint, [hint.e, hint.n, false]]);
    await reopened.waitForFunction(() => matcher.status().phase === 'tracking');
    const o = await reopened.evaluate(() => matcher.status().offset);
    assert.ok(Math.hypot(o.e - stored[cell].e, o.n - stored[cell].n) < 1.5, JSON.stringify(o));
    assert.deepEqual(reopened.errors, []);
  });

  test("a reload off the map keeps the route's offset: nothing there contradicts it", async t => {
    const { page, context } = await openPage(t);
    await pushDrive(page, fake, mainLineDrive({ from: 0, to: 1700 }));
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && runOffset !== null);
    await page.evaluate(() => saveOffsets());
    const route = JSON.parse(await page.evaluate(() => localStorage.getItem('orvekTrackLoom.runOffset.v1')));
    const known = { e: route.e, n: route.n, known: true };
    const reopen = async (from) => {
      const next = await newPage(context);
      await live.attach(next);
      await from.close();
      await next.waitForFunction(() => railInfo.available === true && diagHint !== null);
      return next;
    };
    // reloaded, the run goes on beyond the line's end, 130-680 m north of
    // it under the route's offset: where OSM has no track
    const reopened = await reopen(page);
    assert.deepEqual(await reopened.evaluate(() => matcher.hint), known);
    await pushDrive(reopened, fake, mainLineDrive({ from: 1150, to: 1700, offN: 20 + 800 }));
    await reopened.waitForFunction(() => matcher.status().phase === 'nomatch');
    await pushDrive(reopened, fake, mainLineDrive({ from: 1700, to: 1720, offN: 20 + 800 }));
    assert.deepEqual(await reopened.evaluate(() => [matcher.status().hintHeld, runOffset && [runOffset.e, runOffset.n]]),
      [true, [route.e, route.n]]);
    await reopened.evaluate(() => saveOffsets());
    // and reloaded there again, the route's offset is still the known one
    const third = await reopen(reopened);
    assert.deepEqual(await third.evaluate(() => matcher.hint), known);
    assert.deepEqual(third.errors, []);
  });

  test('network layer: drawn as the tiles arrive, two line styles, shown and remembered by its checkbox', async t => {
    const { page, context } = await openPage(t);
    await pushDrive(page, fake, mainLineDrive({ to: 40 }));
    await page.waitForFunction(() => netLayer.getLayers().length === 3);
    assert.equal(await page.evaluate(() => map.hasLayer(netLayer)), false);
    const looks = await page.evaluate(() => netLayer.getLayers().map(l => {
      const o = l.options;
      return [o.color, o.weight, o.opacity, o.dashArray || null, o.interactive, o.renderer === netRenderer];
    }));
    assert.deepEqual(looks, [['#1b3a5c', 2, 0.55, null, false, true], ['#1b3a5c', 2, 0.55, null, false, true],
      ['#8a5a2b', 1.5, 0.6, '5 5', false, true]]);
    await page.check('#showNet');
    assert.equal(await page.evaluate(() => map.hasLayer(netLayer)), true);
    const again = await newPage(context);
    await live.attach(again);
    assert.equal(await again.evaluate(() => $('showNet').checked && map.hasLayer(netLayer)), true);
    await again.uncheck('#showNet');
    assert.deepEqual(await again.evaluate(() => [map.hasLayer(netLayer), localStorage.getItem('orvekTrackLoom.showNet')]),
      [false, '0']);
  });

  test('raw marker: shown from the first fix while matching is active, below the train, remembered', async t => {
    const init = () => localStorage.setItem('orvekTrackLoom.showRaw', '1');
    const { page, context } = await openPage(t, init);
    assert.equal(await page.evaluate(() => $('showRaw').checked && !map.hasLayer(rawMarker)), true);
    const [first] = mainLineDrive({ to: 0 });
    await fake.push(page, fake.state({ lat: first.lat, lon: first.lon, speed: 0 }));
    assert.deepEqual(await page.evaluate(() => [map.hasLayer(rawMarker), map.hasLayer(train),
      !!(rawMarker._path.compareDocumentPosition(train._path) & Node.DOCUMENT_POSITION_FOLLOWING)]), [true, true, true]);
    assert.deepEqual(await page.evaluate(() => [rawMarker.getLatLng().lat, rawMarker.getLatLng().lng]), [first.lat, first.lon]);
    await page.uncheck('#align');
    assert.equal(await page.evaluate(() => map.hasLayer(rawMarker)), false);
    await page.check('#align');
    await page.uncheck('#showRaw');
    assert.deepEqual(await page.evaluate(() => [map.hasLayer(rawMarker), localStorage.getItem('orvekTrackLoom.showRaw')]),
      [false, '0']);
    await page.check('#showRaw');
    const again = await newPage(context);
    await live.attach(again);
    await again.waitForFunction(() => railInfo.available === true);
    await fake.push(again, fake.state({ lat: first.lat, lon: first.lon, speed: 0 }));
    assert.equal(await again.evaluate(() => map.hasLayer(rawMarker)), true);
  });

  // The waiting stretch's SVG paths, each with its colour, as drawn.
  const livePaths = page => page.evaluate(() => liveLines.map(l => [l.options.color, l._path.getAttribute('d')]));
  const nextFrames = page => page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
  // Every state done with: its point fed and every pass of the matcher over.
  const settled = page => page.waitForFunction(() => !matcher.hasWork() && !matchTimer && fedTo === track[0].points.length);

  test('the waiting stretch: a pass draws what it moved, once per frame; a pan inside its area rewrites nothing', async t => {
    const { page } = await openPage(t);
    // colour runs of 10 points, so that the stretch is several lines
    const drive = mainLineDrive({ to: 1300 }), speed = k => (k % 20 < 10 ? 60 : 100);
    for (let k = 0; k < 110; k++) {
      const d = drive[k];
      await fake.push(page, fake.state({ lat: d.lat, lon: d.lon, heading: d.heading, speed: speed(k), tunnel: false }));
    }
    await settled(page);
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && pending.length >= 20 && liveLines.length >= 3);
    await page.waitForFunction(() => !panTimer && performance.now() > panBusyUntil);   // the map done following
    await nextFrames(page);
    await page.evaluate(() => {
      window.seen = { d: [], viewBox: 0, projected: 0 };
      new MutationObserver(records => {
        for (const r of records) {
          if (r.attributeName === 'd') seen.d.push(r.target);
          else seen.viewBox++;
        }
      }).observe(liveRenderer._container, { subtree: true, attributes: true, attributeFilter: ['d', 'viewBox'] });
      const project = map.latLngToLayerPoint;
      map.latLngToLayerPoint = function (ll) {
        if (liveLines.some(l => l.getLatLngs().includes(ll))) seen.projected++;
        return project.call(this, ll);
      };
    });
    const seen = () => page.evaluate(() => {
      const got = { paths: seen.d.map(path => liveLines.findIndex(l => l._path === path)), viewBox: seen.viewBox,
        projected: seen.projected };
      seen.d = [];
      seen.viewBox = seen.projected = 0;
      return got;
    });

    // passes that move nothing draw nothing
    await page.evaluate(() => { takeOverMatches(); takeOverMatches(); });
    await nextFrames(page);
    assert.deepEqual(await seen(), { paths: [], viewBox: 0, projected: 0 });

    // a waiting point in the middle of the stretch moved by the matcher in three passes before a
    // frame: the line(s) holding it are drawn once, with it where the matcher has it now, and only
    // it is projected anew
    const moved = await page.evaluate(() => {
      const ob = pending[pending.length >> 1], was = [ob.arr[4], ob.arr[5]];
      const holding = liveLines.map((l, k) => (l.getLatLngs().some(ll => ll.lat === was[0] && ll.lng === was[1]) ? k : -1))
        .filter(k => k >= 0);
      for (const step of [1, 2, 3]) {
        ob.m[0] += 1e-5 * step;
        ob.m[1] += 1e-5;
        takeOverMatches();
      }
      return { holding, at: [Math.round(ob.m[0] * 1e7) / 1e7, Math.round(ob.m[1] * 1e7) / 1e7] };
    });
    await nextFrames(page);
    assert.ok(moved.holding.length >= 1);
    assert.deepEqual(await page.evaluate(({ holding, at }) => holding.map(k => liveLines[k].getLatLngs()
      .some(ll => ll.lat === at[0] && ll.lng === at[1])), moved), moved.holding.map(() => true));
    const first = await seen();
    assert.deepEqual(first.paths.sort(), moved.holding);
    assert.ok(first.projected <= moved.holding.length, `${first.projected} points projected for one moved`);

    // a pan that keeps the view inside the drawn area leaves the SVG as it is
    await page.evaluate(() => map.panBy([40, 25], { animate: false }));
    await nextFrames(page);
    assert.deepEqual(await seen(), { paths: [], viewBox: 0, projected: 0 });

    // drawn from pass to pass (points appended, committed ones taken off the front, moved ones set
    // anew), the stretch is the same picture as drawn anew from the points
    for (let k = 110; k < drive.length; k++) {
      const d = drive[k];
      await fake.push(page, fake.state({ lat: d.lat, lon: d.lon, heading: d.heading, speed: speed(k), tunnel: false }));
    }
    await settled(page);
    await nextFrames(page);
    const kept = await livePaths(page);
    await page.evaluate(() => redrawLive());
    await nextFrames(page);
    assert.ok(kept.length >= 2, `${kept.length} lines waiting`);
    assert.deepEqual(kept, await livePaths(page));
    assert.deepEqual(page.errors, []);
  });

  test('alignment off commits everything and draws raw positions; on again restarts from the last point', async t => {
    const { page } = await openPage(t);
    const drive = mainLineDrive({ to: 900 });
    await pushDrive(page, fake, drive);
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && pending.length > 0);
    const points = await page.evaluate(() => track[0].points);
    const key = ll => ll[0].toFixed(7) + ',' + ll[1].toFixed(7);
    const matched = new Set(points.filter(p => p[4] !== null).map(p => key([p[4], p[5]])));
    const raw = new Set(points.map(p => key(p)));
    assert.ok(matched.size > points.length / 2);
    const on = await drawnLatLngs(page);
    assert.ok(on.filter(ll => matched.has(key(ll))).length > on.length / 2);

    await page.uncheck('#align');
    assert.deepEqual(await page.evaluate(() => [pending.length, liveLayer.getLayers().length, drawn === track[0].points.length,
      localStorage.getItem('orvekTrackLoom.align'), $('mTrack').textContent]), [0, 0, true, '0', 'aus']);
    const off = await drawnLatLngs(page);
    assert.ok(off.every(ll => raw.has(key(ll))), 'a matched position drawn with alignment off');
    // positions of the flushed points stay in the route
    assert.ok((await page.evaluate(() => track[0].points.filter(p => p[4] !== null).length)) >= matched.size);

    const startsBefore = await page.evaluate(() => diagObs.filter(r => r.start).length);
    await page.check('#align');
    assert.deepEqual(await page.evaluate(() => [matcher.status().phase, pending.length,
      diagObs.filter(r => r.start).length, localStorage.getItem('orvekTrackLoom.align')]),
    ['warmup', 0, startsBefore + 1, '1']);
    const back = await drawnLatLngs(page);
    assert.ok(back.filter(ll => matched.has(key(ll))).length > back.length / 2);
    assert.deepEqual(page.errors, []);
  });

  test('a run far from the graph origin gets a fresh graph and its own tiles', async t => {
    const { page, seen } = await openPage(t);
    seen.answer = bbox => {
      const [w, s, e, n] = bbox.split(',').map(Number);
      return NET_ORIGIN[0] >= s - 0.05 && NET_ORIGIN[0] <= n + 0.05 && NET_ORIGIN[1] >= w - 0.05 && NET_ORIGIN[1] <= e + 0.05
        ? drawnNetwork().answer : EMPTY;
    };
    await pushDrive(page, fake, mainLineDrive({ to: 40 }));
    await page.waitForFunction(() => railGraph.origin && netLayer.getLayers().length === 3);
    await page.evaluate(() => { railGraph.old = true; });
    // 150 km north: a new run
    await fake.push(page, fake.state({ lat: 51.365, lon: 8.015, heading: 0 }));
    await fake.push(page, fake.state({ lat: 51.3651, lon: 8.015, heading: 0 }));
    await page.waitForFunction(() => railGraph.origin);
    const state = await page.evaluate(() => ({
      old: railGraph.old === true, origin: [railGraph.origin.lat, railGraph.origin.lon], asked: [...tilesAsked],
      net: netLayer.getLayers().length, runs: track.length,
    }));
    assert.equal(state.old, false);
    assert.equal(state.runs, 2);
    assert.ok(distM(state.origin, [51.365, 8.015]) < 50, JSON.stringify(state.origin));
    assert.deepEqual(state.asked.sort(), ['2567,266', '2567,267', '2567,268', '2568,266', '2568,267', '2568,268',
      '2569,266', '2569,267', '2569,268']);
    assert.equal(state.net, 0);
  });

  test('leaving the page commits what is pending and saves route and offsets at once', async t => {
    const { page, context } = await openPage(t);
    await pushDrive(page, fake, mainLineDrive({ from: 0, to: 1700 }));
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && pending.length > 0 && offsetTimer !== null);
    const fed = await page.evaluate(() => {
      localStorage.removeItem('orvekTrackLoom.offsets.v1');
      return track[0].points.length;
    });
    await page.goto(live.relay.url + 'state');
    assert.notEqual(await page.evaluate(() => localStorage.getItem('orvekTrackLoom.offsets.v1')), null);
    // what the next start finds (in the database, or kept aside while its write ran)
    await live.attach(page);
    const points = await page.evaluate(() => track[0].points);
    assert.equal(points.length, fed);
    assert.ok(points.slice(-5).every(p => p[4] !== null && p[10] !== null && p[10] !== undefined));
    await context.close();
  });
});
