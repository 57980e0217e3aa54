// ---- Exports: the route as KML for Google Earth, the latest drive as a diagnosis file ----
const STATUS_TEXT = ['am Gleis', 'fortgeschrieben (Abweichung)', 'neu zugeordnet', 'kein Gleis (nur Versatz)',
  'nicht zugeordnet (roh)'];
const KML_ICONS = 'https://maps.google.com/mapfiles/kml/shapes/';
const KML_FIELDS = {
  kmh: ['float', 'Geschwindigkeit (km/h)'],
  kurs: ['float', 'Fahrtrichtung (°)'],
  tunnel: ['string', 'Tunnel (Spiel)'],
  gleis: ['string', 'Gleis (OSM)'],
  versatz: ['string', 'Versatz (m)'],
  zuordnung: ['string', 'Zuordnung'],
};
const DIAG_MAX = 20000, DIAG_KEEP = 10000;
// Long enough for a phone's save dialog to take the file.
const DOWNLOAD_KEEP_MS = 40000;

let diagObs = [], diagHint = null;
const diagTiles = new Map();         // tile key → its "/rail" answer, in order of arrival

const isSet = v => v !== null && v !== undefined;
const pointStatus = p => (!isSet(p[4]) ? 4 : isSet(p[10]) ? p[10] : 0);
const matchedLL = p => (isSet(p[4]) ? [p[4], p[5]] : [p[0], p[1]]);
const kmlCoord = (ll, sep) => Number(ll[1]).toFixed(7) + sep + Number(ll[0]).toFixed(7) + sep + '0';
const fixed1 = v => (Number(v) || 0).toFixed(1);
const offText = p => (isSet(p[8]) ? fixed1(p[8]) + ' O / ' + fixed1(p[9]) + ' N' : '');
const fmtTime = ms => new Date(ms).toLocaleTimeString('de-DE');
const fmtDateTime = ms => new Date(ms).toLocaleString('de-DE');
const numText = v => (Number.isFinite(v) ? String(v) : '');
const pad2 = n => String(n).padStart(2, '0');

function isoTime(ms) {
  const d = new Date(ms);
  return Number.isFinite(d.getTime()) ? d.toISOString().slice(0, 19) + 'Z' : '';
}

// XML 1.0 allows no C0 controls but tab, LF and CR, and neither U+FFFE nor
// U+FFFF: one of them in an OSM name would make Google Earth refuse the file.
function xmlEsc(text) {
  return String(text).replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, '')
    .replace(/[<>&'"]/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&apos;', '"': '&quot;' })[c]);
}

// A description is shown as HTML by Google Earth and other viewers: its
// text (way names anyone may edit in OSM, locomotive and file names) is
// escaped for HTML first, then for XML, so that it reads as text there.
const htmlEsc = text => String(text).replace(/[<>&'"]/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', "'": '&#39;', '"': '&quot;' })[c]);
const kmlDesc = text => '<description>' + xmlEsc(htmlEsc(text)) + '</description>';

function kmlColor(color, alpha = 'ff') {
  let hex = color.slice(1);
  if (hex.length === 3) hex = hex.replace(/./g, c => c + c);
  return alpha + hex.slice(4, 6) + hex.slice(2, 4) + hex.slice(0, 2);
}

function fileStamp(d = new Date()) {
  return d.getFullYear() + pad2(d.getMonth() + 1) + pad2(d.getDate()) + '-' + pad2(d.getHours()) + pad2(d.getMinutes());
}

function offerDownload(text, type, name) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_KEEP_MS);
}

const glText = (run, p) => (Number.isInteger(p[11]) && run.gl && isSet(run.gl[p[11]]) ? String(run.gl[p[11]]) : null);

// Oddities of a run's matching, in point order.
function matchEvents(run) {
  const pts = run.points, events = [];
  const trackOf = p => glText(run, p) ?? '–';
  const side = p => trackOf(p) + ', Versatz ' + offText(p) + ' (' + STATUS_TEXT[pointStatus(p)] + ')';
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1], b = pts[i], sa = pointStatus(a), sb = pointStatus(b);
    if (sa !== 4 && sb !== 4) {
      const dm = distM(matchedLL(a), matchedLL(b)), dr = distM(a, b);
      if (dm - dr > Math.max(12, 0.5 * dr)) {
        events.push({ p: b, kind: 'sprung', name: 'Sprung ' + Math.round(dm - dr) + ' m',
          text: 'Zugeordnete Position springt um ' + Math.round(dm) + ' m, im Spiel gefahren: ' + Math.round(dr) + ' m\n' +
            'vorher: ' + side(a) + '\nnachher: ' + side(b) });
      }
    }
    if (sb === 2 && sa !== 2) {
      events.push({ p: b, kind: 'neu', name: 'Neuzuordnung',
        text: 'Versatz ' + offText(a) + ' → ' + offText(b) + '\n' + trackOf(a) + ' → ' + trackOf(b) });
    }
    if (sb === 3 && sa !== 3) {
      events.push({ p: b, kind: 'ohne', name: 'kein Gleis',
        text: 'Ab hier kein passendes Gleis, Position nur um den Versatz ' + offText(b) + ' verschoben' });
    }
  }
  return events;
}

function pathLength(pts, pos) {
  let m = 0;
  for (let i = 1; i < pts.length; i++) m += distM(pos(pts[i - 1]), pos(pts[i]));
  return m;
}

function kmlLines(out, runs, pos, prefix) {
  for (const cr of runs) {
    out.push('<Placemark><styleUrl>#' + prefix + cr.step + '</styleUrl><LineString><tessellate>1</tessellate>' +
      '<altitudeMode>clampToGround</altitudeMode><coordinates>' +
      cr.points.map(p => kmlCoord(pos(p), ',')).join(' ') + '</coordinates></LineString></Placemark>');
  }
}

function kmlTrack(out, run, name, style, pos, fields) {
  const pts = run.points;
  const value = {
    kmh: p => numText(p[3]),
    kurs: p => numText(p[6]),
    tunnel: p => (p[7] === 1 ? 'ja' : p[7] === 0 ? 'nein' : ''),
    gleis: p => glText(run, p) ?? '',
    versatz: offText,
    zuordnung: p => STATUS_TEXT[pointStatus(p)],
  };
  out.push('<Placemark><name>' + xmlEsc(name) + '</name><visibility>0</visibility><styleUrl>#' + style + '</styleUrl>');
  out.push('<gx:Track><altitudeMode>clampToGround</altitudeMode>');
  for (const p of pts) out.push('<when>' + isoTime(p[2]) + '</when>');
  for (const p of pts) out.push('<gx:coord>' + kmlCoord(pos(p), ' ') + '</gx:coord>');
  out.push('<ExtendedData><SchemaData schemaUrl="#fahrdaten">');
  for (const f of fields) {
    out.push('<gx:SimpleArrayData name="' + f + '">' +
      pts.map(p => '<gx:value>' + xmlEsc(value[f](p)) + '</gx:value>').join('') + '</gx:SimpleArrayData>');
  }
  out.push('</SchemaData></ExtendedData></gx:Track></Placemark>');
}

function buildKml(source = track) {
  const alignOn = $('align').checked, raw = p => p, now = Date.now();
  const runs = source.filter(r => r.points.length >= 2).map(run => {
    const pts = run.points, aligned = pts.some(p => isSet(p[4]));
    let maxKmh = 0;
    for (const p of pts) if (Number.isFinite(p[3]) && p[3] > maxKmh) maxKmh = p[3];
    return {
      run, pts, aligned, shown: aligned && alignOn, t0: pts[0][2], t1: pts[pts.length - 1][2], maxKmh,
      rawLen: pathLength(pts, raw), matchedLen: pathLength(pts, matchedLL), colorRuns: colorRuns(pts),
      events: aligned ? matchEvents(run) : [],
    };
  });
  const steps = [...new Set(runs.flatMap(r => r.colorRuns.map(cr => cr.step)))].sort((a, b) => a - b);
  const anyAligned = runs.some(r => r.aligned), anyEvents = runs.some(r => r.events.length);
  const km = m => (m / 1000).toFixed(2);

  let desc = 'Aufgezeichnet mit dem Orvek TSC Trassenblick am ' + fmtDateTime(now);
  if (colorMode !== 'mono') desc += '\nFarbskala: violett = 0 km/h … rot = ' + scaleMax() + ' km/h';
  desc += '\nJe Fahrt: gleis-zugeordnete Route und Rohdaten aus dem Spiel (farbig nach Tempo), ' +
    'Zeitverlauf mit Werten je Punkt (zum Einschalten)' +
    (anyEvents ? ', dazu Auffälligkeiten der Gleiszuordnung (Sprünge, Neuzuordnungen).' : '.');
  if (anyAligned) {
    desc += '\n\n' + OSM_NOTE;
    if (railInfo.available) desc += '\nGleisdaten: ' + textOf(railInfo.file) + ', ' + railStandText();
  }

  const out = ['<?xml version="1.0" encoding="UTF-8"?>',
    '<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:gx="http://www.google.com/kml/ext/2.2">', '<Document>',
    '<name>Orvek TSC Trassenblick – Train Simulator Classic</name>',
    kmlDesc(desc)];
  for (const s of steps) {
    const c = stepColor(s);
    out.push('<Style id="v' + s + '"><LineStyle><color>' + kmlColor(c) + '</color><width>5</width></LineStyle></Style>');
    out.push('<Style id="r' + s + '"><LineStyle><color>' + kmlColor(c, 'b0') + '</color><width>2.5</width></LineStyle></Style>');
  }
  const icon = (color, shape) => '<IconStyle><color>' + color + '</color><scale>1.1</scale><Icon><href>' +
    KML_ICONS + shape + '.png</href></Icon></IconStyle>';
  // KML colours are aabbggrr: the page's blue #1d4ed8 and orange #ff9900
  out.push('<Style id="zeit"><LineStyle><color>' + kmlColor(MONO_COLOR) + '</color><width>3</width></LineStyle>' +
    icon('ffffffff', 'rail') + '</Style>');
  out.push('<Style id="zeitRoh"><LineStyle><color>ff777777</color><width>2</width></LineStyle>' +
    icon('ffbbbbbb', 'rail') + '</Style>');
  out.push('<Style id="e_sprung">' + icon('ff0000ff', 'caution') + '</Style>');
  out.push('<Style id="e_neu">' + icon(kmlColor('#ff9900'), 'arrow-reverse') + '</Style>');
  out.push('<Style id="e_ohne">' + icon('ff888888', 'forbidden') + '</Style>');
  out.push('<Schema id="fahrdaten">' + Object.entries(KML_FIELDS).map(([name, [type, label]]) =>
    '<gx:SimpleArrayField name="' + name + '" type="' + type + '"><displayName>' + xmlEsc(label) +
    '</displayName></gx:SimpleArrayField>').join('') + '</Schema>');

  runs.forEach((r, k) => {
    const { run, pts } = r, hidden = r.shown ? '' : '<visibility>0</visibility>';
    out.push('<Folder><name>' + xmlEsc('Fahrt ' + (k + 1) + ': ' + shortLoco(run.loco) + ' – ' + fmtDateTime(r.t0)) + '</name>');
    out.push(kmlDesc(textOf(run.loco) + '\nLänge: ' + km(r.shown ? r.matchedLen : r.rawLen) +
      ' km · max. ' + Math.round(r.maxKmh) + ' km/h\n' + fmtDateTime(r.t0) + ' – ' + fmtDateTime(r.t1)));
    if (r.aligned) {
      const counts = [0, 0, 0, 0, 0];
      for (const p of pts) counts[pointStatus(p)] = (counts[pointStatus(p)] || 0) + 1;
      out.push('<Folder><name>Gleis-zugeordnet</name>' + hidden +
        kmlDesc('Länge ' + km(r.matchedLen) + ' km' +
          STATUS_TEXT.map((t, s) => '\n' + t + ': ' + counts[s] + ' Punkte').join('') + '\n\n' + OSM_NOTE));
      kmlLines(out, r.colorRuns, matchedLL, 'v');
      out.push('</Folder>');
      const count = kind => r.events.filter(e => e.kind === kind).length;
      out.push('<Folder><name>Auffälligkeiten (' + r.events.length + ')</name>' + hidden +
        kmlDesc(count('sprung') + ' Sprünge, ' + count('neu') + ' Neuzuordnungen, ' + count('ohne') + '× kein Gleis'));
      for (const e of r.events) {
        out.push('<Placemark><name>' + xmlEsc(e.name) + '</name>' +
          kmlDesc(fmtTime(e.p[2]) + '\n' + e.text) + '<styleUrl>#e_' + e.kind + '</styleUrl>' +
          '<Point><coordinates>' + kmlCoord(matchedLL(e.p), ',') + '</coordinates></Point></Placemark>');
      }
      out.push('</Folder>');
    }
    out.push('<Folder><name>Rohdaten aus dem Spiel</name>' +
      kmlDesc('Unkorrigierte Positionen aus dem Train Simulator · Länge ' + km(r.rawLen) + ' km'));
    kmlLines(out, r.colorRuns, raw, r.aligned ? 'r' : 'v');
    out.push('</Folder>');
    out.push('<Folder><name>Zeitverlauf und Werte je Punkt</name><visibility>0</visibility>' +
      kmlDesc('Einschalten für den Zeitschieber von Google Earth (Zug fährt mit) und für die Werte je Punkt im ' +
        'Höhenprofil (Rechtsklick → Höhenprofil anzeigen).'));
    if (r.aligned) kmlTrack(out, run, 'Gleis-zugeordnet', 'zeit', matchedLL, ['kmh', 'gleis', 'versatz', 'zuordnung']);
    kmlTrack(out, run, 'Rohdaten', 'zeitRoh', raw, ['kmh', 'kurs', 'tunnel']);
    out.push('</Folder>', '</Folder>');
  });
  out.push('</Document>', '</kml>', '');
  return out.join('\n');
}

function exportKml() {
  offerDownload(buildKml(), 'application/vnd.google-earth.kml+xml', 'tsc-pfad-' + fileStamp() + '.kml');
}
$('exportKml').addEventListener('click', exportKml);
$('saveKml').addEventListener('click', exportKml);
