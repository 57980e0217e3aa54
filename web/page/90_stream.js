// ---- Event stream ----
let events = null, streamBroken = false;
function openEvents() {
  const es = new EventSource('events');
  events = es;
  // back after a break: the relay may have restarted with other rail data
  es.onopen = () => {
    if (streamBroken) pollRailInfo();
    streamBroken = false;
  };
  es.onmessage = msg => {
    let s;
    try { s = JSON.parse(msg.data); } catch { return; }
    if (s && typeof s === 'object') render(s);
  };
  es.onerror = () => {
    streamBroken = true;
    last = null;
    updateStatus();
    // closed for good after an answer other than a stream: open a new one
    if (es.readyState === EventSource.CLOSED) setTimeout(() => { if (events === es) openEvents(); }, 2000);
  };
}
window.addEventListener('pageshow', e => {
  if (e.persisted && events.readyState === EventSource.CLOSED) openEvents();
});
updateStatus();

// What the page does once the map shows the train's first position, or
// AFTER_START_MS after its script when none came by then: the tile layers
// onto the map (which then loads tiles only around the train, not first
// those of the whole country), the layout variables measured and the
// profile's chart made. Each would have held the first state back.
const AFTER_START_MS = 300;
function afterStart() {
  if (pageSettled) return;
  pageSettled = true;
  if (map) addStartTiles();
  updateLayoutVars();
  updateProfile(true);
}
pageStarted = true;
openEvents();
setTimeout(afterStart, AFTER_START_MS);
