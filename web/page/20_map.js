// ---- Map, layers, panes, renderers and markers ----
const START_CENTER = [51.2, 10.4], START_ZOOM = 6, FIX_ZOOM = 15;
const PAN = { animate: true, duration: 0.3, easeLinearity: 1, noMoveStart: true };
// Canvases reach a quarter of a view beyond each edge: the browser copies
// the whole of a canvas on every frame in which it changed, so its size
// costs on every point drawn. iOS refuses canvases over 16,777,216 px, so
// the margin shrinks on large screens (Leaflet doubles both sides on
// high-density screens).
const CANVAS_PADDING = 0.25, CANVAS_MAX_PX = 16000000;
// Failed map tiles, with none loaded, after which the rail network is the map.
const TILES_FAILED_MAX = 4;
let railAsMap = false;
// The tile layers shown from the start. They go onto the map after the
// page's script, once the train's first position is shown (afterStart).
let startTiles = [];
let map = null, trackRenderer = null, liveRenderer = null, netRenderer = null, netLayer = null, train = null, rawMarker = null;

function canvasPadding() {
  const m = L.Browser.retina ? 2 : 1;
  const viewPx = m * m * Math.max(1, window.innerWidth * window.innerHeight);
  const grow = Math.sqrt(CANVAS_MAX_PX / viewPx);   // allowed (1 + 2 × padding)
  return Math.max(0, Math.min(CANVAS_PADDING, Math.floor((grow - 1) / 2 * 100) / 100));
}

// Leaflet sizes a canvas anew (a new bitmap) and redraws it whole at the
// end of every move, and the browser then rasterises and hands on all of
// it again: with the map following the train, several times a second. This
// canvas stays where it is while the view lies inside it with at least
// KEEP_MARGIN of a view to spare on every side (a pan leaves its pixels
// valid: they are in the map's layer coordinates); only then, or after a
// zoom, a resize or a reset of the view, is it placed around the view again
// and redrawn, on the same bitmap while its size is the same. Lines added or
// changed meanwhile redraw their own part as before.
const KEEP_MARGIN = 0.05;

// Whether the renderer r can stay where it was placed last (r._placed).
function keepsPlace(r) {
  const map = r._map, at = r._placed;
  if (!at || !r._container || at.zoom !== map.getZoom() || !at.size.equals(map.getSize()) ||
      !at.origin.equals(map.getPixelOrigin()) || at.padding !== r.options.padding) return false;
  const size = map.getSize(), m = size.multiplyBy(Math.min(KEEP_MARGIN, r.options.padding));
  const min = map.containerPointToLayerPoint([0, 0]).subtract(m), max = min.add(size).add(m).add(m);
  return r._bounds.contains(min) && r._bounds.contains(max);
}
const placed = map => ({ zoom: map.getZoom(), size: map.getSize(), origin: map.getPixelOrigin() });

const StillCanvas = window.L && L.Canvas.extend({
  onAdd() {
    this._placed = null;
    L.Canvas.prototype.onAdd.call(this);
  },
  _update() {
    const map = this._map;
    if (map._animatingZoom && this._bounds) return;
    if (keepsPlace(this)) return;
    // as Leaflet's canvas does, but without setting an unchanged size
    L.Renderer.prototype._update.call(this);
    const b = this._bounds, c = this._container, size = b.getSize(), r = L.Browser.retina ? 2 : 1;
    L.DomUtil.setPosition(c, b.min);
    if (c.width !== r * size.x || c.height !== r * size.y) {
      c.width = r * size.x;
      c.height = r * size.y;
      c.style.width = size.x + 'px';
      c.style.height = size.y + 'px';
    }
    this._ctx.setTransform(r, 0, 0, r, -r * b.min.x, -r * b.min.y);
    this._placed = { ...placed(map), padding: this.options.padding };
    this.fire('update');
  },
});

// The same for the SVG of the waiting stretch: moved, its viewBox set and
// every path in it clipped and written anew only when the view leaves it
// (Leaflet's does so at the end of every pan).
const StillSvg = window.L && L.SVG.extend({
  onAdd() {
    this._placed = null;
    L.SVG.prototype.onAdd.call(this);
  },
  _update() {
    if (this._map._animatingZoom && this._bounds) return;
    if (keepsPlace(this)) return;
    L.SVG.prototype._update.call(this);
    this._placed = { ...placed(this._map), padding: this.options.padding };
  },
});

// A tile layer's new zoom level: Leaflet reads its layout (offsetWidth) so
// that a zoom animation can move it by a transition. Outside such an
// animation (the first view, the jump to the train's first position) the
// read only has the whole page laid out, once per tile layer, in the middle
// of the page's start and of its first state; there the level is made
// without it.
const LevelsWithoutReflow = window.L && {
  _updateLevels() {
    const zoom = this._tileZoom, map = this._map;
    if (zoom === undefined || map._animatingZoom || this._levels[zoom]) return L.GridLayer.prototype._updateLevels.call(this);
    const maxZoom = this.options.maxZoom;
    for (const key of Object.keys(this._levels)) {
      const z = Number(key);
      if (this._levels[z].el.children.length) {
        this._levels[z].el.style.zIndex = maxZoom - Math.abs(zoom - z);
        this._onUpdateLevel(z);
      } else {
        L.DomUtil.remove(this._levels[z].el);
        this._removeTilesAtZoom(z);
        this._onRemoveLevel(z);
        delete this._levels[z];
      }
    }
    const level = this._levels[zoom] = {};
    level.el = L.DomUtil.create('div', 'leaflet-tile-container leaflet-zoom-animated', this._container);
    level.el.style.zIndex = maxZoom;
    level.origin = map.project(map.unproject(map.getPixelOrigin()), zoom).round();
    level.zoom = zoom;
    this._setZoomTransform(level, map.getCenter(), map.getZoom());
    this._onCreateLevel(level);
    this._level = level;
    return level;
  },
};
const TilesNoReflow = window.L && L.TileLayer.extend(LevelsWithoutReflow);

function addFullscreenButton() {
  const doc = document, root = doc.documentElement;
  const request = root.requestFullscreen || root.webkitRequestFullscreen;
  const exit = doc.exitFullscreen || doc.webkitExitFullscreen;
  if (!(doc.fullscreenEnabled || doc.webkitFullscreenEnabled) || !request || !exit) return;
  const active = () => doc.fullscreenElement || doc.webkitFullscreenElement;
  const Fullscreen = L.Control.extend({
    options: { position: 'topleft' },
    onAdd() {
      const bar = L.DomUtil.create('div', 'leaflet-bar leaflet-control');
      const btn = L.DomUtil.create('a', 'fs-btn', bar);
      btn.href = '#';
      btn.setAttribute('role', 'button');
      const show = () => {
        const on = !!active();
        btn.textContent = on ? '✕' : '⛶';
        btn.title = on ? 'Vollbild beenden' : 'Vollbild (blendet die Adresszeile aus)';
        btn.setAttribute('aria-label', btn.title);
      };
      show();
      L.DomEvent.disableClickPropagation(bar);
      L.DomEvent.on(btn, 'click', e => {
        L.DomEvent.stop(e);
        try {
          const done = active() ? exit.call(doc) : request.call(root);
          if (done && done.catch) done.catch(() => { /* refused: stay as we are */ });
        } catch { /* refused */ }
      });
      const changed = () => { show(); setTimeout(() => map.invalidateSize(), 200); };
      doc.addEventListener('fullscreenchange', changed);
      doc.addEventListener('webkitfullscreenchange', changed);
      return bar;
    },
  });
  new Fullscreen().addTo(map);
}

if (window.L) {
  map = L.map('map', { center: START_CENTER, zoom: START_ZOOM });
  const basemap = new TilesNoReflow('https://tile.openstreetmap.org/{z}/{x}/{y}.png', {
    maxZoom: 19, className: 'basemap',
    attribution: 'Daten © <a href="https://www.openstreetmap.org/copyright">OpenStreetMap</a>-Mitwirkende',
  });
  // No tile has come and several failed: no internet. The relay's rail
  // network then serves as the map.
  let tilesLoaded = 0, tilesFailed = 0;
  basemap.on('tileload', () => { tilesLoaded++; });
  basemap.on('tileerror', () => {
    if (++tilesFailed >= TILES_FAILED_MAX && !tilesLoaded && !railAsMap) useRailAsMap();
  });
  const railStyle = style => new TilesNoReflow(`https://{s}.tiles.openrailwaymap.org/${style}/{z}/{x}/{y}.png`, {
    maxZoom: 19, subdomains: 'abc',
    attribution: 'Stil: CC-BY-SA 2.0 <a href="https://www.openrailwaymap.org/">OpenRailwayMap</a> und OpenStreetMap',
  });
  const infrastructure = railStyle('standard');
  startTiles = [basemap, infrastructure];
  L.control.layers(null, {
    'Infrastruktur': infrastructure,
    'Höchstgeschwindigkeit': railStyle('maxspeed'),
    'Signale': railStyle('signals'),
    'Elektrifizierung': railStyle('electrification'),
  }, { collapsed: true }).addTo(map);
  addFullscreenButton();

  map.createPane('trackPane').style.zIndex = 450;
  map.createPane('livePane').style.zIndex = 451;
  map.createPane('netPane').style.zIndex = 440;
  trackRenderer = new StillCanvas({ pane: 'trackPane', padding: canvasPadding() });
  // The part of the route the matcher may still move is redrawn after every
  // pass: on a layer of its own, so that the whole route is not drawn again.
  liveRenderer = new StillSvg({ pane: 'livePane', padding: CANVAS_PADDING });
  netRenderer = new StillCanvas({ pane: 'netPane', padding: canvasPadding() });
  netLayer = L.layerGroup();
  // before Leaflet re-measures the map on the next frame
  window.addEventListener('resize', () => {
    trackRenderer.options.padding = netRenderer.options.padding = canvasPadding();
  });

  train = L.circleMarker([0, 0], {
    pane: 'markerPane', radius: 9, color: '#fff', weight: 3, opacity: 1, fillColor: '#c1121f', fillOpacity: 1,
  });
  rawMarker = L.circleMarker([0, 0], {
    pane: 'markerPane', radius: 5, color: '#fff', weight: 2, opacity: 1, fillColor: '#666', fillOpacity: 0.9,
    interactive: false,
  });
} else {
  const note = document.createElement('div');
  note.className = 'nomap';
  note.textContent = 'Karte nicht verfügbar: Die Kartenbibliothek Leaflet konnte weder aus dem Internet noch vom Relay geladen werden. ' +
    'Anzeige und Pfadaufzeichnung laufen trotzdem weiter.';
  $('map').appendChild(note);
}

function addStartTiles() {
  for (const layer of startTiles) layer.addTo(map);
  startTiles = [];
  if (appVersion) map.attributionControl.addAttribution(versionAttribution(appVersion));
}

// The program's version, as "/rail/info" tells it, in the attribution line;
// nothing there while the relay tells none.
let appVersion = '';
const appName = () => 'Orvek TSC Trassenblick' + (appVersion ? ' ' + appVersion : '');
const versionAttribution = v => 'Trassenblick ' + v;
function showVersion(v) {
  v = typeof v === 'string' ? v.replace(/[\u0000-\u001f\u007f<>&"']/g, '').trim().slice(0, 40) : '';
  if (v === appVersion) return;
  if (map && appVersion) map.attributionControl.removeAttribution(versionAttribution(appVersion));
  appVersion = v;
  // after the tile layers' attributions: addStartTiles adds it when they come later
  if (map && v && !startTiles.length) map.attributionControl.addAttribution(versionAttribution(v));
}
