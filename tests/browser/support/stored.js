'use strict';
// The route as a page stores it in IndexedDB, read straight from the
// database (not through the page's own reader): runs in order, each
// { loco, gl, points }, and the number of chunk records.
async function storedRoute(page) {
  return page.evaluate(() => new Promise((resolve, reject) => {
    const open = indexedDB.open('orvekTrackLoom');
    open.onerror = () => reject(open.error);
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains('runs')) { db.close(); resolve(null); return; }
      const tx = db.transaction(['runs', 'chunks']);
      const out = {};
      const get = (store, what) => {
        const req = tx.objectStore(store)[what]();
        req.onsuccess = () => { out[store + what] = req.result; };
      };
      get('runs', 'getAllKeys'); get('runs', 'getAll'); get('chunks', 'getAllKeys'); get('chunks', 'getAll');
      tx.oncomplete = () => {
        db.close();
        const runs = new Map(out.runsgetAllKeys.map((seq, i) => [seq, { ...out.runsgetAll[i], points: [] }]));
        out.chunksgetAllKeys.forEach(([seq, k], i) => {
          const run = runs.get(seq);
          if (!run) throw new Error(`chunk ${seq},${k} of no run`);
          if (run.points.length !== k * 256) throw new Error(`chunk ${seq},${k} out of place`);
          run.points.push(...out.chunksgetAll[i]);
        });
        resolve({ runs: [...runs.values()], chunks: out.chunksgetAllKeys.length });
      };
    };
  }));
}

// Before the page's first load in context: these local-storage entries
// (key → text), as an earlier page left them. Not again on a reload.
async function seedEntries(context, entries) {
  await context.addInitScript(entries => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, entries);
}

// Before the page's first load in context: `runs` as the earlier page kept
// them in local storage (the page moves them into its database), and the
// settings (key without the prefix "orvekTrackLoom." → text). Not again on a reload.
async function seedRoute(context, runs, settings = {}) {
  const entries = { 'orvekTrackLoom.track.v1': JSON.stringify(runs) };
  for (const [k, v] of Object.entries(settings)) entries['orvekTrackLoom.' + k] = v;
  await seedEntries(context, entries);
}

module.exports = { storedRoute, seedRoute, seedEntries };
