'use strict';
// Rail data for the alignment tests: a small drawn network answered in place
// of the relay's "/rail", drives along it, the real extracts of
// ../shared/data with drives made by tools/drivegen, and downloads.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ROOT, startRelay, startSim } = require('./relay');

const SHARED_DATA = path.resolve(ROOT, '../shared/data');
const BUILD = process.env.ORVEK_BUILD || path.join(ROOT, 'build/release');
const DRIVEGEN_BIN = path.join(BUILD, 'tools/drivegen/drivegen');
const M_PER_DEG = 111320;

// The real extract `name` of ../shared/data, or null with the reason to skip.
function sharedExtract(name) {
  const file = path.join(SHARED_DATA, name);
  return fs.existsSync(file) ? { file } : { file: null, skip: `${file} fehlt (die echten OSM-Auszüge liegen in ../shared/data)` };
}

// A local plane in metres around (lat0, lon0).
function plane(lat0, lon0) {
  const kx = M_PER_DEG * Math.cos(lat0 * Math.PI / 180);
  return {
    ll: (x, y) => [lat0 + y / M_PER_DEG, lon0 + x / kx],
    xy: (lat, lon) => [(lon - lon0) * kx, (lat - lat0) * M_PER_DEG],
  };
}

function distM(a, b) {
  const r = Math.PI / 180;
  const h = Math.sin((b[0] - a[0]) * r / 2) ** 2 +
    Math.cos(a[0] * r) * Math.cos(b[0] * r) * Math.sin((b[1] - a[1]) * r / 2) ** 2;
  return 2 * 6371000 * Math.asin(Math.min(1, Math.sqrt(h)));
}

// The drawn network, in metres east and north of 50.01° N, 8.01° E:
//  - way 1001, the main line "Strecke A & B <Süd>" (with a BEL character, as OSM
//    names may carry), track 2: 600 m east, a quarter circle of 300 m radius
//    to the north, 800 m north;
//  - way 1002, an unnamed siding leaving it at 300 m;
//  - way 1003, a disused line 200 m south of it.
const NET_ORIGIN = [50.01, 8.01];
const MAIN_NAME = 'Strecke A & B\u0007 <Süd>';

function drawnNetwork() {
  const p = plane(...NET_ORIGIN);
  const main = [];
  for (let x = 0; x <= 600; x += 50) main.push([x, 0]);
  for (let a = 10; a <= 90; a += 10) {
    const r = a * Math.PI / 180;
    main.push([600 + 300 * Math.sin(r), 300 - 300 * Math.cos(r)]);
  }
  for (let y = 350; y <= 1100; y += 50) main.push([900, y]);
  const siding = [[300, 0], [400, 6], [500, 8], [650, 8]];
  const disused = [[0, -200], [300, -200], [600, -200]];
  const nodes = [], ids = new Map();
  const node = ([x, y]) => {
    const key = x + ',' + y;
    if (!ids.has(key)) {
      const [lat, lon] = p.ll(x, y);
      ids.set(key, nodes.length);
      nodes.push([nodes.length, Math.round(lat * 1e7), Math.round(lon * 1e7)]);
    }
    return ids.get(key);
  };
  const ways = [
    [1001, 0, 0, 0, 0, 120, MAIN_NAME, '4711', '2', 'main', main.map(node)],
    [1002, 0, 0, 0, 1, 0, '', '', '', '', siding.map(node)],
    [1003, 0, 2, 0, 0, 0, 'Alte Bahn', '', '', '', disused.map(node)],
  ];
  return { answer: { n: nodes, w: ways }, main, plane: p };
}

// Points along the main line every `step` m from `from` to `to` m: the true
// position, the heading in radians (clockwise from north) and the game's
// position shifted by (offE, offN) m.
function mainLineDrive({ from = 0, to = 1700, step = 8, offE = 30, offN = 20 } = {}) {
  const { main, plane: p } = drawnNetwork();
  const out = [];
  let i = 1, s0 = 0;
  for (let s = from; s <= to; s += step) {
    let len = Math.hypot(main[i][0] - main[i - 1][0], main[i][1] - main[i - 1][1]);
    while (s > s0 + len && i < main.length - 1) {
      s0 += len;
      i++;
      len = Math.hypot(main[i][0] - main[i - 1][0], main[i][1] - main[i - 1][1]);
    }
    const [ax, ay] = main[i - 1], [bx, by] = main[i], t = Math.min(1, (s - s0) / len);
    const x = ax + t * (bx - ax), y = ay + t * (by - ay);
    const [lat, lon] = p.ll(x + offE, y + offN);
    out.push({ s, lat, lon, truth: p.ll(x, y), heading: Math.atan2(bx - ax, by - ay) });
  }
  return out;
}

// Pushes the drive's states through the stand-in event stream, each
// rendered before the next.
async function pushDrive(page, fake, drive, fields = {}) {
  for (const d of drive) {
    await fake.push(page, fake.state({ lat: d.lat, lon: d.lon, heading: d.heading, speed: 60, tunnel: false, ...fields }));
  }
}

// Answers the page's "/rail" and "/rail/info" requests; `tiles` lists the
// bbox of every tile request, `info` the count of status requests. The
// answers (`answer` for tiles, `railInfo`, `tileStatus`) may be changed on
// the returned object or be functions (of the bbox for tiles); "abort" fails
// the request on the network. `target` is a page or a whole context.
async function routeRail(target, { info, answer = drawnNetwork().answer, tileStatus = 200 } = {}) {
  const seen = { tiles: [], info: 0, answer, railInfo: info, tileStatus };
  await target.route(url => url.pathname === '/rail/info', route => {
    seen.info++;
    const body = typeof seen.railInfo === 'function' ? seen.railInfo() : seen.railInfo;
    if (body === 'abort') return route.abort('failed');
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  });
  await target.route(url => url.pathname === '/rail', route => {
    seen.tiles.push(new URL(route.request().url()).searchParams.get('bbox'));
    const status = typeof seen.tileStatus === 'function' ? seen.tileStatus() : seen.tileStatus;
    if (status === 'abort') return route.abort('failed');
    if (status !== 200) return route.fulfill({ status, contentType: 'text/plain', body: 'keine OSM-Daten\n' });
    const bbox = seen.tiles[seen.tiles.length - 1];
    const body = typeof seen.answer === 'function' ? seen.answer(bbox) : seen.answer;
    return route.fulfill({ status: 200, contentType: 'application/json',
      body: typeof body === 'string' ? body : JSON.stringify(body) });
  });
  return seen;
}

const RAIL_INFO = {
  available: true, building: false, file: 'Test & <Netz>.osm.pbf', progress: 100, error: '', ways: 3,
  dataTime: 1717200000, source: 'Test & <Netz>.osm.pbf',
};

// A drive along the real tracks of `pbf`, made by drivegen into a temporary
// file; returns its file and its samples.
function makeDrive(pbf, { seed, offset, length = 4, start = 'main', kinds = 'rail' }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-drive-'));
  const file = path.join(dir, `drive-${seed}.jsonl`);
  execFileSync(DRIVEGEN_BIN, [`--pbf=${pbf}`, `--seed=${seed}`, `--offset=${offset}`, `--length=${length}`,
    `--start=${start}`, `--kinds=${kinds}`, `--out=${file}`], { stdio: 'ignore' });
  const samples = fs.readFileSync(file, 'utf8').split('\n').filter(l => l.startsWith('{')).map(l => JSON.parse(l));
  return { file, samples, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// tsc-sim replaying `drive` and the relay on a copy of the extract `pbf` (the
// relay writes its rail file beside the extract).
async function startDrive(pbf, driveFile, { speedup = 2, relayArgs = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-osm-'));
  const osm = path.join(dir, path.basename(pbf));
  fs.copyFileSync(pbf, osm);
  const sim = await startSim({ args: [`--drive=${driveFile}`, `--speedup=${speedup}`] });
  let relay;
  try {
    relay = await startRelay({ tscPort: sim.port, args: [`-osm=${osm}`, ...relayArgs] });
  } catch (e) {
    await sim.stop();
    throw e;
  }
  return {
    sim, relay, osm,
    async stop() {
      await Promise.all([relay.stop(), sim.stop()]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The demo's drive (demo/baltimore-fahrt.jsonl): samples every 250 ms with
// the game's position (lat, lon), the true one (trueLat, trueLon), speed,
// heading, tunnel and the distance driven (dist).
function demoDrive() {
  const lines = fs.readFileSync(path.join(ROOT, 'demo/baltimore-fahrt.jsonl'), 'utf8').split('\n');
  return lines.filter(l => l.startsWith('{')).map(l => JSON.parse(l));
}

// The ways of the relay's "/rail" answer for a box (west, south, east,
// north), each as a list of [lat, lon].
async function railLines(relayUrl, box) {
  const res = await fetch(`${relayUrl}rail?bbox=${box.map(v => v.toFixed(5)).join(',')}`);
  if (!res.ok) throw new Error(`/rail: ${res.status}`);
  const { n, w } = await res.json();
  const at = new Map(n.map(([id, lat, lon]) => [id, [lat / 1e7, lon / 1e7]]));
  return w.map(way => way[10].map(id => at.get(id)).filter(Boolean));
}

// Metres from ll to the nearest of the lines.
function railDistM(ll, lines) {
  const p = plane(ll[0], ll[1]);
  let best = Infinity;
  for (const line of lines) {
    for (let i = 1; i < line.length; i++) {
      const [ax, ay] = p.xy(...line[i - 1]), [bx, by] = p.xy(...line[i]);
      const dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
      const t = len2 > 0 ? Math.max(0, Math.min(1, -(ax * dx + ay * dy) / len2)) : 0;
      best = Math.min(best, Math.hypot(ax + t * dx, ay + t * dy));
    }
  }
  return best;
}

// Clicks a button that offers a download and returns its name and text.
async function download(page, buttonId) {
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#' + buttonId)]);
  const file = await dl.path();
  return { name: dl.suggestedFilename(), text: fs.readFileSync(file, 'utf8') };
}

module.exports = {
  SHARED_DATA, sharedExtract, plane, distM, drawnNetwork, mainLineDrive, pushDrive, routeRail, RAIL_INFO, MAIN_NAME, NET_ORIGIN,
  makeDrive, startDrive, download, demoDrive, railLines, railDistM,
};
