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
pageStarted = true;
updateLayoutVars();
openEvents();
if (map) setTimeout(addStartTiles, 0);
