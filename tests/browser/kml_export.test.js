'use strict';
// The KML export: a drive aligned on the drawn network saved through the
// button, its element tree, styles, schema and time tracks, escaping of names
// from OSM, the simulator and the relay, GDAL reading it; and stored routes
// that show the rules of runs, folders, colours and oddity events.
const { describe, test, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { liveSuite } = require('./support/live');
const { mainLineDrive, pushDrive, routeRail, RAIL_INFO, download } = require('./support/rail');
const { readKml } = require('./support/kml');
const { seedRoute } = require('./support/stored');

const OSM_NOTE = 'Gleis-zugeordnete Positionen beruhen auf Daten von © OpenStreetMap-Mitwirkenden, verfügbar unter der ' +
  'Open Database License (ODbL): https://www.openstreetmap.org/copyright';
const LOCO = 'DB.:.BR 101 & "Söhne" >1';
const SCHEMA = [
  ['kmh', 'float', 'Geschwindigkeit (km/h)'], ['kurs', 'float', 'Fahrtrichtung (°)'], ['tunnel', 'string', 'Tunnel (Spiel)'],
  ['gleis', 'string', 'Gleis (OSM)'], ['versatz', 'string', 'Versatz (m)'], ['zuordnung', 'string', 'Zuordnung'],
];
const STATUS_TEXT = ['am Gleis', 'fortgeschrieben (Abweichung)', 'neu zugeordnet', 'kein Gleis (nur Versatz)',
  'nicht zugeordnet (roh)'];

const styleById = (kml, id) => kml.styles.find(s => s.id === id);
const STAND = 'Datenstand ' + new Date(RAIL_INFO.dataTime * 1000).toLocaleDateString('de-DE');

describe('KML export of a drive aligned on the drawn network', () => {
  const live = liveSuite();
  const { fake } = live;
  let page, kml, file, points;
  before(async () => {
    page = await live.openPage();
    await routeRail(page, { info: RAIL_INFO });
    await live.attach(page);
    await pushDrive(page, fake, mainLineDrive(), { loco: LOCO });
    // the whole drive matched: no re-pass half done, whose points would show two offsets
    await page.waitForFunction(() => matcher.status().phase === 'tracking' && !matcher.status().busy && !matcher.hasWork());
    points = await page.evaluate(() => track[0].points);
    file = await download(page, 'exportKml');
    kml = await readKml(page, file.text);
  });

  test('the file: name, XML declaration, namespaces, document texts', () => {
    assert.match(file.name, /^tsc-pfad-\d{8}-\d{4}\.kml$/);
    assert.ok(file.text.startsWith('<?xml version="1.0" encoding="UTF-8"?>'));
    assert.equal(kml.error, undefined);
    assert.deepEqual(kml.root, ['kml', 'http://www.opengis.net/kml/2.2', 'http://www.google.com/kml/ext/2.2']);
    assert.deepEqual(kml.order, ['name', 'description', 'Style', 'Schema', 'Folder']);
    assert.equal(kml.name, 'Orvek TSC Trassenblick – Train Simulator Classic');
    const lines = kml.description.split('\n');
    assert.match(lines[0], /^Aufgezeichnet mit dem Orvek TSC Trassenblick am \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
    assert.equal(lines[1], 'Farbskala: violett = 0 km/h … rot = 60 km/h');
    assert.equal(lines[2], 'Je Fahrt: gleis-zugeordnete Route und Rohdaten aus dem Spiel (farbig nach Tempo), ' +
      'Zeitverlauf mit Werten je Punkt (zum Einschalten).');
    assert.deepEqual(lines.slice(3), ['', OSM_NOTE, 'Gleisdaten: Test & <Netz>.osm.pbf, ' + STAND]);
  });

  test('styles: one pair per colour step, the time tracks and events in KML colour order (aabbggrr)', () => {
    // 60 km/h on a 60 km/h scale is step 40, red #e60a0a
    assert.deepEqual(styleById(kml, 'v40').line, { color: 'ff0a0ae6', width: '5' });
    assert.deepEqual(styleById(kml, 'r40').line, { color: 'b00a0ae6', width: '2.5' });
    const icons = 'https://maps.google.com/mapfiles/kml/shapes/';
    const expect = [
      ['zeit', { color: 'ffd84e1d', width: '3' }, { color: 'ffffffff', scale: '1.1', href: icons + 'rail.png' }],
      ['zeitRoh', { color: 'ff777777', width: '2' }, { color: 'ffbbbbbb', scale: '1.1', href: icons + 'rail.png' }],
      ['e_sprung', null, { color: 'ff0000ff', scale: '1.1', href: icons + 'caution.png' }],
      ['e_neu', null, { color: 'ff0099ff', scale: '1.1', href: icons + 'arrow-reverse.png' }],
      ['e_ohne', null, { color: 'ff888888', scale: '1.1', href: icons + 'forbidden.png' }],
    ];
    for (const [id, line, icon] of expect) {
      const s = styleById(kml, id);
      assert.deepEqual([s.line, s.icon], [line, icon], id);
    }
    assert.deepEqual(kml.styles.map(s => s.id).slice(-5), expect.map(e => e[0]));
    assert.deepEqual(kml.schema, { id: 'fahrdaten', fields: SCHEMA });
  });

  test('one run folder with its four folders, the lines and the time tracks with one value per point', () => {
    assert.equal(kml.folders.length, 1);
    const run = kml.folders[0];
    assert.match(run.name, /^Fahrt 1: BR 101 & "Söhne" >1 – \d{1,2}\.\d{1,2}\.\d{4}, \d{2}:\d{2}:\d{2}$/);
    const desc = run.description.split('\n');
    assert.equal(desc[0], LOCO);
    assert.match(desc[1], /^Länge: 1\.\d\d km · max\. 60 km\/h$/);
    assert.deepEqual(run.folders.map(f => [f.name, f.visibility]), [
      ['Gleis-zugeordnet', null], ['Auffälligkeiten (0)', null], ['Rohdaten aus dem Spiel', null],
      ['Zeitverlauf und Werte je Punkt', '0']]);
    const [matched, events, raw, time] = run.folders;
    assert.deepEqual(matched.description.split('\n').slice(1, 6),
      STATUS_TEXT.map((t, s) => `${t}: ${points.filter(p => (p[4] === null ? 4 : p[10]) === s).length} Punkte`));
    assert.equal(events.description, '0 Sprünge, 0 Neuzuordnungen, 0× kein Gleis');
    assert.equal(matched.placemarks[0].styleUrl, '#v40');
    assert.equal(raw.placemarks[0].styleUrl, '#r40');
    assert.deepEqual(matched.placemarks[0].line.coords[0].split(','), [points[0][5].toFixed(7), points[0][4].toFixed(7), '0']);
    assert.deepEqual(raw.placemarks[0].line.coords[0].split(','), [points[0][1].toFixed(7), points[0][0].toFixed(7), '0']);
    assert.equal(raw.placemarks.reduce((n, p) => n + p.line.coords.length, 0), points.length);

    const [tMatched, tRaw] = time.placemarks;
    assert.deepEqual([tMatched.name, tMatched.visibility, tMatched.styleUrl], ['Gleis-zugeordnet', '0', '#zeit']);
    assert.deepEqual([tRaw.name, tRaw.visibility, tRaw.styleUrl], ['Rohdaten', '0', '#zeitRoh']);
    for (const t of [tMatched, tRaw]) {
      assert.deepEqual(t.track.order, ['altitudeMode', 'when', 'coord', 'ExtendedData']);
      assert.equal(t.track.when.length, points.length);
      assert.equal(t.track.coord.length, points.length);
      assert.equal(t.track.schemaUrl, '#fahrdaten');
      for (const [, values] of t.track.fields) assert.equal(values.length, points.length);
    }
    assert.deepEqual(tMatched.track.fields.map(f => f[0]), ['kmh', 'gleis', 'versatz', 'zuordnung']);
    assert.deepEqual(tRaw.track.fields.map(f => f[0]), ['kmh', 'kurs', 'tunnel']);
    assert.equal(tRaw.track.when[0], new Date(points[0][2]).toISOString().slice(0, 19) + 'Z');
    assert.equal(tRaw.track.coord[5], `${points[5][1].toFixed(7)} ${points[5][0].toFixed(7)} 0`);
    const field = (t, name) => t.track.fields.find(f => f[0] === name)[1];
    assert.deepEqual([field(tRaw, 'kmh')[0], field(tRaw, 'kurs')[0], field(tRaw, 'tunnel')[0]], ['60', '90', 'nein']);
    const last = points[points.length - 1];
    assert.equal(field(tMatched, 'gleis').at(-1), 'Strecke A & B <Süd> · Gl. 2');
    assert.equal(field(tMatched, 'versatz').at(-1), `${last[8].toFixed(1)} O / ${last[9].toFixed(1)} N`);
    assert.equal(field(tMatched, 'zuordnung').at(-1), STATUS_TEXT[last[10]]);
  });

  test('names from OSM, the simulator and the relay are escaped; control characters are dropped', () => {
    assert.ok(file.text.includes('<gx:value>Strecke A &amp; B &lt;Süd&gt; · Gl. 2</gx:value>'));
    assert.ok(file.text.includes('Fahrt 1: BR 101 &amp; &quot;Söhne&quot; &gt;1 – '));
    assert.ok(file.text.includes('Gleisdaten: Test &amp;amp; &amp;lt;Netz&amp;gt;.osm.pbf'));
    assert.ok(!/[\u0000-\u0008\u000b\u000c\u000e-\u001f]/.test(file.text), 'C0 control character in the file');
    assert.deepEqual(kml.markup, [], 'descriptions a viewer would show as HTML');
  });

  test('GDAL reads the layers and each time track with one vertex per point', t => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-kml-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const kmlFile = path.join(dir, 'fahrt.kml');
    fs.writeFileSync(kmlFile, file.text);
    const layers = execFileSync('ogrinfo', ['-ro', '-q', kmlFile], { encoding: 'utf8' });
    const names = [...layers.matchAll(/^\d+: (.*)$/gm)].map(m => m[1]);
    assert.deepEqual(names.slice(1), ['Gleis-zugeordnet', 'Auffälligkeiten (0)', 'Rohdaten aus dem Spiel',
      'Zeitverlauf und Werte je Punkt']);
    assert.match(names[0], /^Fahrt 1: BR 101 & "Söhne" >1 – /);
    const tracks = execFileSync('ogrinfo', ['-ro', '-q', kmlFile, 'Zeitverlauf und Werte je Punkt'], { encoding: 'utf8' });
    const vertices = [...tracks.matchAll(/LINESTRING Z \(([^)]*)\)/g)].map(m => m[1].split(',').length);
    assert.deepEqual(vertices, [points.length, points.length]);
    assert.match(tracks, /Name \(String\) = Gleis-zugeordnet/);
  });
});

// ---- Stored routes ----

const R_DEG = 6371000 * Math.PI / 180;            // metres per degree on the page's sphere
const BASE = [50.01, 8.01], T0 = Date.UTC(2024, 5, 1, 10, 0, 0);
const north = m => BASE[0] + m / R_DEG;

// A point m metres north of BASE; matched mNorth north (or not matched).
function pt(i, m, { matched = null, status = 0, kmh = 50, gl = 0, off = [12.3, -4.5] } = {}) {
  const p = [north(m), BASE[1], T0 + i * 1000, kmh, null, null, 0, 0];
  if (matched === null) return p;
  p[4] = north(matched);
  p[5] = BASE[1];
  p.push(off[0], off[1], status, gl);
  return p;
}

describe('KML export of stored routes', () => {
  const live = liveSuite();
  const { fake } = live;

  // The page with this route and these settings in storage; returns the
  // summary of the KML it builds and the state of the export button.
  async function kmlOf(t, runs, settings = {}, info = RAIL_INFO) {
    const page = await live.openPage(t);
    const context = page.context();
    await routeRail(page, { info });
    await seedRoute(context, runs, settings);
    await live.attach(page);
    await page.waitForFunction(() => railInfo.available === true);
    const text = await page.evaluate(() => buildKml());
    const out = await readKml(page, text);
    out.text = text;
    out.exportDisabled = await page.evaluate(() => $('exportKml').disabled);
    assert.deepEqual(page.errors, []);
    return out;
  }

  const eventsRun = () => ({
    loco: 'DB.:.Lok', gl: ['Strecke & <X>', 'Nebengleis'],
    points: [
      pt(0, 0, { matched: 0 }),
      pt(1, 10, { matched: 50 }),                     // 50 m matched for 10 m driven: Sprung 40 m
      pt(2, 40, { matched: 94 }),                     // 44 m for 30 m: 14 m, not more than 15 m
      pt(3, 50, { matched: 104, status: 2, gl: 1, off: [30, 0] }), // Neuzuordnung
      pt(4, 60, { matched: 114, status: 2, gl: 1 }),
      pt(5, 70, { matched: 124, status: 3, gl: null }), // kein Gleis
      pt(6, 80, { matched: 134, status: 3, gl: null }),
    ],
  });

  test('oddity events: a jump, a re-match and the start of a stretch without track', async t => {
    const kml = await kmlOf(t, [eventsRun()]);
    const odd = kml.folders[0].folders[1];
    assert.equal(odd.name, 'Auffälligkeiten (3)');
    assert.equal(odd.description, '1 Sprünge, 1 Neuzuordnungen, 1× kein Gleis');
    const time = i => new Date(T0 + i * 1000).toLocaleTimeString('de-DE');
    assert.deepEqual(odd.placemarks.map(p => [p.name, p.styleUrl, p.point]), [
      ['Sprung 40 m', '#e_sprung', `${BASE[1].toFixed(7)},${north(50).toFixed(7)},0`],
      ['Neuzuordnung', '#e_neu', `${BASE[1].toFixed(7)},${north(104).toFixed(7)},0`],
      ['kein Gleis', '#e_ohne', `${BASE[1].toFixed(7)},${north(124).toFixed(7)},0`],
    ]);
    assert.deepEqual(odd.placemarks.map(p => p.description), [
      time(1) + '\nZugeordnete Position springt um 50 m, im Spiel gefahren: 10 m\n' +
        'vorher: Strecke & <X>, Versatz 12.3 O / -4.5 N (am Gleis)\nnachher: Strecke & <X>, Versatz 12.3 O / -4.5 N (am Gleis)',
      time(3) + '\nVersatz 12.3 O / -4.5 N → 30.0 O / 0.0 N\nStrecke & <X> → Nebengleis',
      time(5) + '\nAb hier kein passendes Gleis, Position nur um den Versatz 12.3 O / -4.5 N verschoben',
    ]);
    assert.match(kml.description, /, dazu Auffälligkeiten der Gleiszuordnung \(Sprünge, Neuzuordnungen\)\./);
    // escaped for HTML, then for XML
    assert.ok(kml.text.includes('vorher: Strecke &amp;amp; &amp;lt;X&amp;gt;, Versatz'));
    const matched = kml.folders[0].folders[0].description.split('\n');
    assert.deepEqual(matched.slice(1, 6), ['am Gleis: 3 Punkte', 'fortgeschrieben (Abweichung): 0 Punkte',
      'neu zugeordnet: 2 Punkte', 'kein Gleis (nur Versatz): 2 Punkte', 'nicht zugeordnet (roh): 0 Punkte']);
  });

  test('alignment unticked: the aligned folders are there but hidden, the run length is the raw one', async t => {
    const shown = await kmlOf(t, [eventsRun()]);
    const hidden = await kmlOf(t, [eventsRun()], { align: '0' });
    const vis = kml => kml.folders[0].folders.map(f => [f.name, f.visibility]);
    assert.deepEqual(vis(hidden), [['Gleis-zugeordnet', '0'], ['Auffälligkeiten (3)', '0'],
      ['Rohdaten aus dem Spiel', null], ['Zeitverlauf und Werte je Punkt', '0']]);
    assert.deepEqual(vis(shown).map(v => v[1]), [null, null, null, '0']);
    assert.match(shown.folders[0].description, /\nLänge: 0\.13 km · max\. 50 km\/h\n/);   // matched 134 m
    assert.match(hidden.folders[0].description, /\nLänge: 0\.08 km · max\. 50 km\/h\n/);  // raw 80 m
  });

  test('a run never matched: raw lines in the "v" styles, one time track, no attribution', async t => {
    const kml = await kmlOf(t, [{ loco: 'DB.:.Lok', points: [pt(0, 0), pt(1, 10), pt(2, 20)] }]);
    const run = kml.folders[0];
    assert.deepEqual(run.folders.map(f => f.name), ['Rohdaten aus dem Spiel', 'Zeitverlauf und Werte je Punkt']);
    assert.equal(run.folders[0].description, 'Unkorrigierte Positionen aus dem Train Simulator · Länge 0.02 km');
    assert.deepEqual(run.folders[0].placemarks.map(p => p.styleUrl), ['#v33']);   // 50 km/h of 60
    assert.deepEqual(run.folders[1].placemarks.map(p => p.name), ['Rohdaten']);
    assert.ok(!kml.description.includes('OpenStreetMap'));
    assert.ok(kml.description.endsWith('(zum Einschalten).'));
  });

  test('two runs of one point each: export offered, the file has no run folder', async t => {
    const kml = await kmlOf(t, [{ loco: 'A', points: [pt(0, 0)] }, { loco: 'B', points: [pt(1, 0)] }]);
    assert.equal(kml.exportDisabled, false);
    assert.equal(kml.error, undefined);
    assert.deepEqual(kml.folders, []);
    assert.deepEqual(kml.styles.map(s => s.id), ['zeit', 'zeitRoh', 'e_sprung', 'e_neu', 'e_ohne']);
  });

  test('single colour: every line in step 0 of #1d4ed8, no colour scale', async t => {
    const kml = await kmlOf(t, [eventsRun()], { colorMode: 'mono' });
    assert.deepEqual(kml.styles.slice(0, 2).map(s => [s.id, s.line.color]), [['v0', 'ffd84e1d'], ['r0', 'b0d84e1d']]);
    assert.ok(!kml.description.includes('Farbskala'));
  });

  test('sections without any speed: grey styles v-1 and r-1', async t => {
    const points = [pt(0, 0, { kmh: null }), pt(1, 10, { kmh: null })];
    const kml = await kmlOf(t, [{ loco: 'DB.:.Lok', points }]);
    assert.deepEqual(kml.styles.slice(0, 2).map(s => [s.id, s.line.color]), [['v-1', 'ff888888'], ['r-1', 'b0888888']]);
    const raw = kml.folders[0].folders[1].placemarks[0].track;
    assert.deepEqual(raw.fields, [['kmh', ['', '']], ['kurs', ['0', '0']], ['tunnel', ['nein', 'nein']]]);
  });

  test('the file name and the download address, kept for 40 s (a phone\'s save dialog may stay open that long)', async t => {
    const page = await live.openPage(t);
    const context = page.context();
    await page.clock.install({ time: new Date(2024, 0, 2, 3, 4, 0) });
    await routeRail(page, { info: RAIL_INFO });
    await context.addInitScript(runs => {
      localStorage.setItem('orvekTrackLoom.track.v1', JSON.stringify(runs));
      window.revoked = [];
      const revoke = URL.revokeObjectURL;
      URL.revokeObjectURL = url => { revoked.push(url); revoke.call(URL, url); };
    }, [eventsRun()]);
    await live.attach(page);
    await page.clock.pauseAt(new Date(2024, 0, 2, 3, 4, 30));
    const file = await download(page, 'exportKml');
    assert.equal(file.name, 'tsc-pfad-20240102-0304.kml');
    await page.clock.fastForward(39000);
    assert.deepEqual(await page.evaluate(() => revoked), []);
    await page.clock.fastForward(2000);
    assert.equal((await page.evaluate(() => revoked)).length, 1);
  });

  test('control characters in stored track names and the rail file name are dropped, the rest escaped', async t => {
    const run = eventsRun();
    run.gl[0] = 'Gleis\u0001 <1> & \u001f"2"';
    const kml = await kmlOf(t, [run], {}, { ...RAIL_INFO, file: 'a\u0002&b.osm.pbf' });
    assert.equal(kml.error, undefined);
    assert.ok(kml.text.includes('<gx:value>Gleis &lt;1&gt; &amp; &quot;2&quot;</gx:value>'));
    assert.ok(kml.description.endsWith('Gleisdaten: a&b.osm.pbf, ' + STAND));
  });

  test('markup in way, locomotive and rail file names reads as text in a viewer, and GDAL reads the file', async t => {
    const IMG = '<img src=x onerror="alert(document.domain)">';
    const run = eventsRun();
    run.gl = [IMG, '<b>Neben</b>gleis &amp;'];
    run.loco = 'DB.:.Lok &amp; "Söhne"';
    const kml = await kmlOf(t, [run], {}, { ...RAIL_INFO, file: '<script>x()</script>.osm.pbf' });
    assert.equal(kml.error, undefined);
    assert.deepEqual(kml.markup, []);
    assert.ok(kml.description.endsWith('Gleisdaten: <script>x()</script>.osm.pbf, ' + STAND));
    const [runFolder] = kml.folders;
    assert.ok(runFolder.description.startsWith('DB.:.Lok &amp; "Söhne"\n'), runFolder.description);
    const events = runFolder.folders.find(f => f.name.startsWith('Auffälligkeiten')).placemarks;
    const rematch = events.find(e => e.name === 'Neuzuordnung');
    assert.ok(rematch.description.endsWith(`\n${IMG} → <b>Neben</b>gleis &amp;`), rematch.description);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-kml-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.writeFileSync(path.join(dir, 'fahrt.kml'), kml.text);
    const layers = execFileSync('ogrinfo', ['-ro', '-q', path.join(dir, 'fahrt.kml')], { encoding: 'utf8' });
    assert.match(layers, /^\d+: Auffälligkeiten \(\d+\)$/m);
  });
});
