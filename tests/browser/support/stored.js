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

module.exports = { storedRoute };
