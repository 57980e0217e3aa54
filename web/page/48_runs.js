// ---- Runs at a glance: the whole route on the map, the list of runs ----
// Each run of the list can be shown on the map or in the profile, saved
// alone as KML or GPX, or deleted alone; "Pfad löschen" still deletes everything. The list is
// built when it is opened and when runs come or go; while it is open the
// current run's figures are refreshed at most every RUN_LIST_MS.
const RUN_LIST_MS = 1000;
let runListTimer = null, runListShown = [], runListCount = 0;

// Start, end, raw length (m) and top speed (km/h) of a run.
function runSummary(run) {
  const pts = run.points, st = countRun(run);
  return { t0: pts[0][2], t1: pts[pts.length - 1][2], m: st.m, kmh: st.kmh, n: st.n };
}

function durationText(ms) {
  const min = Math.max(0, Math.round(ms / 60000));
  return min < 60 ? min + ' min' : Math.floor(min / 60) + ' h ' + String(min % 60).padStart(2, '0') + ' min';
}

// Leaflet bounds of the runs' shown positions.
function runBounds(runs) {
  let s = Infinity, w = Infinity, n = -Infinity, e = -Infinity;
  for (const run of runs) {
    for (const p of run.points) {
      const ll = disp(p);
      if (ll.lat < s) s = ll.lat;
      if (ll.lat > n) n = ll.lat;
      if (ll.lng < w) w = ll.lng;
      if (ll.lng > e) e = ll.lng;
    }
  }
  return n >= s ? L.latLngBounds([s, w], [n, e]) : null;
}

// The map fitted to runs, clear of the panel; following stops, as after a drag.
function showRuns(runs) {
  if (!map) return;
  const b = runBounds(runs);
  if (!b) return;
  setFollow(false);
  const pad = [24, 24];
  const opts = { paddingTopLeft: pad, paddingBottomRight: pad, maxZoom: 17 };
  if (window.matchMedia('(max-width: 600px)').matches) opts.paddingBottomRight = [24, 24 + panelCover];
  else opts.paddingTopLeft = [24 + $('panel').offsetWidth + 10, 24];
  map.fitBounds(b, opts);
}

function setRunListOpen(on) {
  $('runList').hidden = !on;
  $('runsToggle').setAttribute('aria-expanded', String(on));
  updateRunList();
  updateLayoutVars();
}

function runButton(text, title, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

const runStamp = run => fileStamp(new Date(run.points[0][2]));

function runItem(run, k) {
  const st = runSummary(run);
  const item = document.createElement('div');
  item.className = 'runItem';
  const head = document.createElement('div');
  head.className = 'runHead';
  head.textContent = 'Fahrt ' + (k + 1) + ': ' + shortLoco(run.loco);
  head.title = textOf(run.loco);
  const date = document.createElement('div');
  date.className = 'runDate';
  date.textContent = fmtDateTime(st.t0);
  const stats = document.createElement('div');
  stats.className = 'runStats';
  stats.textContent = runStatsText(st);
  const btns = document.createElement('div');
  btns.className = 'btns runBtns';
  btns.append(
    runButton('Zeigen', 'Diese Fahrt auf der Karte zeigen', () => showRuns([run])),
    runButton('Profil', 'Tempo und Neigung dieser Fahrt im Profil zeigen', () => showRunProfile(run)),
    runButton('KML', 'Diese Fahrt als KML-Datei für Google Earth speichern',
      () => offerDownload(buildKml([run]), 'application/vnd.google-earth.kml+xml', 'tsc-fahrt-' + runStamp(run) + '.kml')),
    runButton('GPX', 'Diese Fahrt als GPX-Datei speichern', () => exportGpx([run], 'tsc-fahrt-' + runStamp(run) + '.gpx')),
    runButton('Löschen', 'Nur diese Fahrt löschen', () => {
      if (!confirm('Fahrt ' + (k + 1) + ' vom ' + fmtDateTime(st.t0) + ' (' + shortLoco(run.loco) + ', ' +
        (st.m / 1000).toFixed(2) + ' km) wirklich löschen?')) return;
      deleteRun(run);
    }));
  btns.lastChild.classList.add('danger');
  item.append(head, date, stats, btns);
  return item;
}

const runStatsText = st => lengthText(st.m) + ' · ' + durationText(st.t1 - st.t0) + ' · max. ' + speedText(st.kmh);

// The list anew, or only the current run's figures when no run came or went.
function updateRunList() {
  clearTimeout(runListTimer);
  runListTimer = null;
  const runs = track.filter(r => r.points.length);
  runListCount = track.length;
  setText($('runsToggle'), 'Fahrten (' + runs.length + ') ' + ($('runList').hidden ? '▸' : '▾'));
  setProp($('runsToggle'), 'disabled', !runs.length);
  setProp($('fitRoute'), 'disabled', !runs.length || !map);
  if (!runs.length && !$('runList').hidden) $('runList').hidden = true;
  if ($('runList').hidden) return;
  const list = $('runList');
  if (runs.length === runListShown.length && runs.every((r, i) => r === runListShown[i])) {
    const lastItem = list.firstChild;   // newest first
    if (lastItem) setText(lastItem.querySelector('.runStats'), runStatsText(runSummary(runs[runs.length - 1])));
    return;
  }
  runListShown = runs;
  list.replaceChildren(...runs.map(runItem).reverse());
}

// Called with every change of the route: the list follows at once when runs
// came or went, else within RUN_LIST_MS.
function runListChanged() {
  if (track.length !== runListCount) updateRunList();
  else if (!runListTimer) runListTimer = setTimeout(updateRunList, RUN_LIST_MS);
}

$('fitRoute').addEventListener('click', () => showRuns(track));
$('runsToggle').addEventListener('click', () => setRunListOpen($('runList').hidden));
updateRunList();
