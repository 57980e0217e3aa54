// ---- Diagnosis log: every fed observation and the tiles around them ----
function diagStart(hint) {
  diagObs.push({ start: true });
  diagHint = hint;
}

function diagAdd(ob, t) {
  const rec = { lat: ob.lat, lon: ob.lon, heading: ob.heading, kmh: ob.kmh, tunnel: ob.tunnel };
  if (ob.stopped) rec.stopped = true;
  rec.t = t;
  Object.defineProperty(rec, 'ob', { value: ob });     // not enumerable: never written to the file
  diagObs.push(rec);
  if (diagObs.length > DIAG_MAX) diagObs = diagObs.slice(-DIAG_KEEP);
}

function buildDiagnosis() {
  const keys = new Set();
  for (const r of diagObs) {
    if (!r.start) for (const [i, j] of tilesAround(r.lat, r.lon)) keys.add(tileKey(i, j));
  }
  const tiles = {};
  for (const [key, answer] of diagTiles) if (keys.has(key)) tiles[key] = answer;
  const st = matcher ? matcher.status() : {};
  const obs = diagObs.map(r => {
    if (r.start) return r;
    const rec = { ...r }, m = r.ob.m;
    if (m) rec.m = [round7(m[0]), round7(m[1])];
    return rec;
  });
  const origin = railGraph && railGraph.origin;
  return {
    format: 'orvek-trassenblick-diagnose', version: 1, created: new Date().toISOString(), loco: $('loco').textContent,
    hint: diagHint,
    status: { phase: st.phase, warmup: st.warmup, offset: st.offset, pending: st.pending, recoveries: st.recoveries },
    obs, tiles,
    // the plane the matcher worked in, so that a replay computes the same
    origin: origin ? { lat: origin.lat, lon: origin.lon } : null,
  };
}

$('diagSave').addEventListener('click', () => {
  if (!diagObs.length) return;
  offerDownload(JSON.stringify(buildDiagnosis()), 'application/json', 'orvek-diagnose-' + fileStamp() + '.json');
});
