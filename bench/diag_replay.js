#!/usr/bin/env node
// Replays a diagnosis file saved by the map page ("Diagnose speichern")
// through the page's matcher (web/matcher.js), so that a wrong alignment can
// be looked at outside the browser.
//
//   node bench/diag_replay.js [--flush] [--json] FILE.json
//
// The latest drive of the file (the observations after its last start
// marker) is pushed to a fresh matcher with the file's hint, on a rail graph
// built from the file's tiles in the plane the page used (its "origin"). The
// matched positions are compared with the ones the page had when it saved
// the file ("m" of each observation): the same inputs in the same order give
// the same positions. --flush commits the rest afterwards, as the page does
// when a drive ends; --json prints every observation with both positions.
'use strict';

const fs = require('fs');
const path = require('path');

const OrvekMatcher = require(path.join(__dirname, '..', 'web', 'matcher.js'));

const round7 = x => Math.round(x * 1e7) / 1e7;

/**
 * Replays the latest drive of a parsed diagnosis file.
 * @returns {{obs: Object[], saved: Array, replayed: Array, status: Object, matcher: Object}}
 *   saved[i] / replayed[i]: [lat, lon] or null for the i-th observation of the drive
 */
function replayDiagnosis(doc, { flush = false, matcher: M = OrvekMatcher } = {}) {
  if (!doc || doc.format !== 'orvek-trassenblick-diagnose') throw new Error('keine Diagnosedatei des Trassenblicks');
  if (doc.version !== 1) throw new Error('unbekannte Version der Diagnosedatei: ' + doc.version);
  const records = Array.isArray(doc.obs) ? doc.obs : [];
  let from = 0;
  records.forEach((r, i) => { if (r && r.start) from = i + 1; });
  const recs = records.slice(from);

  const g = new M.RailGraph();
  if (doc.origin) g.setOrigin(doc.origin.lat, doc.origin.lon);
  for (const answer of Object.values(doc.tiles || {})) g.addData(answer);
  const matcher = new M.Matcher(g, {});
  matcher.setHint(doc.hint || null);
  matcher.reset();

  const obs = recs.map(r => ({
    lat: r.lat, lon: r.lon, heading: r.heading, kmh: r.kmh, tunnel: r.tunnel, stopped: r.stopped === true, t: r.t,
  }));
  // the page's matcher had not processed the last status.pending observations yet
  const waiting = doc.status && Number.isInteger(doc.status.pending) ? doc.status.pending : 0;
  obs.forEach((ob, i) => {
    matcher.push(ob);
    if (i < obs.length - waiting) matcher.process();
  });
  if (flush) matcher.flush();
  const pos = m => (m ? [round7(m[0]), round7(m[1])] : null);
  return {
    obs,
    saved: recs.map(r => (Array.isArray(r.m) ? [r.m[0], r.m[1]] : null)),
    replayed: obs.map(ob => pos(ob.m)),
    status: matcher.status(),
    matcher,
  };
}

function main(argv) {
  const args = argv.filter(a => !a.startsWith('--'));
  const flush = argv.includes('--flush'), json = argv.includes('--json');
  if (args.length !== 1) {
    console.log('Aufruf: node bench/diag_replay.js [--flush] [--json] DIAGNOSE.json');
    return 2;
  }
  const doc = JSON.parse(fs.readFileSync(args[0], 'utf8'));
  const r = replayDiagnosis(doc, { flush });
  let same = 0, differ = 0, onlySaved = 0, onlyReplayed = 0;
  r.saved.forEach((s, i) => {
    const p = r.replayed[i];
    if (s && p) (s[0] === p[0] && s[1] === p[1] ? same++ : differ++);
    else if (s) onlySaved++;
    else if (p) onlyReplayed++;
  });
  if (json) {
    console.log(JSON.stringify(r.obs.map((ob, i) => ({
      lat: ob.lat, lon: ob.lon, saved: r.saved[i], replayed: r.replayed[i], way: ob.w ? ob.w.wid : null, c: !!ob.c,
    }))));
  }
  const st = r.status;
  console.log(`${r.obs.length} Beobachtungen; Phase ${st.phase}, Versatz ` +
    (st.offset ? `${st.offset.e.toFixed(1)} m O, ${st.offset.n.toFixed(1)} m N (${st.offset.conf})` : '–'));
  console.log(`gleiche Position ${same}, andere Position ${differ}, nur in der Datei ${onlySaved}, nur nachgespielt ${onlyReplayed}`);
  return differ || onlySaved ? 1 : 0;
}

if (require.main === module) process.exitCode = main(process.argv.slice(2));

module.exports = { replayDiagnosis };
