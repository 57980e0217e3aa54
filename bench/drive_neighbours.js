#!/usr/bin/env node
'use strict';
// The tracks beside a drive's true path: every STEP metres driven (200),
// the distance from the true position to the nearest segment of each way
// within 15 m. Shows where a drive cannot be placed by geometry alone:
// another track at the spacing of a double line for kilometres, or one way
// for the whole drive (no curve that shows the along offset).
//
//   node bench/drive_neighbours.js DRIVE.jsonl [--step=M] [--data=DIR] [--relay=FILE]
const path = require('path');
const http = require('http');
const { collect, startRelay } = require('./match_eval.js');
const { RailGraph } = require('../web/matcher.js');

const ROOT = path.resolve(__dirname, '..');
const NEAR_M = 15;

function get(port, urlPath) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: urlPath }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

async function main() {
  const opts = { step: 200, data: path.join(ROOT, '../shared/data'), relay: path.join(ROOT, 'build/release/Orvek_TSC_Trassenblick') };
  const files = [];
  for (const a of process.argv.slice(2)) {
    if (a.startsWith('--step=')) opts.step = Number(a.slice(7));
    else if (a.startsWith('--data=')) opts.data = a.slice(7);
    else if (a.startsWith('--relay=')) opts.relay = a.slice(8);
    else files.push(a);
  }
  if (!files.length) {
    console.error('usage: node bench/drive_neighbours.js DRIVE.jsonl [--step=M] [--data=DIR] [--relay=FILE]');
    process.exit(2);
  }
  for (const [pbf, drives] of collect(files, [opts.data])) {
    const relay = await startRelay(opts.relay, pbf);
    try {
      for (const d of drives) {
        const lats = d.samples.map((s) => s.trueLat), lons = d.samples.map((s) => s.trueLon);
        const box = [Math.min(...lons) - 0.01, Math.min(...lats) - 0.01, Math.max(...lons) + 0.01, Math.max(...lats) + 0.01];
        const g = new RailGraph();
        g.addData(JSON.parse(await get(relay.port, `/rail?bbox=${box.map((v) => v.toFixed(5)).join(',')}`)));
        console.log(d.name);
        let last = -Infinity;
        for (const s of d.samples) {
          if (s.dist - last < opts.step) continue;
          last = s.dist;
          const p = g.toXY(s.trueLat, s.trueLon), best = new Map();
          g.near(p.x, p.y, NEAR_M, (seg) => {
            const f = RailGraph.project(seg, p.x, p.y), w = seg.way.wid;
            if (f.d <= NEAR_M && (!best.has(w) || best.get(w) > f.d)) best.set(w, f.d);
          });
          const ways = [...best].filter(([w]) => w !== s.trueWay).sort((a, b) => a[1] - b[1]);
          console.log(`  ${s.dist.toFixed(0).padStart(6)} m  true way ${s.trueWay}: ` +
            (ways.map(([w, m]) => `${w} ${m.toFixed(1)} m`).join(', ') || `no other track within ${NEAR_M} m`));
        }
      }
    } finally {
      relay.stop();
    }
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
