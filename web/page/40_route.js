// ---- Route: recording, colouring by speed, storage ----
const TRACK_MIN_STEP_M = 5, TRACK_JUMP_M = 2000, EARTH_R_M = 6371000;
const STORAGE_KEY = 'orvekTrackLoom.track.v1';
const COLOR_MODE_KEY = 'orvekTrackLoom.colorMode', SHOW_TRACK_KEY = 'orvekTrackLoom.showTrack';
const ALIGN_KEY = 'orvekTrackLoom.align';
const HUE_SLOW = 270, COLOR_STEPS = 40, MONO_COLOR = '#1d4ed8', NO_SPEED_COLOR = '#888';
const SAVE_DELAY_MS = 5000;
const LINE = { weight: 5, opacity: 0.9, lineCap: 'round', lineJoin: 'round', interactive: false };

// A point: [lat, lon, tMs, kmh, latGleis, lonGleis, kursGrad, tunnel, versatzO, versatzN, status, gleisNr,
// gradient]; the gradient (% as the relay sends it) only where the state had one.
// A run: { loco, points, gl? }; `closed` (not stored) when it takes no more points.
let track = [];
let trackLayer = map && L.layerGroup(), liveLayer = map && L.layerGroup();
let lastRun = null;          // { line, step, run, n points }: the polyline drawn last on trackLayer
let drawn = 0;               // points of the current run on trackLayer
let fedTo = 0;               // points of the current run the matching has dealt with (fed, or recorded with alignment off)
const provisional = new WeakMap();   // route point → [lat, lon] it is drawn at until the matcher has placed it
let colorMode = 'auto', maxRecordedKmh = 0;
let trackLenM = 0, trackPoints = 0;
let saveTimer = null, saveFailed = false;
let loadRepaired = false;    // loading changed the stored form

const toRad = d => d * Math.PI / 180;
function distM(a, b) {
  const dLat = toRad(b[0] - a[0]), dLon = toRad(b[1] - a[1]);
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(toRad(a[0])) * Math.cos(toRad(b[0])) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_R_M * Math.asin(Math.min(1, Math.sqrt(h)));
}

const round1 = x => Math.round(x * 10) / 10;
const numOrNull = x => (Number.isFinite(x) ? x : null);

function addTrackPoint(s, loco) {
  const point = [
    s.lat, s.lon, Date.now(),
    Number.isFinite(s.speed) ? round1(s.speed) : null,
    null, null,
    Number.isFinite(s.heading) ? wrapDeg(round1(headingDeg(s.heading))) : null,
    s.tunnel === true ? 1 : s.tunnel === false ? 0 : null,
  ];
  // the gradient as the relay sends it, behind the positions the matching fills
  if (Number.isFinite(s.gradient)) point.push(null, null, null, null, Math.round(s.gradient * 100) / 100);
  if (!routeReady) earlyPoints.push([point, loco]);
  else appendPoint(point, loco, s);
}

// A recorded point onto the route: a new run for another locomotive or
// after a jump; s is the state it was recorded from when it is the one just
// rendered. `one`: the point comes alone; a caller adding many at once
// (false) brings the info line up to date and draws them after them
// (drawBatch): appending to a line projects all of it again.
function appendPoint(point, loco, s, one = true) {
  let run = track[track.length - 1];
  const d = run ? distM(run.points[run.points.length - 1], point) : 0;
  if (!run || run.loco !== loco || d > TRACK_JUMP_M || run.closed) {
    if (!one) drawBatch();   // the run ending: what it holds undrawn
    // the offset belongs to the route in the game, not to the run: a new
    // locomotive at the same spot keeps it
    refreshRunOffset();
    finishMatching();
    run = { loco, points: [], savedTo: 0, durableTo: 0 };
    track.push(run);
    drawn = 0;
    fedTo = 0;
    if (matchingActive()) startMatching(point);
  } else if (d < TRACK_MIN_STEP_M) {
    return;
  } else {
    trackLenM += d;
  }
  run.points.push(point);
  markDirty(run, run.points.length - 1);
  trackPoints++;

  const scaleBefore = scaleMax();
  if (point[3] !== null && point[3] > maxRecordedKmh) maxRecordedKmh = point[3];
  const rescale = scaleMax() !== scaleBefore;
  if (matchingActive()) {
    feedUnfed(run, s);
  } else {
    if (!$('align').checked) fedTo = run.points.length;
    if (one) drawCommitted(run.points.length);
  }
  if (rescale) rebuildTrackLayer();
  if (one) updateTrackInfo();
}

// The points of the current run a batch of appendPoint left undrawn.
function drawBatch() {
  const run = track[track.length - 1];
  if (run && !matchingActive()) drawCommitted(run.points.length);
}

const MODE_SCALES = new Set(['80', '100', '120', '160', '200', '230', '300']);
function scaleMax() {
  if (colorMode === 'auto') return Math.max(60, Math.ceil(maxRecordedKmh / 20) * 20);
  return MODE_SCALES.has(colorMode) ? Number(colorMode) : 160;
}

function speedStep(kmh) {
  if (colorMode === 'mono') return 0;
  if (kmh === null || !Number.isFinite(kmh)) return -1;
  return Math.floor(Math.min(1, Math.max(0, kmh / scaleMax())) * COLOR_STEPS + 0.5);
}

// HSL to RGB as CSS Color defines it.
function hslHex(hue, sat, light) {
  const a = sat * Math.min(light, 1 - light);
  const channel = n => {
    const k = (n + hue / 30) % 12;
    const v = light - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(v * 255).toString(16).padStart(2, '0');
  };
  return '#' + channel(0) + channel(8) + channel(4);
}
const STEP_COLORS = Array.from({ length: COLOR_STEPS + 1 }, (_, step) =>
  hslHex(HUE_SLOW * (1 - step / COLOR_STEPS), 0.92, 0.47));

function stepColor(step) {
  if (colorMode === 'mono') return MONO_COLOR;
  return step < 0 ? NO_SPEED_COLOR : STEP_COLORS[step];
}

function pairKmh(a, b) {
  const x = numOrNull(a[3]), y = numOrNull(b[3]);
  if (x === null) return y;
  return y === null ? x : (x + y) / 2;
}

// Where a point is drawn: its matched position while alignment is on
// (`matched`) and it has one, or the provisional one while the matcher has
// not placed it yet, else the raw one.
function dispAt(p, matched) {
  if (!matched) return new L.LatLng(p[0], p[1]);
  if (p[4] !== null && p[4] !== undefined) return new L.LatLng(p[4], p[5]);
  const q = provisional.get(p);
  return q ? new L.LatLng(q[0], q[1]) : new L.LatLng(p[0], p[1]);
}
const disp = p => dispAt(p, $('align').checked);

// A polyline that keeps its points' pixels for the map's zoom and pixel
// origin: drawn again after points were appended (add), taken off its
// front (dropTo) or moved (setAt), Leaflet projects only those points anew,
// not the whole line. `from` is the index in its run of its first point.
const CachedLine = window.L && L.Polyline.extend({
  initialize(latlngs, from, options) {
    L.Polyline.prototype.initialize.call(this, latlngs, options);
    this.from = from;
    this._pts = [];       // layer point of each position, where still valid
    this._ptsFor = null;  // { zoom, origin } they are valid for
  },
  last() { return this.from + this._latlngs.length - 1; },
  add(ll) {
    this._latlngs.push(ll);
    this._bounds.extend(ll);
  },
  // The line begins at point i of its run (i above from).
  dropTo(i) {
    this._latlngs.splice(0, i - this.from);
    this._pts.splice(0, i - this.from);
    this.from = i;
  },
  // Point i of its run to (lat, lng); whether it moved.
  setAt(i, lat, lng) {
    const ll = this._latlngs[i - this.from];
    if (ll.lat === lat && ll.lng === lng) return false;
    ll.lat = lat;
    ll.lng = lng;
    this._pts[i - this.from] = undefined;
    this._bounds.extend(ll);
    return true;
  },
  _projectLatlngs(latlngs, result, pxBounds) {
    const map = this._map, zoom = map.getZoom(), origin = map.getPixelOrigin(), at = this._ptsFor;
    if (!at || at.zoom !== zoom || !at.origin.equals(origin)) {
      this._pts = [];
      this._ptsFor = { zoom, origin };
    }
    const pts = this._pts, ring = new Array(latlngs.length);
    for (let j = 0; j < latlngs.length; j++) {
      ring[j] = pts[j] || (pts[j] = map.latLngToLayerPoint(latlngs[j]));
      pxBounds.extend(ring[j]);
    }
    result.push(ring);
  },
});

// A line that drawCommitted continues takes at most LINE_PART_MAX points
// (then the next one starts at its end), and the points committed in one go
// are appended at once.
const LINE_PART_MAX = 500;

function drawCommitted(upto) {
  const run = track.length - 1;
  if (run < 0) return;
  const points = track[run].points;
  upto = Math.min(upto, points.length);
  if (!trackLayer) {   // no map: only the count goes on
    drawn = Math.max(drawn, upto);
    return;
  }
  const matched = $('align').checked;
  let grown = null;   // lastRun's line, when points were appended to it
  for (; drawn < upto; drawn++) {
    if (drawn === 0) continue;
    const a = points[drawn - 1], b = points[drawn], step = speedStep(pairKmh(a, b));
    if (lastRun && lastRun.run === run && lastRun.step === step && lastRun.n < LINE_PART_MAX) {
      lastRun.line.add(dispAt(b, matched));
      lastRun.n++;
      grown = lastRun.line;
      continue;
    }
    if (grown) grown.redraw();
    grown = null;
    const line = new CachedLine([dispAt(a, matched), dispAt(b, matched)], drawn - 1,
      { ...LINE, renderer: trackRenderer, color: stepColor(step) });
    trackLayer.addLayer(line);
    lastRun = { line, step, run, n: 2 };
  }
  if (grown) grown.redraw();
}

// Neighbouring colour runs share their border point.
function colorRuns(points) {
  const runs = [];
  for (let i = 1; i < points.length; i++) {
    const step = speedStep(pairKmh(points[i - 1], points[i]));
    const cur = runs[runs.length - 1];
    if (cur && cur.step === step) cur.points.push(points[i]);
    else runs.push({ step, points: [points[i - 1], points[i]] });
  }
  return runs;
}

// The waiting stretch: the points of the current run from drawn - 1 on (the
// last drawn point shared), which the matcher may still move. It is drawn on
// liveLayer, a CachedLine per colour run (neighbours share their border
// point), and kept from pass to pass: a pass appends the new points, takes
// the committed ones off the front and sets anew those it moved
// (liveMoved), and the lines it changed are drawn at the next animation
// frame, once however many passes came before it.
let liveLines = [];          // in the order of the run
let liveRun = null;          // the run they show
let liveMovedAt = [];        // indices in liveRun of points moved since the lines were brought up to date
const liveChanged = new Set();
let liveFrame = 0;
const liveAt = new Float64Array(2);

// Point i of run is drawn elsewhere now.
function liveMoved(run, i) {
  if (run === liveRun) liveMovedAt.push(i);
}

// The stretch drawn anew from the points.
function redrawLive() {
  if (!liveLayer) return;
  for (const line of liveLines) liveLayer.removeLayer(line);
  liveLines = [];
  liveMovedAt = [];
  liveChanged.clear();
  liveRun = track[track.length - 1] || null;
  if (!liveRun) return;
  const pts = liveRun.points, matched = $('align').checked;
  for (let i = Math.max(1, drawn); i < pts.length; i++) liveSegment(pts, i, matched, false);
  for (const line of liveLines) liveLayer.addLayer(line);
  liveChanged.clear();
}

// The stretch brought up to date after a pass: what it changed.
function updateLive() {
  if (!liveLayer) return;
  const run = track[track.length - 1] || null, first = Math.max(0, drawn - 1);
  if (run !== liveRun || (liveLines.length && liveLines[0].from > first)) return redrawLive();
  const pts = run.points, matched = $('align').checked;
  // a line keeps at least one segment
  while (liveLines.length && liveLines[0].last() <= first) liveLayer.removeLayer(liveLines.shift());
  if (liveLines.length && liveLines[0].from < first) {
    liveLines[0].dropTo(first);
    liveChanged.add(liveLines[0]);
  }
  const end = liveLines.length ? liveLines[liveLines.length - 1].last() + 1 : Math.max(1, drawn);
  for (let i = end; i < pts.length; i++) liveSegment(pts, i, matched, true);
  for (const i of liveMovedAt) if (i >= first) liveMove(pts, i, matched);
  liveMovedAt = [];
  if (liveChanged.size && !liveFrame) liveFrame = requestAnimationFrame(drawLive);
}

// The segment from point i - 1 to point i onto the end of the stretch; a
// new line is put on the map at once when `show`.
function liveSegment(pts, i, matched, show) {
  const step = speedStep(pairKmh(pts[i - 1], pts[i])), tail = liveLines[liveLines.length - 1];
  if (tail && tail.step === step) {
    tail.add(dispAt(pts[i], matched));
    liveChanged.add(tail);
    return;
  }
  const line = new CachedLine([dispAt(pts[i - 1], matched), dispAt(pts[i], matched)], i - 1,
    { ...LINE, renderer: liveRenderer, color: stepColor(step) });
  line.step = step;
  liveLines.push(line);
  if (show) liveLayer.addLayer(line);
}

// Point i where it is drawn now, in the line or the two lines holding it.
function liveMove(pts, i, matched) {
  let lo = 0, hi = liveLines.length - 1;
  if (hi < 0 || i > liveLines[hi].last()) return;
  while (lo < hi) {   // the last line that begins at or before i
    const mid = (lo + hi + 1) >> 1;
    if (liveLines[mid].from <= i) lo = mid;
    else hi = mid - 1;
  }
  dispInto(pts[i], matched, liveAt, 0);
  for (let k = lo; k >= 0 && k >= lo - 1 && liveLines[k].last() >= i; k--) {
    if (liveLines[k].setAt(i, liveAt[0], liveAt[1])) liveChanged.add(liveLines[k]);
  }
}

function drawLive() {
  liveFrame = 0;
  for (const line of liveChanged) line.redraw();   // one taken off meanwhile is on no map: nothing
  liveChanged.clear();
}

// The whole route anew, in slices of at most DRAW_SLICE points, each as
// one line of many parts per colour (RouteLine): the same picture as section by
// section, with a few map objects per slice instead of one per colour
// change. The slice at the train is drawn at once (its last colour run is
// a polyline of its own, which drawCommitted continues), the others from
// the newest back, in tasks of at most DRAW_TASK_MS, so that a long stored
// route neither delays the train nor blocks the page. A short route is
// drawn at once, in order.
const DRAW_SLICE = 1500, DRAW_TASK_MS = 12, DRAW_AT_ONCE = 6000;
let drawEpoch = 0;
function rebuildTrackLayer() {
  if (trackLayer) {
    const epoch = ++drawEpoch;
    trackLayer.clearLayers();
    lastRun = null;
    const matched = $('align').checked;
    const slices = [];   // [run index, first point, end]; neighbouring slices share their border point
    track.forEach((run, ri) => {
      const n = ri === track.length - 1 ? Math.min(drawn, run.points.length) : run.points.length;
      for (let a = 0; a < n - 1; a += DRAW_SLICE) slices.push([ri, a, Math.min(n, a + DRAW_SLICE + 1)]);
    });
    const last = slices[slices.length - 1], atTrain = last && last[0] === track.length - 1;
    if (slices.length * DRAW_SLICE <= DRAW_AT_ONCE) {
      slices.forEach((slice, k) => drawSlice(slice, matched, atTrain && k === slices.length - 1));
      slices.length = 0;
    } else if (atTrain) {
      drawSlice(slices.pop(), matched, true);
    }
    // in tasks of their own: the task that asked for the route (loading
    // it, a point that changed the colour scale) has done enough already
    const more = () => {
      if (epoch !== drawEpoch) return;
      const t0 = performance.now();
      while (slices.length && performance.now() - t0 < DRAW_TASK_MS) drawSlice(slices.pop(), matched, false);
      if (slices.length) setTimeout(more, 0);
    };
    if (slices.length) setTimeout(more, 0);
  }
  redrawLive();
  updateLegend();
}

// Where a point is drawn, into out[at], out[at + 1] (lat, lon), as dispAt
// tells it, without a LatLng of its own.
function dispInto(p, matched, out, at) {
  if (matched && p[4] !== null && p[4] !== undefined) {
    out[at] = p[4];
    out[at + 1] = p[5];
    return;
  }
  const q = (matched && provisional.get(p)) || p;
  out[at] = q[0];
  out[at + 1] = q[1];
}

// Colour step of each segment of a slice, and per step its points and
// parts: counted first, so that each colour's positions go straight into a
// typed array of their size (no growing arrays to collect).
const sliceSteps = new Int8Array(DRAW_SLICE + 1);
function drawSlice([ri, from, end], matched, atTrain) {
  const pts = track[ri].points;
  const byStep = new Map();   // colour step → { ll: lat, lon, …, starts: first point of each part, n, k }
  let step = NaN, cur = null;
  for (let i = from + 1; i < end; i++) {
    const s = speedStep(pairKmh(pts[i - 1], pts[i]));
    sliceSteps[i - from] = s;
    if (s !== step) {
      step = s;
      cur = byStep.get(s);
      if (!cur) byStep.set(s, cur = { ll: null, starts: null, n: 0, k: 0 });
      cur.n++;
      cur.k++;
    }
    cur.n++;
  }
  if (!cur) return;
  for (const c of byStep.values()) {
    c.ll = new Float64Array(2 * c.n);
    c.starts = new Int32Array(c.k + 1);
    c.starts[c.k] = c.n;
    c.n = c.k = 0;
  }
  step = NaN;
  for (let i = from + 1; i < end; i++) {
    const s = sliceSteps[i - from];
    if (s !== step) {
      step = s;
      cur = byStep.get(s);
      cur.starts[cur.k++] = cur.n;
      dispInto(pts[i - 1], matched, cur.ll, 2 * cur.n++);
    }
    dispInto(pts[i], matched, cur.ll, 2 * cur.n++);
  }
  let tail = null;
  if (atTrain) {
    // the last part goes on as a polyline of its own, which drawCommitted continues
    const k = cur.starts[cur.k - 1], part = [];
    for (let j = k; j < cur.n; j++) part.push(new L.LatLng(cur.ll[2 * j], cur.ll[2 * j + 1]));
    if (cur.k === 1) {
      byStep.delete(step);
    } else {
      cur.ll = cur.ll.subarray(0, 2 * k);
      cur.starts = cur.starts.subarray(0, cur.k);
      cur.starts[cur.k - 1] = k;
    }
    tail = { step, part };
  }
  for (const [s, c] of byStep) {
    trackLayer.addLayer(new RouteLine(c.ll, c.starts, { ...LINE, renderer: trackRenderer, color: stepColor(s) }));
  }
  if (tail) {
    const line = new CachedLine(tail.part, end - tail.part.length, { ...LINE, renderer: trackRenderer, color: stepColor(tail.step) });
    trackLayer.addLayer(line);
    lastRun = { line, step: tail.step, run: ri, n: tail.part.length };
  }
}

// A drawn piece of the stored route: parts of one colour as plain numbers
// (positions, and pixels for the map's zoom), no objects per point, so that a
// long route neither fills the memory the browser's collector walks nor
// costs an object per point to draw. Drawn on a canvas renderer only; points
// within a pixel of the last drawn one are left out.
const RouteLine = window.L && L.Path.extend({
  // ll: lat, lon of every point; starts: index of each part's first point,
  // and last the number of points (both typed arrays, kept as they are)
  initialize(ll, starts, options) {
    L.setOptions(this, options);
    this._ll = ll;
    this._starts = starts;
    this._px = new Float64Array(ll.length);
    let s = 90, w = 180, n = -90, e = -180;
    for (let i = 0; i < this._ll.length; i += 2) {
      const lat = this._ll[i], lon = this._ll[i + 1];
      if (lat < s) s = lat;
      if (lat > n) n = lat;
      if (lon < w) w = lon;
      if (lon > e) e = lon;
    }
    this._llBounds = L.latLngBounds([s, w], [n, e]);
  },
  // A line added out of the canvas's view asks for no redraw: while a long
  // route is drawn slice by slice, the canvas changes (and goes to the
  // screen anew) only for the slices that show.
  onAdd() {
    this._renderer = this._map.getRenderer(this);
    this._renderer._initPath(this);
    this._reset();
    if (this._inView) this._renderer._addPath(this);
  },
  getBounds() { return this._llBounds; },
  // the parts as Leaflet's multi-part polyline gives them
  getLatLngs() {
    const parts = [];
    for (let k = 0; k + 1 < this._starts.length; k++) {
      const part = [];
      for (let i = this._starts[k]; i < this._starts[k + 1]; i++) part.push(new L.LatLng(this._ll[2 * i], this._ll[2 * i + 1]));
      parts.push(part);
    }
    return parts;
  },
  // pixels as Leaflet's latLngToLayerPoint rounds them
  _project() {
    const map = this._map, crs = map.options.crs, zoom = map.getZoom(), scale = crs.scale(zoom);
    const origin = map.getPixelOrigin(), ll = this._ll, px = this._px, at = { lat: 0, lng: 0 };
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (let i = 0; i < ll.length; i += 2) {
      at.lat = ll[i];
      at.lng = ll[i + 1];
      const p = crs.transformation._transform(crs.projection.project(at), scale);
      const x = Math.round(p.x) - origin.x, y = Math.round(p.y) - origin.y;
      px[i] = x;
      px[i + 1] = y;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
    const w = this._clickTolerance();
    this._pxBounds = new L.Bounds([x0 - w, y0 - w], [x1 + w, y1 + w]);
  },
  _update() {
    if (!this._map) return;
    this._inView = this._pxBounds.intersects(this._renderer._bounds);
    this._updatePath();
  },
  // Only the segments that reach into the part of the canvas being drawn
  // (with the line's width around it) go into the path: a slice runs for
  // tens of kilometres, and the canvas strokes whatever it is given. A
  // subpath broken off there ends outside that margin, so its cap does not
  // show.
  _updatePath() {
    const r = this._renderer;
    if (!r._drawing || !this._inView) return;
    const ctx = r._ctx, px = this._px, starts = this._starts;
    const box = r._redrawBounds || r._bounds, m = this.options.weight + 1;
    const x0 = box.min.x - m, y0 = box.min.y - m, x1 = box.max.x + m, y1 = box.max.y + m;
    const side = (x, y) => (x < x0 ? 1 : x > x1 ? 2 : 0) | (y < y0 ? 4 : y > y1 ? 8 : 0);
    ctx.beginPath();
    for (let k = 0; k + 1 < starts.length; k++) {
      const a = starts[k], b = starts[k + 1];
      let x = px[2 * a], y = px[2 * a + 1], at = side(x, y), pen = false;
      for (let i = a + 1; i < b; i++) {
        const nx = px[2 * i], ny = px[2 * i + 1];
        if (i < b - 1 && Math.abs(nx - x) < 1 && Math.abs(ny - y) < 1) continue;
        const next = side(nx, ny);
        if (at & next) {
          pen = false;   // both ends beyond the same edge
        } else {
          if (!pen) ctx.moveTo(x, y);
          pen = true;
          ctx.lineTo(nx, ny);
        }
        x = nx;
        y = ny;
        at = next;
      }
    }
    r._fillStroke(ctx, this);
  },
  _containsPoint() { return false; },
});

function updateLegend() {
  $('legend').hidden = colorMode === 'mono';
  if (colorMode === 'mono') return;
  const stops = [];
  for (let i = 0; i <= 6; i++) stops.push(stepColor(Math.round(i / 6 * COLOR_STEPS)));
  $('legendBar').style.background = 'linear-gradient(to right, ' + stops.join(', ') + ')';
  $('tickMid').textContent = String(Math.round(speedIn(scaleMax() / 2)));
  $('tickMax').textContent = speedText(scaleMax());
}

const SAVE_NOTES = {
  voll: 'nicht gespeichert: Der Speicher des Browsers ist voll. Jetzt als KML sichern – gelöscht wird nichts, ' +
    'bis du „Pfad löschen“ wählst. Jedes weitere Speichern versucht es erneut.',
  fehler: 'nicht gespeichert: Der Browser hat das Speichern abgelehnt – nach dem Neuladen fehlt, was seitdem ' +
    'aufgezeichnet wurde. Jedes weitere Speichern versucht es erneut.',
  keine: 'nicht gespeichert: Dieser Browser speichert für diese Seite nichts (privates Fenster oder gesperrt) – ' +
    'nach dem Neuladen ist der Pfad weg.',
};
// the last size told (formatting a number for a locale is slow, and the
// info line is brought up to date with every point)
let toldBytes = null, toldText = '';
function mbText(bytes) {
  if (bytes !== toldBytes) {
    toldBytes = bytes;
    toldText = (bytes / 1e6).toLocaleString('de-DE', { maximumFractionDigits: 1 }) + ' MB';
  }
  return toldText;
}

function updateTrackInfo() {
  const info = $('trackInfo');
  const text = trackPoints === 0 ? '–' : (trackLenM / 1000).toFixed(2) + ' km · ' + trackPoints + ' Pkt.';
  setText(info, text);
  setProp(info, 'title', storedBytes === null ? text : text + '\nIm Browser gespeichert: ' + mbText(storedBytes));
  const note = $('saveNote');
  setProp(note, 'hidden', !saveFailed);
  if (saveFailed) setText(note.querySelector('span'), SAVE_NOTES[saveFailed]);
  setProp($('saveKml'), 'hidden', saveFailed !== 'voll');
  for (const id of ['exportKml', 'saveKml', 'exportGpx']) setProp($(id), 'disabled', trackPoints < 2);
  setProp($('clearTrack'), 'disabled', trackPoints === 0);
  runListChanged();
  updateProfile(false);
}

// Length and top speed of each run are kept with it ({ n, m, kmh } over its
// first n points) and counted on from there: a long stored route is counted
// once, while it is read.
function recountTrack() {
  trackLenM = 0; trackPoints = 0; maxRecordedKmh = 0;
  for (const run of track) {
    const st = countRun(run);
    trackPoints += st.n;
    trackLenM += st.m;
    maxRecordedKmh = Math.max(maxRecordedKmh, st.kmh);
  }
}

function countRun(run) {
  const pts = run.points;
  let st = runStats.get(run);
  if (!st || st.n > pts.length) st = { n: 0, m: 0, kmh: 0 };
  for (let i = st.n; i < pts.length; i++) {
    const kmh = pts[i][3];
    if (Number.isFinite(kmh) && kmh > st.kmh) st.kmh = kmh;
    if (i > 0) st.m += distM(pts[i - 1], pts[i]);
  }
  st.n = pts.length;
  runStats.set(run, st);
  return st;
}
const runStats = new WeakMap();

// A point that Leaflet could not draw (no finite raw position, a matched
// position with one half missing) would stop the page at start-up.
function repairPoint(p) {
  if (!Array.isArray(p) || !Number.isFinite(p[0]) || !Number.isFinite(p[1])) return null;
  if (p.length > 4 && !(Number.isFinite(p[4]) && Number.isFinite(p[5])) && !(p[4] === null && p[5] === null)) {
    p[4] = p[5] = null;
    loadRepaired = true;
  }
  return p;
}

// A point read from storage comes as an array of boxed numbers, an object
// per number for the browser's collector to copy and walk; one whose fields
// are all numbers is kept as a copy that holds them unboxed (nulls need the
// boxed form).
function compactPoint(p) {
  const q = new Array(p.length);   // room for exactly its fields
  for (let i = 0; i < p.length; i++) {
    if (typeof p[i] !== 'number') return p;
    q[i] = p[i];
  }
  return q;
}

// Runs as the earlier page stored them in one local-storage entry (and as
// the migration reads them): points Leaflet could not draw are dropped, and
// runs that an older page split because locomotive names came with
// protocol remains attached are joined again.
function runsFromStored(stored) {
  if (!Array.isArray(stored)) return [];
  const runs = [];
  for (const r of stored) {
    const points = [];
    if (r && typeof r === 'object' && Array.isArray(r.points)) {
      for (const p of r.points) if (repairPoint(p)) points.push(p);
    }
    if (!points.length || points.length !== r.points.length) loadRepaired = true;
    if (!points.length) continue;
    const loco = cleanLoco(r.loco);
    const gl = Array.isArray(r.gl) ? r.gl : [];
    if (loco !== r.loco || gl !== r.gl) loadRepaired = true;
    const prev = runs[runs.length - 1];
    if (prev && prev.loco === loco && distM(prev.points[prev.points.length - 1], points[0]) <= TRACK_JUMP_M) {
      loadRepaired = true;
      for (const p of points) {
        if (p[11] !== null && p[11] !== undefined) {
          if (Number.isInteger(p[11]) && p[11] >= 0 && p[11] < gl.length) {
            let k = prev.gl.indexOf(gl[p[11]]);
            if (k < 0) k = prev.gl.push(gl[p[11]]) - 1;
            p[11] = k;
          } else {
            p[11] = null;   // names nothing in its run: would name a wrong track after the join
          }
        }
        prev.points.push(p);
      }
    } else {
      runs.push({ loco, points, gl: gl.slice() });
    }
  }
  return runs;
}
