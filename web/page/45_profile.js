// ---- Profile: speed and gradient of a run over its distance ----
// A chart (uPlot, served by the relay) in a box that folds like the data
// panel. The distance is the raw one the game drove, summed as the points
// come, so that a new point costs one step; the chart is drawn at most every
// PROFILE_DRAW_MS from a decimated copy: per pixel column of the plot, the
// points of the lowest and the highest speed (a long run keeps its peaks
// and stops). Hovering, or on a touch screen tapping or dragging, marks the
// place on the map; the train's place is the red dot at the right end.
// It shows the current run, or one chosen in the list of runs ("Profil"),
// named above the chart with a button back to the current one.
const PROFILE_KEY = 'orvekTrackLoom.profileCollapsed';
const PROFILE_DRAW_MS = 500;
const PROFILE_MIN_COLUMNS = 60, PROFILE_MAX_COLUMNS = 1600;
const PROFILE_SPEED_COLOR = '#1d4ed8', PROFILE_GRADIENT_COLOR = '#a15c00';
const GRADIENT_POS = 12;   // position of the gradient in a route point (as the relay sends it, in %)

const prof = {
  run: null,                       // the run the distances belong to
  chosen: null,                    // the run chosen in the list, null for the current run
  n: 0,                            // points of it summed so far
  dist: new Float64Array(1024),    // metres from the run's first point, per point
  idx: [],                         // drawn sample → index of its route point
  block: 1, nb: 0,                 // points per summed block, blocks summed (profileBlocks)
  lo: new Int32Array(0), hi: new Int32Array(0),
  chart: null, timer: null,
};
let profileMark = null;            // the map's marker of the place under the pointer

const profileOpen = () => !$('profile').classList.contains('collapsed');

function setProfileCollapsed(on) {
  foldBox($('profile'), $('profCollapse'), on, 'Profil', PROFILE_KEY);
  if (on) hideProfileMark();
  updateProfile(true);
  layoutChanged();
  refollow();
}

// The run shown: the one chosen while it is still recorded and not the
// current one, else the current run.
function profileRun() {
  const current = track[track.length - 1] || null;
  if (prof.chosen && (prof.chosen === current || !track.includes(prof.chosen))) prof.chosen = null;
  return prof.chosen || current;
}

// A run of the list in the profile (null: the current run), unfolded.
function showRunProfile(run) {
  prof.chosen = run;
  if (!profileOpen()) setProfileCollapsed(false);
  else updateProfile(true);
}

// The distances of the shown run brought up to date: counted on for new
// points, counted anew for another run (or one that got shorter).
function profileDistances() {
  const run = profileRun();
  const pts = run ? run.points : [];
  if (run !== prof.run || pts.length < prof.n) {
    prof.run = run;
    prof.n = 0;
    prof.nb = 0;
  }
  if (prof.dist.length < pts.length) {
    const grown = new Float64Array(Math.max(pts.length, prof.dist.length * 2));
    grown.set(prof.dist.subarray(0, prof.n));
    prof.dist = grown;
  }
  for (let i = prof.n; i < pts.length; i++) prof.dist[i] = i ? prof.dist[i - 1] + distM(pts[i - 1], pts[i]) : 0;
  prof.n = pts.length;
  return pts;
}

const gradientOf = p => (Number.isFinite(p[GRADIENT_POS]) ? p[GRADIENT_POS] : null);
const speedOf = p => (Number.isFinite(p[3]) ? speedIn(p[3]) : null);

// The run in blocks of prof.block points (a power of two, a few blocks per
// column), each summed up once: the indices of its lowest and highest speed
// (-1 without any). A redraw then walks blocks, not points.
const PROFILE_BLOCKS_PER_COLUMN = 4;
function profileBlocks(pts, columns) {
  let size = 1;
  while (size * 2 * PROFILE_BLOCKS_PER_COLUMN * columns <= pts.length) size *= 2;
  if (size !== prof.block) {
    prof.block = size;
    prof.nb = 0;
  }
  const full = Math.floor(pts.length / size);
  if (prof.lo.length < full) {
    const grow = a => { const b = new Int32Array(Math.max(full, a.length * 2)); b.set(a.subarray(0, prof.nb)); return b; };
    prof.lo = grow(prof.lo);
    prof.hi = grow(prof.hi);
  }
  for (let b = prof.nb; b < full; b++) {
    let lo = -1, hi = -1;
    for (let i = b * size; i < (b + 1) * size; i++) {
      const v = pts[i][3];
      if (!Number.isFinite(v)) continue;
      if (lo < 0 || v < pts[lo][3]) lo = i;
      if (hi < 0 || v > pts[hi][3]) hi = i;
    }
    prof.lo[b] = lo;
    prof.hi[b] = hi;
  }
  prof.nb = full;
}

// The samples to draw: every point when there are few, else per column (by
// distance) the points of its lowest and highest speed, in their order, and
// the run's first and last point.
function profileSamples(pts, columns) {
  const n = pts.length, dist = prof.dist, idx = [];
  if (n <= columns * 3) {
    for (let i = 0; i < n; i++) idx.push(i);
  } else {
    profileBlocks(pts, columns);
    const size = prof.block, span = dist[n - 1] || 1;
    let col = -1, first = 0, lo = -1, hi = -1, lastI = 0;
    // a column's lowest and highest speed (its first and last point when it has no speed, a gap)
    const flush = () => {
      const picked = lo >= 0 ? [lo, hi].sort((a, b) => a - b) : [first, lastI];
      for (const k of picked) if (k !== idx[idx.length - 1]) idx.push(k);
    };
    // the points start to end - 1, with l and h their lowest and highest speed
    const take = (start, end, l, h) => {
      const c = Math.min(columns - 1, Math.floor(dist[start] / span * columns));
      if (c !== col) {
        if (col >= 0) flush();
        col = c;
        first = start;
        lo = hi = -1;
      }
      if (l >= 0 && (lo < 0 || pts[l][3] < pts[lo][3])) lo = l;
      if (h >= 0 && (hi < 0 || pts[h][3] > pts[hi][3])) hi = h;
      lastI = end - 1;
    };
    for (let b = 0; b < prof.nb; b++) take(b * size, (b + 1) * size, prof.lo[b], prof.hi[b]);
    for (let i = prof.nb * size; i < n; i++) {
      const k = Number.isFinite(pts[i][3]) ? i : -1;
      take(i, i + 1, k, k);
    }
    flush();
    if (idx[0] !== 0) idx.unshift(0);
    if (idx[idx.length - 1] !== n - 1) idx.push(n - 1);   // the train's place
  }
  const x = new Float64Array(idx.length), v = new Array(idx.length), g = new Array(idx.length);
  idx.forEach((k, j) => {
    x[j] = lengthIn(dist[k]);
    v[j] = speedOf(pts[k]);
    g[j] = gradientOf(pts[k]);
  });
  return { idx, data: [x, v, g] };
}

function makeProfileChart(box) {
  const axis = { stroke: '#666', font: '11px system-ui, sans-serif', grid: { stroke: '#e4e4e4', width: 1 },
    ticks: { stroke: '#ccc', width: 1, size: 4 }, size: 30, gap: 2 };
  return new uPlot({
    width: Math.max(100, box.clientWidth), height: Math.max(60, box.clientHeight),
    legend: { show: false },
    cursor: { y: false, points: { size: 7 }, drag: { x: false, y: false } },
    scales: { x: { time: false }, v: { range: (u, min, max) => [0, Number.isFinite(max) ? Math.max(10, max * 1.05) : 10] },
      g: { range: (u, min, max) => {
        const m = Number.isFinite(min) && Number.isFinite(max) ? Math.max(2, Math.abs(min), Math.abs(max)) * 1.1 : 2;
        return [-m, m];
      } } },
    series: [
      {},
      { label: 'Tempo', scale: 'v', stroke: PROFILE_SPEED_COLOR, width: 1.5, spanGaps: false },
      { label: 'Neigung', scale: 'g', stroke: PROFILE_GRADIENT_COLOR, width: 1, dash: [4, 3], spanGaps: false },
    ],
    axes: [
      { ...axis, values: (u, vals) => vals.map(v => String(+v.toFixed(2))) },
      { ...axis, scale: 'v', size: 34 },
      { ...axis, scale: 'g', side: 1, grid: { show: false }, size: 30 },
    ],
    hooks: {
      draw: [drawTrainDot],
      setCursor: [u => showProfilePlace(u.cursor.idx)],
    },
  }, [[], [], []], box);
}

// The train's place: the last point of the current run, at the right end.
function drawTrainDot(u) {
  const x = u.data[0], n = x.length;
  if (!n || prof.chosen) return;
  const v = u.data[1][n - 1];
  const cx = u.valToPos(x[n - 1], 'x', true), cy = u.valToPos(v ?? 0, 'v', true);
  const ctx = u.ctx, r = 4.5 * devicePixelRatio;
  ctx.save();
  ctx.beginPath();
  ctx.arc(cx, cy, r, 0, 2 * Math.PI);
  ctx.fillStyle = '#c1121f';
  ctx.strokeStyle = '#fff';
  ctx.lineWidth = 1.5 * devicePixelRatio;
  ctx.fill();
  ctx.stroke();
  ctx.restore();
}

// The values at drawn sample j (or the train's, for none) in the head row,
// and its place on the map.
function showProfilePlace(j) {
  const pts = prof.run ? prof.run.points : [];
  const hover = j !== null && j !== undefined && j >= 0 && j < prof.idx.length;
  const k = hover ? prof.idx[j] : pts.length - 1;
  const p = pts[k];
  const info = $('profInfo');
  if (!p) {
    info.textContent = '–';
    hideProfileMark();
    return;
  }
  const g = gradientOf(p);
  info.textContent = lengthText(prof.dist[k]) + ' · ' + speedText(p[3]) +
    (g === null ? '' : ' · ' + (g > 0 ? '+' : '') + g.toFixed(1) + ' %');
  info.classList.toggle('muted', hover);
  if (!hover || !map) return hideProfileMark();
  if (!profileMark) {
    profileMark = L.circleMarker([0, 0], { pane: 'markerPane', radius: 7, color: PROFILE_SPEED_COLOR, weight: 3,
      fillColor: '#fff', fillOpacity: 1, interactive: false });
  }
  profileMark.setLatLng(disp(p));
  if (!map.hasLayer(profileMark)) profileMark.addTo(map);
}

function hideProfileMark() {
  if (profileMark) profileMark.remove();
}

// Redraws the chart, at once or within PROFILE_DRAW_MS; only while it is
// unfolded (unfolding draws). Before the page has settled, afterStart
// draws it (making the chart has the page laid out): a call at once after
// the page's script settles it now.
function updateProfile(now) {
  if (!pageSettled) {
    if (now && pageStarted) afterStart();
    return;
  }
  if (!now) {
    if (!prof.timer) prof.timer = setTimeout(() => updateProfile(true), PROFILE_DRAW_MS);
    return;
  }
  clearTimeout(prof.timer);
  prof.timer = null;
  if (!profileOpen()) return;
  const pts = profileDistances();
  showChosenRun();
  if (!window.uPlot) {
    $('profEmpty').hidden = false;
    $('profEmpty').textContent = 'Profil nicht verfügbar: Die Diagrammbibliothek uPlot konnte nicht vom Relay geladen werden.';
    return;
  }
  $('profEmpty').hidden = pts.length >= 2;
  const box = $('profChart');
  if (!prof.chart) prof.chart = makeProfileChart(box);
  const columns = Math.max(PROFILE_MIN_COLUMNS, Math.min(PROFILE_MAX_COLUMNS, Math.round(prof.chart.bbox.width / devicePixelRatio)));
  const { idx, data } = profileSamples(pts, columns);
  prof.idx = idx;
  $('profUnits').textContent = 'Tempo (' + speedUnit() + ') über Strecke (' + lengthUnit() + '), Neigung (%)';
  prof.chart.setData(data);
  const hovered = prof.chart.cursor.idx;
  showProfilePlace(hovered);
}

// Above the chart, which run of the list the profile shows instead of the current one.
function showChosenRun() {
  const run = prof.chosen;
  $('profRun').hidden = !run;
  if (!run) return;
  const k = track.filter(r => r.points.length).indexOf(run);
  $('profRunText').textContent = 'Fahrt ' + (k + 1) + ' vom ' + fmtDateTime(run.points[0][2]) + ': ' + shortLoco(run.loco);
  $('profRunText').title = textOf(run.loco);
}

// A tap or a drag with the finger: the place under it, which stays marked.
function profilePointer(e) {
  const u = prof.chart;
  if (!u || e.pointerType === 'mouse') return;
  const rect = u.over.getBoundingClientRect();
  const j = u.posToIdx(e.clientX - rect.left);
  showProfilePlace(j);
}

function initProfile() {
  const narrow = window.matchMedia('(max-width: 600px)').matches;
  const stored = store.get(PROFILE_KEY);
  setProfileCollapsed(stored === null ? narrow : stored === '1');
  $('profCollapse').addEventListener('click', () => setProfileCollapsed(profileOpen()));
  $('profBack').addEventListener('click', () => showRunProfile(null));
  const box = $('profChart');
  box.addEventListener('pointerdown', profilePointer);
  box.addEventListener('pointermove', e => { if (e.buttons) profilePointer(e); });
  box.addEventListener('mouseleave', () => showProfilePlace(null));
  if (window.ResizeObserver) {
    new ResizeObserver(() => {
      if (!prof.chart || !profileOpen()) return;
      const w = Math.max(100, box.clientWidth), h = Math.max(60, box.clientHeight);
      if (w !== prof.chart.width || h !== prof.chart.height) {
        prof.chart.setSize({ width: w, height: h });
        updateProfile(true);
      }
    }).observe(box);
  }
}
initProfile();
