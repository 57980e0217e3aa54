// ---- Rail network, raw position, match status ----
function drawNetwork(ways) {
  if (!netLayer) return;
  for (const w of ways) {
    if (!w.ll || w.ll.length < 2) continue;
    const look = w.life === 0 || w.life === 1 ? NET_ACTIVE : NET_OTHER;
    netLayer.addLayer(L.polyline(w.ll, { ...look, renderer: netRenderer, interactive: false }));
  }
}

function applyNetVisibility(remember = true) {
  const on = $('showNet').checked;
  if (map) {
    if (on) netLayer.addTo(map);
    else netLayer.remove();
  }
  if (remember) store.set(SHOW_NET_KEY, on ? '1' : '0');
}

// Map tiles cannot be had: the network layer is switched on (not
// remembered) and loaded around the train even without alignment.
function useRailAsMap() {
  railAsMap = true;
  $('mapNote').hidden = false;
  $('showNet').checked = true;
  applyNetVisibility(false);
  if (last && Number.isFinite(last.lat) && Number.isFinite(last.lon)) netAround(last.lat, last.lon);
}

function netAround(lat, lon) {
  if (railAsMap && railInfo.available === true && railGraph) ensureTiles(lat, lon);
}

// The raw marker goes below the train marker (one pane, drawn in order of adding).
function applyRawVisibility() {
  if (!rawMarker) return;
  const on = $('showRaw').checked && matchingActive() && hasFix;
  if (on && !map.hasLayer(rawMarker)) {
    rawMarker.addTo(map);
    if (map.hasLayer(train)) train.bringToFront();
  } else if (!on) {
    rawMarker.remove();
  }
}

const textOf = v => (v === null || v === undefined ? '' : String(v));

// A name from OSM without control characters (shown as empty boxes) and
// line breaks.
const cleanText = v => textOf(v).replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029\ufeff]/g, ' ').replace(/ {2,}/g, ' ').trim();

function wayText(w) {
  const parts = [cleanText(w.name) || cleanText(w.ref) || (w.kind === 4 ? 'Straßenbahn' : 'Gleis')];
  if (cleanText(w.trackRef)) parts.push('Gl. ' + cleanText(w.trackRef));
  const service = SERVICE_TEXT[w.service] || '', life = LIFE_TEXT[w.life] || '';
  if (service) parts.push(service);
  if (life) parts.push(life);
  return parts.join(' · ');
}

// Written only when changed: the panel is updated after every matcher pass.
// The tooltip holds the help, and first the whole text where the line cuts
// it. Whether a new text is cut is measured at the next animation frame,
// where the browser lays the page out anyway (measured at once, it had the
// whole page laid out in the middle of a matcher pass).
const cutTips = new Map();   // element with a new text → its help, until measured
let cutFrame = 0;
function showValue(el, text, cls, tip) {
  const className = cls ? 'v ' + cls : 'v';
  if (el.className !== className) el.className = className;
  if (el.textContent !== text) {
    el.textContent = text;
    if (!cutFrame) cutFrame = requestAnimationFrame(measureCuts);
    cutTips.set(el, tip);
  } else if (cutTips.has(el)) {
    cutTips.set(el, tip);
  }
  showTitle(el, tip);
}

function showTitle(el, tip) {
  const title = el.dataset.cut ? el.textContent + (tip ? '\n' + tip : '') : tip || '';
  if (el.title !== title) el.title = title;
}

function measureCuts() {
  cutFrame = 0;
  const cut = [...cutTips.keys()].map(el => el.scrollWidth > el.clientWidth);
  [...cutTips].forEach(([el, tip], k) => {
    el.dataset.cut = cut[k] ? '1' : '';
    showTitle(el, tip);
  });
  cutTips.clear();
}

function compassText(e, n) {
  const bearing = ((Math.atan2(e, n) * 180 / Math.PI) % 360 + 360) % 360;
  return Math.round(Math.hypot(e, n)) + ' m nach ' + COMPASS[Math.round(bearing / 45) % 8];
}

function offsetTip(e, n) {
  return 'Spielposition gegenüber OSM: ' + (e >= 0 ? 'O ' : 'W ') + Math.abs(e).toFixed(1) + ' m, ' +
    (n >= 0 ? 'N ' : 'S ') + Math.abs(n).toFixed(1) + ' m';
}

// The offset the panel names moves on only once the matcher's differs from
// it by 2 m: an estimate wavering by a metre or two (the measurement noise;
// the lead passing between offsets a little apart) would make the text
// flicker.
const OFFSET_SHOWN_STEP_M = 2;
let shownOffset = null;
function steadyOffset(o) {
  if (!shownOffset || Math.hypot(o.e - shownOffset.e, o.n - shownOffset.n) >= OFFSET_SHOWN_STEP_M) {
    shownOffset = { e: o.e, n: o.n };
  }
  return shownOffset;
}

function updateMatchUI() {
  const mTrack = $('mTrack'), mOffset = $('mOffset');
  shownOffset = showMatchUI(mTrack, mOffset) ? shownOffset : null;
}

// Fills "Gleis" and "Versatz"; returns whether an offset is named.
function showMatchUI(mTrack, mOffset) {
  if (!railInfo.available) {
    const tip = railInfo.error ? String(railInfo.error)
      : railInfo.building ? 'Die .osm.pbf wird einmalig ausgewertet.'
        : 'Für die Gleiszuordnung eine .osm.pbf (z. B. von Geofabrik) neben die Exe legen.';
    const text = railInfo.building ? 'OSM-Daten … ' + Math.round(Number(railInfo.progress) || 0) + ' %' : 'keine OSM-Daten';
    showValue(mTrack, text, 'muted', tip);
    return showValue(mOffset, '–');
  }
  if (!matchingActive()) {
    showValue(mTrack, 'aus', 'muted');
    return showValue(mOffset, '–');
  }
  const st = matcher.status();
  const known = st.phase === 'warmup' && (st.offset || knownOffset);
  if (known) {
    // the route's offset, shown at once while the warm-up confirms it
    if (st.current) showValue(mTrack, wayText(st.current.way) + ' ?', 'unsure', KNOWN_TIP);
    else showValue(mTrack, 'wird bestätigt …', 'muted', KNOWN_TIP);
    const k = steadyOffset(known);
    showValue(mOffset, compassText(k.e, k.n) + ' ?', 'unsure', offsetTip(k.e, k.n) + '\n' + KNOWN_TIP);
    return true;
  }
  if (st.phase === 'warmup') {
    if (pending.length) {
      showValue(mTrack, 'wird ermittelt …', 'muted');
      return showValue(mOffset, Math.round(st.warmup * 100) + ' % der Messstrecke', 'muted');
    }
    showValue(mTrack, 'wartet auf Fahrt', 'muted');
    return showValue(mOffset, '–', 'muted');
  }
  if (st.phase === 'nomatch') {
    showValue(mTrack, 'keine passende Strecke', 'unsure',
      'Im Umkreis von 1 km passt kein Gleis zur Fahrt – Strecke fehlt in den OSM-Daten oder ist frei erfunden.');
    return showValue(mOffset, 'sucht weiter …', 'muted');
  }
  const cur = st.current, o = st.offset;
  // several offsets still compete: the train is drawn at the leading one's position
  const many = o && o.cands > 1 ? candsTip(o.cands) : '';
  if (cur) {
    const text = wayText(cur.way);
    if (cur.sure && !many) showValue(mTrack, text);
    else showValue(mTrack, text + ' ?', 'unsure', many || UNSURE_TRACK_TIP);
  } else {
    showValue(mTrack, 'kein Gleis in Reichweite', 'unsure', many);
  }
  if (!o) return showValue(mOffset, '–');
  const sure = o.conf === 'sicher' && !many, k = steadyOffset(o);
  showValue(mOffset, compassText(k.e, k.n) + (sure ? '' : ' ?'), sure ? '' : 'unsure',
    offsetTip(k.e, k.n) + (many ? '\n' + many : ''));
  return true;
}

function railStandText() {
  const t = Number(railInfo.dataTime);
  return t ? 'Datenstand ' + new Date(t * 1000).toLocaleDateString('de-DE') : 'Datenstand unbekannt';
}

function updateAlignTip() {
  $('alignLabel').title = railInfo.available
    ? ALIGN_TIP + '\nGleisdaten: ' + textOf(railInfo.file) + ' (' + railStandText() + ') · © OpenStreetMap-Mitwirkende, ODbL'
    : ALIGN_TIP;
  $('align').disabled = !railInfo.available;
}

// The relay's rail data: polled while it builds; a relay that comes back
// with other data (other node numbers) reloads the page, for the graph
// cannot take them.
let railPollTimer = null, railPolling = false;
function pollRailInfo() {
  clearTimeout(railPollTimer);
  railPollTimer = null;
  if (railPolling) return;
  railPolling = true;
  fetch('rail/info').then(res => res.json()).then(takeRailInfo, () => {
    railPolling = false;
    railPollTimer = setTimeout(pollRailInfo, RAIL_RETRY_MS);
  });
}

function takeRailInfo(info) {
  railPolling = false;
  if (!info || typeof info !== 'object') {
    railPollTimer = setTimeout(pollRailInfo, RAIL_RETRY_MS);
    return;
  }
  const before = railInfo.available === true;
  if (info.available === true) {
    const sig = JSON.stringify([info.file, info.dataTime, info.ways]);
    if (railSig !== null && sig !== railSig && tilesAsked.size) {
      if (matcher) flushMatching();
      saveTrackPending();
      if (offsetTimer) saveOffsets();
      location.reload();
      return;
    }
    railSig = sig;
  }
  if (before && info.available !== true) finishMatching();
  railInfo = info;
  showVersion(info.version);
  updateAlignTip();
  updateMatchUI();
  applyRawVisibility();
  if (info.building) {
    railPollTimer = setTimeout(pollRailInfo, RAIL_POLL_MS);
  } else if (!before && info.available === true && $('align').checked) {
    beginMatching();
  }
}

$('align').addEventListener('change', () => {
  const on = $('align').checked;
  store.set(ALIGN_KEY, on ? '1' : '0');
  if (!on) {
    finishMatching();
    fedTo = track.length ? track[track.length - 1].points.length : 0;
  } else if (matchingActive()) {
    beginMatching();
  }
  rebuildTrackLayer();
  updateMatchUI();
  applyRawVisibility();
});
$('showNet').addEventListener('change', () => applyNetVisibility());
$('showRaw').addEventListener('change', () => {
  store.set(SHOW_RAW_KEY, $('showRaw').checked ? '1' : '0');
  applyRawVisibility();
});

newRailGraph();
$('showNet').checked = store.get(SHOW_NET_KEY) === '1';
$('showRaw').checked = store.get(SHOW_RAW_KEY) === '1';
applyNetVisibility();
updateAlignTip();
updateMatchUI();
pollRailInfo();
