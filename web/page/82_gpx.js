// ---- GPX: the route for other map programs and devices ----
// GPX 1.1: one track per run, a new segment wherever the positions written
// jump (a matched position far from where the game moved, as the KML's
// oddities tell them), a time on every point, and the speed (m/s) and the
// course in Garmin's TrackPointExtension v2, which most programs read.
// Matched positions are written where they exist while alignment is on,
// as the KML shows them.
const GPX_NS = 'http://www.topografix.com/GPX/1/1';
const GPXTPX_NS = 'http://www.garmin.com/xmlschemas/TrackPointExtension/v2';

// Whether the written position jumps from a to b: its distance exceeds the
// distance the game moved by more than the larger of 12 m and half of it.
function gpxJump(a, b, pos) {
  const dr = distM(a, b), dw = distM(pos(a), pos(b));
  return dw - dr > Math.max(12, 0.5 * dr);
}

function gpxPoint(p, ll) {
  let s = '<trkpt lat="' + Number(ll[0]).toFixed(7) + '" lon="' + Number(ll[1]).toFixed(7) + '">';
  const t = new Date(p[2]);
  if (Number.isFinite(t.getTime())) s += '<time>' + t.toISOString() + '</time>';
  const ext = [];
  if (Number.isFinite(p[3])) ext.push('<gpxtpx:speed>' + (Math.max(0, p[3]) / 3.6).toFixed(2) + '</gpxtpx:speed>');
  if (Number.isFinite(p[6])) ext.push('<gpxtpx:course>' + p[6].toFixed(1) + '</gpxtpx:course>');
  if (ext.length) s += '<extensions><gpxtpx:TrackPointExtension>' + ext.join('') + '</gpxtpx:TrackPointExtension></extensions>';
  return s + '</trkpt>';
}

function buildGpx(source = track) {
  const alignOn = $('align').checked, now = Date.now();
  const pos = alignOn ? matchedLL : p => [p[0], p[1]];
  const runs = source.filter(r => r.points.length >= 2);
  const out = ['<?xml version="1.0" encoding="UTF-8"?>',
    '<gpx version="1.1" creator="' + xmlEsc(appName()) + '" xmlns="' + GPX_NS + '" xmlns:gpxtpx="' + GPXTPX_NS + '"' +
    ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="' + GPX_NS +
    ' http://www.topografix.com/GPX/1/1/gpx.xsd ' + GPXTPX_NS + ' https://www8.garmin.com/xmlschemas/TrackPointExtensionv2.xsd">',
    '<metadata><name>Orvek TSC Trassenblick – Train Simulator Classic</name>' +
    '<desc>' + xmlEsc('Aufgezeichnet mit dem ' + appName() + ' am ' + fmtDateTime(now) +
      (alignOn && runs.some(r => r.points.some(p => isSet(p[4]))) ? '\n' + OSM_NOTE : '')) + '</desc>' +
    '<time>' + new Date(now).toISOString() + '</time></metadata>'];
  runs.forEach((run, k) => {
    const pts = run.points, st = runSummary(run);
    out.push('<trk><name>' + xmlEsc('Fahrt ' + (k + 1) + ': ' + shortLoco(run.loco) + ' – ' + fmtDateTime(st.t0)) + '</name>' +
      '<desc>' + xmlEsc(textOf(run.loco) + '\nLänge: ' + (st.m / 1000).toFixed(2) + ' km · max. ' + Math.round(st.kmh) +
        ' km/h\n' + fmtDateTime(st.t0) + ' – ' + fmtDateTime(st.t1)) + '</desc><src>Train Simulator Classic</src><trkseg>');
    for (let i = 0; i < pts.length; i++) {
      if (i > 0 && gpxJump(pts[i - 1], pts[i], pos)) out.push('</trkseg><trkseg>');
      out.push(gpxPoint(pts[i], pos(pts[i])));
    }
    out.push('</trkseg></trk>');
  });
  out.push('</gpx>', '');
  return out.join('\n');
}

function exportGpx(source, name) {
  offerDownload(buildGpx(source), 'application/gpx+xml', name || 'tsc-pfad-' + fileStamp() + '.gpx');
}
$('exportGpx').addEventListener('click', () => exportGpx());
