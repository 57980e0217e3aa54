// ---- Route storage: IndexedDB, written in chunks of changed points ----
// A run is kept as a record { loco, gl } in "runs", keyed by its number, and
// its points in "chunks" of CHUNK_POINTS, keyed [run number, chunk index].
// A save writes only the chunks holding points changed since the last one
// (new points, and those the matcher has placed since), so its cost does not
// grow with the route. One tab of the browser writes (it holds the lock
// ROUTE_LOCK); the others record the same stream for their own map and take
// over when it goes. A clear is sent to every tab.
const ROUTE_DB = 'orvekTrackLoom', ROUTE_DB_VERSION = 1, CHUNK_POINTS = 256;
// Chunks read in one task while loading (about 4,000 points).
const LOAD_BATCH = 16;
const ROUTE_LOCK = 'orvekTrackLoom.route', ROUTE_CHANNEL = 'orvekTrackLoom.route';
const UNSAVED_KEY = 'orvekTrackLoom.unsaved.v1';
let routeDb = null;          // the open database; null while opening or where the browser has none
let routeReady = false;      // the stored route is loaded (points that arrive before wait in earlyPoints)
let earlyPoints = [];        // [point, loco] recorded before the stored route was loaded
let writer = false;          // this tab writes the route
let writing = false, writeAgain = false, nextSeq = 1;
let rewriteAll = false;      // the stored form is replaced as a whole (after a repair or a migration)
let storedBytes = null;      // what the browser says this page stores, for the info line's tooltip
const routeChannel = window.BroadcastChannel ? new BroadcastChannel(ROUTE_CHANNEL) : null;

// A task of its own, next in line: a message to ourselves, which, unlike a
// timer, a hidden tab does not hold back.
const nextTask = () => new Promise(resolve => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    resolve();
  };
  channel.port2.postMessage(null);
});

const idbDone = req => new Promise((resolve, reject) => {
  req.onsuccess = () => resolve(req.result);
  req.onerror = () => reject(req.error);
});

function openRouteDb() {
  return new Promise(resolve => {
    let req;
    try { req = indexedDB.open(ROUTE_DB, ROUTE_DB_VERSION); } catch { resolve(null); return; }
    req.onupgradeneeded = () => {
      const db = req.result;
      if (!db.objectStoreNames.contains('runs')) db.createObjectStore('runs');
      if (!db.objectStoreNames.contains('chunks')) db.createObjectStore('chunks');
    };
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => resolve(null);
  });
}

// The stored runs in order, each { seq, loco, gl, points }, read in batches
// of LOAD_BATCH chunks so that no task of the page runs long.
async function readStoredRoute(db) {
  const tx = db.transaction('runs');
  const [seqs, metas] = await Promise.all([idbDone(tx.objectStore('runs').getAllKeys()),
    idbDone(tx.objectStore('runs').getAll())]);
  const bySeq = new Map();
  seqs.forEach((seq, i) => {
    const m = metas[i] || {};
    bySeq.set(seq, { seq, loco: m.loco, gl: Array.isArray(m.gl) ? m.gl : [], points: [], read: 0 });
  });
  let after = null;
  for (;;) {
    const st = db.transaction('chunks').objectStore('chunks');
    const range = after ? IDBKeyRange.lowerBound(after, true) : null;
    const [keys, values] = await Promise.all([idbDone(st.getAllKeys(range, LOAD_BATCH)),
      idbDone(st.getAll(range, LOAD_BATCH))]);
    keys.forEach(([seq, k], i) => {
      const run = bySeq.get(seq);
      // a chunk out of place (none before it) would shift every later point
      if (run && Array.isArray(values[i]) && run.read === k * CHUNK_POINTS) {
        run.read += values[i].length;
        for (const p of values[i]) {
          if (repairPoint(p)) run.points.push(compactPoint(p));
          else loadRepaired = true;
        }
        countRun(run);
      } else if (run) {
        loadRepaired = true;
      }
    });
    if (keys.length < LOAD_BATCH) break;
    after = keys[keys.length - 1];
  }
  const runs = [];
  for (const run of bySeq.values()) {
    const points = run.points;
    const loco = cleanLoco(run.loco);
    if (loco !== run.loco || !points.length) loadRepaired = true;
    if (!points.length) continue;
    const kept = { seq: run.seq, loco, gl: run.gl, points, savedTo: points.length, durableTo: points.length };
    runStats.set(kept, runStats.get(run));
    runs.push(kept);
  }
  return runs;
}

// The entry of the earlier page, if there is one.
function oldStoredRoute() {
  let stored;
  try { stored = JSON.parse(store.get(STORAGE_KEY)); } catch { stored = null; }
  return stored === null ? null : runsFromStored(stored);
}

// Every point of the run from index i on is to be written with the next save.
function markDirty(run, i) {
  if (!(run.savedTo <= i)) run.savedTo = i;
  saveTrackSoon();
}

function saveTrackSoon() {
  if (!saveTimer) saveTimer = setTimeout(saveTrackNow, SAVE_DELAY_MS);
}

// Writes what changed since the last save in one transaction; a save asked
// for while one runs follows it.
function saveTrackNow() {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (!routeReady || !writer) return;
  if (!routeDb) return setSaveFailed('keine');
  if (writing) {
    writeAgain = true;
    return;
  }
  const runs = [], chunks = [], wrote = [];
  for (const run of track) {
    if (run.seq === undefined) run.seq = nextSeq++;
    const n = run.points.length, glN = run.gl ? run.gl.length : 0;
    if (rewriteAll || run.savedGl !== glN || run.savedSeq !== run.seq) runs.push([run, glN]);
    const from = rewriteAll ? 0 : Math.min(run.savedTo ?? 0, n);
    if (from >= n) continue;
    for (let k = Math.floor(from / CHUNK_POINTS); k * CHUNK_POINTS < n; k++) {
      chunks.push([[run.seq, k], run.points.slice(k * CHUNK_POINTS, (k + 1) * CHUNK_POINTS)]);
    }
    run.savedTo = n;
    wrote.push([run, n]);
  }
  const all = rewriteAll;
  if (!all && !runs.length && !chunks.length) return;
  rewriteAll = false;
  let tx;
  try {
    tx = routeDb.transaction(['runs', 'chunks'], 'readwrite');
    const runStore = tx.objectStore('runs'), chunkStore = tx.objectStore('chunks');
    if (all) {
      runStore.clear();
      chunkStore.clear();
    }
    for (const [run, glN] of runs) {
      runStore.put({ loco: run.loco, gl: (run.gl || []).slice(0, glN) }, run.seq);
      run.savedGl = glN;
      run.savedSeq = run.seq;
    }
    for (const [key, points] of chunks) chunkStore.put(points, key);
    if (tx.commit) tx.commit();   // at once: a page going away may not return to its event loop
  } catch (e) {
    return writeFailed(e, runs, chunks, all);
  }
  writing = true;
  tx.oncomplete = () => {
    writing = false;
    for (const [run, n] of wrote) run.durableTo = n;
    if (all) store.del(STORAGE_KEY);   // the earlier page's entry, moved over
    if (!track.some(unsavedFrom)) store.del(UNSAVED_KEY);
    setSaveFailed(null);
    noteStoredSize();
    if (writeAgain) {
      writeAgain = false;
      saveTrackNow();
    }
  };
  tx.onabort = () => {
    writing = false;
    writeAgain = false;
    writeFailed(tx.error, runs, chunks, all);
  };
}

// What a refused write held is written again with the next save.
function writeFailed(error, runs, chunks, all) {
  if (all) rewriteAll = true;
  for (const [run] of runs) run.savedGl = -1;
  for (const [[seq, k]] of chunks) {
    const run = track.find(r => r.seq === seq);
    if (run) {
      run.savedTo = Math.min(run.savedTo, k * CHUNK_POINTS);
    }
  }
  setSaveFailed(error && error.name === 'QuotaExceededError' ? 'voll' : 'fehler');
}

function setSaveFailed(why) {
  if (why === saveFailed || (!why && !saveFailed)) return;
  saveFailed = why || false;
  updateTrackInfo();
}

function noteStoredSize() {
  if (!navigator.storage || !navigator.storage.estimate) return;
  navigator.storage.estimate().then(e => {
    storedBytes = Number.isFinite(e.usage) ? e.usage : null;
    updateTrackInfo();
  }, () => { /* no estimate: no figure */ });
}

// The route here and, in the tab that writes, in storage: empty.
function clearRoute() {
  track = [];
  drawn = fedTo = 0;
  earlyPoints = [];
  // the diagnosis log starts anew with the matching (which logs its start)
  diagObs = [];
  diagHint = null;
  $('diagSave').disabled = true;
  recountTrack();
  resetMatching();
  rebuildTrackLayer();
  clearTimeout(saveTimer);
  saveTimer = null;
  if (writer && routeDb) {
    try {
      const tx = routeDb.transaction(['runs', 'chunks'], 'readwrite');
      tx.objectStore('runs').clear();
      tx.objectStore('chunks').clear();
      tx.oncomplete = noteStoredSize;
    } catch { /* the database went away: nothing stored to clear */ }
  }
  rewriteAll = false;
  store.del(UNSAVED_KEY);
  setSaveFailed(null);
  updateTrackInfo();
}

// One run out of the route here and, in the tab that writes, out of
// storage. Deleting the current run ends it: the next point begins a new one.
function deleteRun(run, fromOtherTab = false) {
  const i = track.indexOf(run);
  if (i < 0) return;
  const current = i === track.length - 1;
  if (!fromOtherTab && routeChannel) routeChannel.postMessage({ kind: 'deleteRun', ...runKey(run) });
  if (current) finishMatching();
  track.splice(i, 1);
  if (current) {
    const prev = track[track.length - 1];
    if (prev) prev.closed = true;
    drawn = fedTo = prev ? prev.points.length : 0;
    resetMatching();
  }
  recountTrack();
  rebuildTrackLayer();
  if (writer && routeDb && run.seq !== undefined) {
    try {
      const tx = routeDb.transaction(['runs', 'chunks'], 'readwrite');
      tx.objectStore('runs').delete(run.seq);
      tx.objectStore('chunks').delete(IDBKeyRange.bound([run.seq, 0], [run.seq, Infinity]));
      tx.oncomplete = noteStoredSize;
    } catch { /* the database went away: the run is gone with it */ }
  }
  dropUnsaved(run.seq);
  updateTrackInfo();
  updateRunList();
}

// What names a run in every tab: its number in storage where it has one,
// and the locomotive and raw position of its first point (a tab that does
// not write numbers only the runs it read).
const runKey = run => ({ seq: run.seq, loco: run.loco, first: [run.points[0][0], run.points[0][1]] });
function runByKey(key) {
  return track.find(r => key.seq !== undefined && r.seq === key.seq) ||
    track.find(r => r.loco === key.loco && r.points[0][0] === key.first[0] && r.points[0][1] === key.first[1]);
}

// A deleted run no longer comes back from what a page kept in local storage.
function dropUnsaved(seq) {
  if (seq === undefined) return;
  let kept;
  try { kept = JSON.parse(store.get(UNSAVED_KEY)); } catch { kept = null; }
  if (!Array.isArray(kept)) return;
  const rest = kept.filter(u => !(u && u.seq === seq));
  if (rest.length === kept.length) return;
  if (rest.length) store.set(UNSAVED_KEY, JSON.stringify(rest));
  else store.del(UNSAVED_KEY);
}

function applyTrackVisibility() {
  const on = $('showTrack').checked;
  if (map) {
    for (const layer of [trackLayer, liveLayer]) {
      if (on) layer.addTo(map);
      else layer.remove();
    }
  }
  store.set(SHOW_TRACK_KEY, on ? '1' : '0');
}

$('showTrack').addEventListener('change', applyTrackVisibility);
$('colorMode').addEventListener('change', () => {
  colorMode = $('colorMode').value;
  store.set(COLOR_MODE_KEY, colorMode);
  rebuildTrackLayer();
});
$('clearTrack').addEventListener('click', () => {
  if (!confirm('Aufgezeichneten Pfad wirklich löschen?')) return;
  clearRoute();
  if (routeChannel) routeChannel.postMessage({ kind: 'clear' });
});
if (routeChannel) {
  routeChannel.onmessage = e => {
    if (e.data && e.data.kind === 'clear') clearRoute();
    if (e.data && e.data.kind === 'deleteRun') {
      const run = runByKey(e.data);
      if (run) deleteRun(run, true);
    }
  };
}

// Only what is not yet stored, by the tab that writes. A write begun now
// may not end before the page is gone: what the database does not hold yet
// is also put into local storage at once, and taken over at the next start.
function saveTrackPending() {
  if (!writer || !routeReady) return;
  if (!(saveTimer || saveFailed || writeAgain || writing)) return;
  const runs = [];
  for (const run of track) {
    const from = unsavedFrom(run);
    if (from === null) continue;
    if (run.seq === undefined) run.seq = nextSeq++;
    runs.push({ seq: run.seq, loco: run.loco, gl: run.gl || [], from, points: run.points.slice(from) });
  }
  if (runs.length) store.set(UNSAVED_KEY, JSON.stringify(runs));
  saveTrackNow();
}

// The first point of a run the database may not hold as it is now; null when it holds all.
function unsavedFrom(run) {
  const from = Math.min(run.savedTo ?? 0, run.durableTo ?? 0);
  return from < run.points.length ? from : null;
}

// Runs kept in local storage by a page that went away while writing, put
// onto the stored ones where the database lacks their points.
function takeUnsaved(runs) {
  let kept;
  try { kept = JSON.parse(store.get(UNSAVED_KEY)); } catch { kept = null; }
  if (!Array.isArray(kept)) return runs;
  for (const u of kept) {
    if (!u || !Number.isInteger(u.seq) || !Number.isInteger(u.from) || !Array.isArray(u.points)) continue;
    const points = u.points.filter(repairPoint);
    let run = runs.find(r => r.seq === u.seq);
    if (!run && u.from === 0 && points.length) {
      run = { seq: u.seq, loco: cleanLoco(u.loco), gl: [], points: [], savedTo: 0, durableTo: 0 };
      runs.push(run);
    }
    // a database that holds as much or more is newer
    if (!run || run.points.length < u.from || run.points.length >= u.from + points.length) continue;
    run.points.length = u.from;
    for (const p of points) run.points.push(p);
    if (Array.isArray(u.gl) && u.gl.length > run.gl.length) run.gl = u.gl;
    run.savedTo = run.durableTo = u.from;
  }
  runs.sort((a, b) => a.seq - b.seq);
  return runs;
}
window.addEventListener('pagehide', saveTrackPending);
// Phones often discard a page in the background without a "pagehide".
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') saveTrackPending();
});

colorMode = store.get(COLOR_MODE_KEY) ?? 'auto';
$('colorMode').value = colorMode;
$('showTrack').checked = store.get(SHOW_TRACK_KEY) !== '0';
$('align').checked = store.get(ALIGN_KEY) !== '0';
recountTrack();
rebuildTrackLayer();
applyTrackVisibility();
updateTrackInfo();

// The stored route: the database's, or once, the earlier page's entry moved
// over. Points recorded meanwhile follow it.
async function loadRoute() {
  routeDb = await openRouteDb();
  let runs = routeDb ? await readStoredRoute(routeDb).catch(() => null) : null;
  runs = takeUnsaved(runs || []);
  const old = oldStoredRoute();
  if (old && !runs.length && old.length) {
    runs = old;
    rewriteAll = true;
  } else if (loadRepaired) {
    rewriteAll = true;
  }
  for (const run of runs) nextSeq = Math.max(nextSeq, (run.seq ?? 0) + 1);
  // drawn in a task of its own, apart from reading the last chunks (states
  // arriving meanwhile still wait in earlyPoints), and the route's canvas
  // made before that in one of its own too
  await nextTask();
  if (trackRenderer && !map.hasLayer(trackRenderer)) {
    map.addLayer(trackRenderer);
    await nextTask();
  }
  // the points recorded while loading belong after the stored ones
  track = runs.concat(track);
  routeReady = true;
  drawn = fedTo = track.length ? track[track.length - 1].points.length : 0;
  recountTrack();
  rebuildTrackLayer();
  updateTrackInfo();
  if (matchingActive()) beginMatching();
  const early = earlyPoints;
  earlyPoints = [];
  for (const [point, loco] of early) appendPoint(point, loco, null, false);
  if (early.length) {
    drawBatch();
    updateTrackInfo();
  }
  claimWriting();
  if (!routeDb) setSaveFailed('keine');
}
loadRoute();

// The first tab to ask writes; another takes over when it goes, adding what
// it recorded after the newest stored point. Without the lock (an address
// that is no secure context), every tab writes.
function claimWriting() {
  if (!navigator.locks) return becomeWriter(false);
  const hold = () => new Promise(() => { /* held while the page lives */ });
  navigator.locks.request(ROUTE_LOCK, { ifAvailable: true }, lock => {
    if (lock) {
      becomeWriter(false);
      return hold();
    }
    navigator.locks.request(ROUTE_LOCK, () => {
      becomeWriter(true);
      return hold();
    });
    return null;
  });
}

async function becomeWriter(takeOver) {
  if (takeOver && routeDb) await mergeStored();
  writer = true;
  if (routeDb && store.get(STORAGE_KEY) !== null && !rewriteAll) store.del(STORAGE_KEY);   // moved over before
  if (rewriteAll || track.some(r => !(r.savedTo >= r.points.length))) saveTrackNow();
}

// Taking over from the tab that wrote: the stored route, then the points
// this tab recorded after its newest point.
async function mergeStored() {
  if (matcher) flushMatching();
  const stored = await readStoredRoute(routeDb).catch(() => null);
  if (!stored) return;
  // Both tabs recorded the same states, each at its own time: the newest
  // stored point is found here by its raw position, or failing that, by time.
  const lastRun = stored[stored.length - 1];
  const newest = lastRun ? lastRun.points[lastRun.points.length - 1] : null;
  const mine = [];
  for (const run of track) for (const p of run.points) mine.push([p, run.loco, glText(run, p)]);
  let from = 0;
  if (newest) {
    from = mine.length;
    while (from > 0 && !(mine[from - 1][0][0] === newest[0] && mine[from - 1][0][1] === newest[1])) from--;
    if (from === 0) from = mine.findIndex(([p]) => p[2] > newest[2]);
    if (from < 0) from = mine.length;
  }
  mine.splice(0, from);
  track = stored;
  for (const run of track) nextSeq = Math.max(nextSeq, run.seq + 1);
  for (const [p, loco, name] of mine) {
    let run = track[track.length - 1];
    if (!run || run.loco !== loco || distM(run.points[run.points.length - 1], p) > TRACK_JUMP_M) {
      run = { loco, points: [], gl: [], savedTo: 0, durableTo: 0 };
      track.push(run);
    }
    if (name !== null) {
      let k = run.gl.indexOf(name);
      if (k < 0) k = run.gl.push(name) - 1;
      p[11] = k;
    } else if (p.length > 11) {
      p[11] = null;
    }
    run.points.push(p);
    markDirty(run, run.points.length - 1);
  }
  drawn = fedTo = track.length ? track[track.length - 1].points.length : 0;
  recountTrack();
  rebuildTrackLayer();
  updateTrackInfo();
  if (matchingActive()) beginMatching();
}
