// ---- Units: speeds in km/h or mph, lengths in km or miles, the scale bar ----
// The choice is kept in local storage. The KML file keeps km/h whatever is
// chosen here; the info line of the route keeps km.
const UNIT_KEY = 'orvekTrackLoom.unit';
const M_PER_MILE = 1609.344;
let unit = store.get(UNIT_KEY) === 'mph' ? 'mph' : 'kmh';
let scaleBar = null;

const imperial = () => unit === 'mph';
const speedUnit = () => (imperial() ? 'mph' : 'km/h');
const speedIn = kmh => (imperial() ? kmh * 1000 / M_PER_MILE : kmh);
const speedText = kmh => (Number.isFinite(kmh) ? Math.round(speedIn(kmh)) + ' ' + speedUnit() : '–');
const lengthUnit = () => (imperial() ? 'mi' : 'km');
const lengthIn = m => (imperial() ? m / M_PER_MILE : m / 1000);
const lengthText = m => lengthIn(m).toFixed(2) + ' ' + lengthUnit();

function applyScaleBar() {
  if (!map) return;
  if (scaleBar) scaleBar.remove();
  scaleBar = L.control.scale({ position: 'topright', metric: !imperial(), imperial: imperial(), maxWidth: 120 }).addTo(map);
}

// Everything that shows a speed follows the choice at once.
function setUnit(u) {
  unit = u === 'mph' ? 'mph' : 'kmh';
  $('unit').value = unit;
  store.set(UNIT_KEY, unit);
  applyScaleBar();
  showSpeed();
  updateStatus();
  updateLegend();
  updateProfile(true);
  updateRunList();
}

$('unit').value = unit;
$('unit').addEventListener('change', () => setUnit($('unit').value));
applyScaleBar();
