// ---- Rail tiles and matching: tiles around the train, the matcher fed with the route's points, learned offsets ----
const TILE_LAT = 0.02, TILE_LON = 0.03;
const OFFSET_KEY = 'orvekTrackLoom.offsets.v1';
// The latest offset of the route being driven, with where and when it was
// valid: { e, n, lat, lon, t }.
const RUN_OFFSET_KEY = 'orvekTrackLoom.runOffset.v1';
const SHOW_NET_KEY = 'orvekTrackLoom.showNet', SHOW_RAW_KEY = 'orvekTrackLoom.showRaw';
const OFFSET_SAVE_MS = 5000;
// A run that starts within 2 km of where the route's offset was last valid,
// or as far as a train may have driven since (50 m/s), and within 10
// minutes, starts with it as a known offset: a new locomotive at the same
// spot, the route cleared, the page reloaded.
const KNOWN_NEAR_M = 2000, KNOWN_SPEED_MPS = 50, KNOWN_MAX_MS = 10 * 60000;
// Points of the current run recorded before the rail data was known to be
// available are fed once it is, at most this many of the latest.
const CATCH_UP_MAX = 400;
// A tile refused with 503 (the relay still loading, or restarting) or lost on
// the network is asked again when a point needs it, at the earliest after this.
const TILE_RETRY_MS = 10000;
const RAIL_POLL_MS = 2000, RAIL_RETRY_MS = 5000;
// The graph's plane is scaled for its origin's latitude: a run that starts
// farther away gets a fresh graph (20 % wrong east distances from 52° to 40°).
const ORIGIN_MAX_M = 100000;
// One matcher pass works at most this long; a long re-pass goes on from a
// timer, so states and tile answers are handled in between.
const MATCH_SLICE_MS = 12;
const LIFE_TEXT = ['', 'Museumsbahn', 'stillgelegt', 'im Bau', 'abgebaut', 'geplant', 'beseitigt'];
const SERVICE_TEXT = ['', 'Abstellgleis', 'Rangiergleis', 'Anschlussgleis', 'Weichenverbindung'];
const COMPASS = ['N', 'NO', 'O', 'SO', 'S', 'SW', 'W', 'NW'];
const OSM_NOTE = 'Gleis-zugeordnete Positionen beruhen auf Daten von © OpenStreetMap-Mitwirkenden, verfügbar unter der ' +
  'Open Database License (ODbL): https://www.openstreetmap.org/copyright';
const ALIGN_TIP = 'Position anhand der OSM-Gleisdaten auf das passende Gleis setzen';
const UNSURE_TRACK_TIP = 'Mehrere Gleise kommen in Frage – wird bei Weichen, Bögen oder Abzweigen aufgelöst und rückwirkend korrigiert.';
const KNOWN_TIP = 'Versatz dieser Strecke aus der laufenden Fahrt übernommen – wird gerade bestätigt.';
const candsTip = n => n + ' mögliche Versätze – wird entschieden, sobald Bögen oder Weichen es zeigen.';
const NET_ACTIVE = { color: '#1b3a5c', weight: 2, opacity: 0.55 };
const NET_OTHER = { color: '#8a5a2b', weight: 1.5, opacity: 0.6, dashArray: '5 5' };

const OM = window.OrvekMatcher;
let railGraph = null, matcher = null;
let railEpoch = 0;                   // answers of tiles asked for an earlier graph are dropped
const tilesAsked = new Set(), tilesDone = new Set();
const tileRetryAt = new Map();       // tile key → earliest time to ask again
let railInfo = { available: false };
let railSig = null;                  // file, data time and way count of the data in the graph
let pending = [];                    // observations of the current run whose track is not final yet
let stoppedSince = false;
let offsets = loadOffsets();
let offsetTimer = null, offsetsDirty = false, runOffsetDirty = false;
let lastFed = null;                  // the route point fed last
let cellsSinceStore = new Set();     // offset cells of the points fed since a certain offset was last stored
let runOffset = loadRunOffset();     // the route's offset, kept across runs, clearing and reloads
let knownOffset = null;              // { e, n }: the current run started with the route's offset as a known one
let matchTimer = null;

function newRailGraph() {
  railEpoch++;
  tilesAsked.clear();
  tilesDone.clear();
  tileRetryAt.clear();
  if (netLayer) netLayer.clearLayers();
  if (!OM) return;
  railGraph = new OM.RailGraph();
  matcher = new OM.Matcher(railGraph, { isCovered, onOffset: rememberOffset });
}

function loadRunOffset() {
  try {
    const o = JSON.parse(store.get(RUN_OFFSET_KEY));
    if (o && ['e', 'n', 'lat', 'lon', 't'].every(k => Number.isFinite(o[k]))) return o;
  } catch { /* unreadable: none */ }
  return null;
}

function loadOffsets() {
  try {
    const o = JSON.parse(store.get(OFFSET_KEY));
    if (o && typeof o === 'object' && !Array.isArray(o)) return o;
  } catch { /* unreadable: start empty */ }
  return {};
}

const tileKey = (i, j) => i + ',' + j;
const offsetCell = (lat, lon) => Math.floor(lat * 10) + ',' + Math.floor(lon * 10);

// The nine tiles around a position, as [i, j] pairs.
function tilesAround(lat, lon) {
  const i0 = Math.floor(lat / TILE_LAT), j0 = Math.floor(lon / TILE_LON), out = [];
  for (let i = i0 - 1; i <= i0 + 1; i++) for (let j = j0 - 1; j <= j0 + 1; j++) out.push([i, j]);
  return out;
}

function isCovered(lat, lon) {
  const i0 = Math.floor(lat / TILE_LAT), j0 = Math.floor(lon / TILE_LON);
  for (let i = i0 - 1; i <= i0 + 1; i++) {
    for (let j = j0 - 1; j <= j0 + 1; j++) if (!tilesDone.has(tileKey(i, j))) return false;
  }
  return true;
}

function ensureTiles(lat, lon) {
  const now = Date.now();
  for (const [i, j] of tilesAround(lat, lon)) {
    const key = tileKey(i, j);
    if (tilesAsked.has(key) && !(tileRetryAt.get(key) <= now)) continue;
    tilesAsked.add(key);
    tileRetryAt.delete(key);
    fetchTile(i, j, key);
  }
}

async function fetchTile(i, j, key) {
  const epoch = railEpoch;
  const west = j * TILE_LON, south = i * TILE_LAT;
  const bbox = [west, south, west + TILE_LON, south + TILE_LAT].map(v => v.toFixed(5)).join(',');
  let data = null, retry = false;
  try {
    const res = await fetch('rail?bbox=' + bbox);
    if (res.ok) {
      try { data = await res.json(); } catch { data = null; }
    } else {
      retry = res.status === 503;
    }
  } catch {
    retry = true;
  }
  if (epoch !== railEpoch) return;
  tilesDone.add(key);
  if (retry) tileRetryAt.set(key, Date.now() + TILE_RETRY_MS);
  if (data && typeof data === 'object' && railGraph) {
    diagTiles.set(key, data);
    drawNetwork(railGraph.addData(data));
  }
  runMatcher();
}

// The matcher's onOffset: a certain offset is kept for every cell the run
// passed through since the last one was kept.
function rememberOffset(o) {
  if (!o || o.conf !== 'sicher' || !(o.cands === undefined || o.cands === 1) || !cellsSinceStore.size) return;
  const t = Date.now();
  for (const cell of cellsSinceStore) offsets[cell] = { e: round1(o.e), n: round1(o.n), t };
  cellsSinceStore = new Set([offsetCell(lastFed[0], lastFed[1])]);
  offsetsDirty = true;
  saveOffsetsSoon();
}

function saveOffsetsSoon() {
  if (!offsetTimer) offsetTimer = setTimeout(saveOffsets, OFFSET_SAVE_MS);
}

// Merged with what another tab may have stored meanwhile; the newer entry of a cell wins.
function saveOffsets() {
  clearTimeout(offsetTimer);
  offsetTimer = null;
  if (offsetsDirty) {
    const stored = loadOffsets();
    for (const [cell, o] of Object.entries(offsets)) {
      if (!stored[cell] || !(stored[cell].t > o.t)) stored[cell] = o;
    }
    offsets = stored;
    store.set(OFFSET_KEY, JSON.stringify(offsets));
    offsetsDirty = false;
  }
  if (runOffsetDirty) {
    if (runOffset) store.set(RUN_OFFSET_KEY, JSON.stringify(runOffset));
    else store.del(RUN_OFFSET_KEY);
    runOffsetDirty = false;
  }
}

// The learned offset for a run starting at (lat, lon): its own cell's, else
// that of the nearest of the eight cells around it (by the cell's centre).
function learnedHint(lat, lon) {
  const ci = Math.floor(lat * 10), cj = Math.floor(lon * 10);
  let best = null, bestD = Infinity;
  for (let i = ci - 1; i <= ci + 1; i++) {
    for (let j = cj - 1; j <= cj + 1; j++) {
      const o = offsets[i + ',' + j];
      if (!o || !Number.isFinite(o.e) || !Number.isFinite(o.n)) continue;
      const d = i === ci && j === cj ? -1 : distM([lat, lon], [(i + 0.5) / 10, (j + 0.5) / 10]);
      if (d < bestD) {
        best = { e: o.e, n: o.n };
        bestD = d;
      }
    }
  }
  return best;
}

// The route's offset once the matcher tracks (the leading one while several
// still compete: they lie a track or so apart), with the position and time
// it was valid for; forgotten when no track fits the drive, unless the
// matcher still holds it (off the map nothing contradicts it). A known
// offset the run started with has served once the warm-up is over.
function refreshRunOffset() {
  if (!matchingActive() || !lastFed) return;
  const st = matcher.status(), o = st.offset;
  if (st.phase !== 'warmup') knownOffset = null;
  if (st.phase === 'nomatch' && runOffset && !st.hintHeld) {
    runOffset = null;
  } else if (st.phase === 'tracking' && o) {
    const r = runOffset, e = round1(o.e), n = round1(o.n);
    if (r && r.e === e && r.n === n && r.lat === lastFed[0] && r.lon === lastFed[1]) return;
    runOffset = { e, n, lat: lastFed[0], lon: lastFed[1], t: Date.now() };
  } else {
    return;
  }
  runOffsetDirty = true;
  saveOffsetsSoon();
}

// The route's offset, when a run starting at point may still be on that route.
function knownAt(point) {
  const r = runOffset;
  if (!r) return null;
  const age = Math.max(0, (point[2] || Date.now()) - r.t);
  if (age > KNOWN_MAX_MS || distM([r.lat, r.lon], point) > KNOWN_NEAR_M + KNOWN_SPEED_MPS * age / 1000) return null;
  return { e: r.e, n: r.n };
}

// A raw position moved by an offset in the matcher's plane.
function shifted(lat, lon, o) {
  const g = railGraph && railGraph.origin;
  const ky = g ? g.ky : 111320, kx = g ? g.kx : 111320 * Math.cos(toRad(lat));
  return [lat - o.n / ky, lon - o.e / kx];
}

// The known offset that positions not placed by the matcher yet are moved
// by: while the warm-up confirms it.
function knownShift(st) {
  return knownOffset && st.phase === 'warmup' ? knownOffset : null;
}

function matchingActive() {
  return !!matcher && railInfo.available === true && $('align').checked;
}

// Where the train is drawn for the raw position (lat, lon): the matcher's
// current position, or while a known offset is confirmed and the matcher has
// none yet, the raw position moved by it.
function matchedPosition(lat, lon) {
  if (!matcher) return null;
  const st = matcher.status(), c = st.current, k = knownShift(st);
  if (c) return [c.lat, c.lon];
  return k ? shifted(lat, lon, k) : null;
}

// The matcher starts afresh for a run beginning at point ([lat, lon, t]):
// with the route's offset as a known one when the run may be on that route,
// else with the offset learned around the start.
function startMatching(point) {
  if (!matcher) return;
  const o = railGraph.origin;
  if (o && distM([o.lat, o.lon], point) > ORIGIN_MAX_M) newRailGraph();
  matcher.reset();
  pending = [];
  cellsSinceStore = new Set();
  knownOffset = knownAt(point);
  const hint = knownOffset ? { e: knownOffset.e, n: knownOffset.n, known: true } : learnedHint(point[0], point[1]);
  matcher.setHint(hint);
  diagStart(hint);
}

// The route was cleared: the matcher starts afresh at the train's position,
// keeping the route's offset.
function resetMatching() {
  if (!matcher) return;
  refreshRunOffset();
  clearTimeout(matchTimer);
  matchTimer = null;
  if (matchingActive() && last && Number.isFinite(last.lat) && Number.isFinite(last.lon)) {
    startMatching([last.lat, last.lon, Date.now()]);
  } else {
    matcher.reset();
    pending = [];
    knownOffset = null;
  }
  updateMatchUI();
}

const asGiven = v => (v === undefined ? null : v);
const tunnelOf = v => (v === 1 ? true : v === 0 ? false : null);

// One route point (index i of its run) to the matcher; s is the state it was
// recorded from, when it is the one just rendered (else its values come
// from the point, the heading in radians).
function feedMatcher(point, i, s, run) {
  const ob = s
    ? { lat: point[0], lon: point[1], heading: asGiven(s.heading), kmh: asGiven(s.speed), tunnel: asGiven(s.tunnel),
      stopped: stoppedSince }
    : { lat: point[0], lon: point[1], heading: point[6] === null ? null : toRad(point[6]), kmh: point[3],
      tunnel: tunnelOf(point[7]), stopped: point[3] !== null && point[3] < 1 };
  ob.arr = point;
  ob.t = point[2]; // the time it was recorded: the matcher places points by the speed between them
  ob.seg = run;
  ob.i = i;
  diagAdd(ob, point[2]);
  $('diagSave').disabled = false;
  if (s) stoppedSince = false;
  lastFed = point;
  cellsSinceStore.add(offsetCell(point[0], point[1]));
  pending.push(ob);
  matcher.push(ob);
  ensureTiles(point[0], point[1]);
}

// Feeds the points of the current run the matcher has not had, in order,
// each once; s is the state of the run's last point when it was just
// rendered.
function feedUnfed(run, s) {
  const pts = run.points;
  fedTo = Math.max(fedTo, pts.length - CATCH_UP_MAX);
  for (; fedTo < pts.length; fedTo++) feedMatcher(pts[fedTo], fedTo, fedTo === pts.length - 1 ? s : null, run);
  runMatcher();
}

// Matching becomes active (rail data known to be available, alignment
// switched on, the page back from the cache): it starts at the first point
// of the current run not fed yet, which are drawn from the matcher's
// results instead of their raw positions.
function beginMatching() {
  const run = track[track.length - 1];
  if (!run || !matchingActive()) return;
  fedTo = Math.max(fedTo, run.points.length - CATCH_UP_MAX);
  const from = Math.min(fedTo, run.points.length - 1);
  startMatching(run.points[from]);
  if (drawn > fedTo) {
    drawn = fedTo;
    rebuildTrackLayer();
  }
  feedUnfed(run, null);
}

function runMatcher() {
  // a re-fit after lost tracks may still be running when everything is committed
  if (!pending.length && !(matcher && matcher.hasWork())) return updateMatchUI();
  matcher.process(MATCH_SLICE_MS);
  if (!matchTimer && matcher.hasWork()) {
    matchTimer = setTimeout(() => {
      matchTimer = null;
      runMatcher();
    }, 0);
  }
  takeOverMatches();
}

const round7 = x => Math.round(x * 1e7) / 1e7;

// Copies the matcher's outputs into the route points and draws what became
// final. A point whose values are the same as after the last pass costs a
// few comparisons: the matcher may hold hundreds waiting.
function takeOverMatches() {
  const k = knownShift(matcher.status());
  if (k) provisionalUsed = true;
  for (const ob of pending) {
    const p = ob.arr;
    let moved = false;
    if (ob.m) {
      const lat = round7(ob.m[0]), lon = round7(ob.m[1]);
      if (p[4] !== lat || p[5] !== lon) {
        p[4] = lat;
        p[5] = lon;
        markDirty(ob.seg, ob.i);
        moved = true;
      }
    }
    if (provisionalUsed && setProvisional(ob, ob.c || ob.m ? null : k)) moved = true;
    recordMatch(ob);
    if (moved) liveMoved(ob.seg, ob.i);
  }
  if (!k) provisionalUsed = false;   // every waiting point has been through setProvisional without one
  refreshRunOffset();
  let done = 0;
  while (done < pending.length && pending[done].c) done++;
  if (done) pending = pending.slice(done);
  const run = track[track.length - 1];
  if (run) drawCommitted(run.points.length - pending.length);
  updateLive();
  // a pass after the last state (a tile answer, the rest of a re-pass) may have moved the train
  const c = matchingActive() && matcher.status().current;
  if (c && train) train.setLatLng([c.lat, c.lon]);
  updateMatchUI();
}

// While a known offset is confirmed, the points the matcher has not placed
// are drawn moved by it (k); provisionalUsed: some point may be. Whether
// the point's provisional position changed.
let provisionalUsed = false;
function setProvisional(ob, k) {
  const q = provisional.get(ob.arr);
  if (!k) return q ? provisional.delete(ob.arr) : false;
  if (q && q.k === k) return false;
  provisional.set(ob.arr, Object.assign(shifted(ob.lat, ob.lon, k), { k }));
  return true;
}

// The matcher's offset, track state and way into the point (the fields
// after its position), marked to be saved where they changed.
function recordMatch(ob) {
  const p = ob.arr;
  while (p.length < 8) p.push(null);
  let changed = false;
  if (ob.o) {
    const e = round1(ob.o[0]), n = round1(ob.o[1]);
    if (p[8] !== e || p[9] !== n) {
      p[8] = e;
      p[9] = n;
      changed = true;
    }
  }
  if (ob.m) {
    const status = !ob.w ? 3 : ob.re !== undefined && ob.re !== null ? 2 : ob.out ? 1 : 0;
    let way = null;
    if (ob.w) {
      const run = ob.seg, text = wayTextOf(ob.w);
      if (!Array.isArray(run.gl)) run.gl = [];
      way = run.gl[p[11]] === text ? p[11] : run.gl.indexOf(text);
      if (way < 0) way = run.gl.push(text) - 1;
    }
    if (p[10] !== status || p[11] !== way) {
      p[10] = status;
      p[11] = way;
      changed = true;
    }
  }
  if (changed) markDirty(ob.seg, ob.i);
}

// A way's text, made once per way.
const wayTexts = new WeakMap();
function wayTextOf(w) {
  let text = wayTexts.get(w);
  if (text === undefined) wayTexts.set(w, (text = wayText(w)));
  return text;
}

// Commits everything pending; the results are taken over without processing
// again, which could open new steps after the flush.
function flushMatching() {
  if (!pending.length) return;
  clearTimeout(matchTimer);
  matchTimer = null;
  matcher.flush();
  takeOverMatches();
  pending = [];
}

function finishMatching() {
  if (matcher) flushMatching();
  drawCommitted(Infinity);
  redrawLive();
}

window.addEventListener('pagehide', () => {
  if (matcher && pending.length) {
    flushMatching();
    drawCommitted(Infinity);
    redrawLive();
    saveTrackPending();
  }
  if (offsetTimer) saveOffsets();
});
// Back from the browser's page cache: what was pending was committed when the page was left.
window.addEventListener('pageshow', e => {
  if (e.persisted && matchingActive()) beginMatching();
});
