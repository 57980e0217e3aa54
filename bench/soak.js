'use strict';
// The relay through an evening of use, compressed: see bench/soak.sh, which
// starts this with the network namespace of refused clients set up.
//
//   node bench/soak.js SECONDS
//
// Environment: ORVEK_BUILD (build folder, default build/release), SOAK_RELAY
// (the relay program instead of the build's; a .exe runs under Wine),
// SOAK_NETNS and SOAK_NETNS_ADDRS (a namespace and its addresses from which
// clients are refused; without them that part is left out), SOAK_LOG (the
// relay's log file; default soak-relay.log, soak-relay-wine.log in the build
// folder).
//
// Load: tsc-sim plays the demo drive with one misbehaviour after another;
// 180 event streams that read (20 of them measured from a process of their
// own) and 20 that never read open and close at random; "/rail" is asked
// 500 times a second over random boxes; idle and byte-by-byte connections
// fill the connection cap to 500 of 512; refused clients knock from the
// namespace; a headless page is open with matching on. Figures and their
// targets are printed at the end, with the machine's load beside them; the
// exit status is 1 when one misses.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const BUILD = path.resolve(ROOT, process.env.ORVEK_BUILD || 'build/release');
const SECONDS = Math.min(600, Math.max(30, Number(process.argv[2]) || 600));
const EARLY_S = Math.min(60, SECONDS / 2); // the "after one minute" point of a shorter run
const BOUNDS = [-76.6081, 39.2586, -76.5288, 39.3065]; // the demo extract
const CAP = 512, HELD = 500; // the relay's connection cap, and how many the soak holds at most
const READERS = 180, SILENT = 20, MEASURED = 20, RAIL_SOCKETS = 24, TRICKLE = 10;

const t0 = Date.now();
const since = () => (Date.now() - t0) / 1000;
const say = (text) => console.log(`[${since().toFixed(0).padStart(3)} s] ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pick = (a, b) => a + Math.random() * (b - a);
const maxOf = (xs) => xs.reduce((a, b) => (b > a ? b : a), xs.length ? -Infinity : NaN);
const quantile = (xs, q) => {
  if (!xs.length) return NaN;
  const s = Float64Array.from(xs).sort();
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// The soak's own stalls. A 5 ms timer that comes late shows that this
// process could not run (the machine busy, or this process itself): bytes
// read in the turn right after such a stall may have arrived at any time
// during it. A stream's delay counts from the state's time to the start of
// that stall, so what the soak itself could not see is not laid at the
// relay's door; the delay as seen is reported beside it.
function stallMonitor() {
  let lastTick = Date.now(), stallEnd = 0, stall = 0, total = 0;
  setInterval(() => {
    const now = Date.now(), late = now - lastTick - 5;
    if (late > 5) {
      stall = late;
      stallEnd = now;
      total += late;
    }
    lastTick = now;
  }, 5).unref();
  let turn = null;
  return {
    // The time of the current turn of the event loop (the first callback of
    // it), less the stall that ended right before it.
    seen() {
      if (turn === null) {
        const now = Date.now();
        turn = now - (now - stallEnd < 10 ? stall : 0);
        setImmediate(() => (turn = null));
      }
      return turn;
    },
    // Milliseconds this process has stood still since it started, so far.
    total: () => total + Math.max(0, Date.now() - lastTick - 5),
  };
}

// Least-squares line through [x, y] points: y at x0 and x1.
function fitLine(points, x0, x1) {
  const n = points.length;
  const mx = points.reduce((a, [x]) => a + x, 0) / n, my = points.reduce((a, [, y]) => a + y, 0) / n;
  let sxy = 0, sxx = 0;
  for (const [x, y] of points) {
    sxy += (x - mx) * (y - my);
    sxx += (x - mx) * (x - mx);
  }
  const slope = sxx ? sxy / sxx : 0;
  return [my + slope * (x0 - mx), my + slope * (x1 - mx)];
}

const loads = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');

// Event streams to the relay on `port`: `readers` that read and `silent`
// ones that never do, each open for a random while and then opened anew,
// over HTTP/1.0 so that frames come without chunks. Delays count from a
// state's time (lastData) to the turn of `own` that read it.
// check(): every reading stream open throughout [first seen − 0.1 s, first
// seen + 1 s] of a new state must have had it (or a newer one) within that
// second. stop() closes them all.
function streamGroup(port, readers, silent, own) {
  const g = { streams: new Set(), latencies: [], latenciesSeen: [], missed: 0, checked: 0, refused: 0, stopped: false };
  const states = new Map(); // lastData -> time first seen by any stream
  const open = (reading) => {
    if (g.stopped) return;
    const s = { sock: net.connect(port, '127.0.0.1'), reading, opened: Date.now(), head: false, buf: '', seen: [] };
    g.streams.add(s);
    s.sock.setEncoding('utf8');
    s.sock.on('connect', () => s.sock.write('GET /events HTTP/1.0\r\nHost: soak\r\n\r\n'));
    if (!reading) s.sock.on('connect', () => s.sock.pause());
    s.sock.on('data', (d) => {
      s.buf += d;
      if (!s.head) {
        const end = s.buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        s.head = true;
        s.buf = s.buf.slice(end + 4);
      }
      for (let k; (k = s.buf.indexOf('\n\n')) >= 0;) {
        const frame = s.buf.slice(0, k);
        s.buf = s.buf.slice(k + 2);
        if (!frame.startsWith('data: ')) continue;
        const st = JSON.parse(frame.slice(6));
        if (!st.lastData) continue;
        const now = Date.now(), at = own.seen();
        if (!states.has(st.lastData)) states.set(st.lastData, at);
        if (!s.seen.length || st.lastData > s.seen[s.seen.length - 1][0]) {
          s.seen.push([st.lastData, at]);
          // From the state's change to this stream; the state a stream
          // starts with may be older than the stream.
          if (st.lastData >= s.opened) {
            g.latencies.push(Math.max(0, at - st.lastData));
            g.latenciesSeen.push(now - st.lastData);
          }
        }
      }
    });
    s.sock.on('close', () => {
      if (!g.streams.delete(s)) return;
      if (!s.head && !s.closing && !g.stopped) g.refused++;
      if (!g.stopped) setTimeout(() => open(reading), pick(0, 500));
    });
    s.sock.on('error', () => {});
    setTimeout(() => {
      s.closing = true;
      s.sock.destroy();
    }, reading ? pick(3000, 40000) : pick(20000, 60000));
  };
  g.check = () => {
    const now = Date.now();
    for (const [data, first] of states) {
      if (first > now - 1500) continue;
      for (const s of g.streams) {
        if (!s.reading || !s.head || s.opened > first - 100 || s.closing) continue;
        g.checked++;
        if (!s.seen.some(([d, at]) => d >= data && at <= first + 1000)) g.missed++;
      }
      states.delete(data);
    }
    for (const s of g.streams) if (s.seen.length > 64) s.seen.splice(0, s.seen.length - 64);
  };
  // After the turn's reads: a timer that comes after a stall runs before the
  // bytes that arrived during it are read.
  const timer = setInterval(() => setImmediate(g.check), 500);
  g.stop = () => {
    g.check();
    g.stopped = true;
    clearInterval(timer);
    for (const s of g.streams) s.sock.destroy();
  };
  for (let i = 0; i < readers; i++) open(true);
  for (let i = 0; i < silent; i++) open(false);
  return g;
}

// The measured streams: each second one line of JSON with the new delays
// and the counts so far.
function streamProbe(port, readers) {
  const own = stallMonitor();
  const g = streamGroup(port, readers, 0, own);
  setInterval(() => {
    process.stdout.write(JSON.stringify({ latencies: g.latencies, latenciesSeen: g.latenciesSeen, missed: g.missed,
      checked: g.checked, refused: g.refused, stalled: own.total() }) + '\n');
    g.latencies = [];
    g.latenciesSeen = [];
  }, 1000);
}

// A measuring process: this file with `args`, its output piped here. As root
// it runs with priority over other work (nice −10), so that what it measures
// is the relay's delay and not the time a busy machine kept it waiting.
function measurer(args) {
  const cmd = [process.execPath, __filename, ...args];
  const stdio = ['ignore', 'pipe', 'inherit'];
  return process.getuid && process.getuid() === 0
    ? spawn('nice', ['-n', '-10', ...cmd], { stdio })
    : spawn(cmd[0], cmd.slice(1), { stdio });
}

// Calls `fn` with each line a child process writes.
function eachLine(child, fn) {
  let buf = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buf += d;
    for (let k; (k = buf.indexOf('\n')) >= 0;) {
      const line = buf.slice(0, k);
      buf = buf.slice(k + 1);
      fn(line);
    }
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function exeName() {
  return process.env.SOAK_RELAY || path.join(BUILD, 'Orvek_TSC_Trassenblick');
}

function program(cmd, args) {
  return cmd.endsWith('.exe') ? ['wine', [cmd, ...args]] : [cmd, args];
}

function rssKb(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : NaN;
  } catch {
    return NaN;
  }
}

// The process that holds the relay's memory: the relay itself, or under
// Wine the process of the .exe among the children.
function relayPid(child, exe) {
  if (!exe.endsWith('.exe')) return child.pid;
  try {
    const out = execFileSync('pgrep', ['-f', path.basename(exe)], { encoding: 'utf8' });
    const pids = out.split('\n').filter(Boolean).map(Number).filter((p) => p !== process.pid);
    return pids.length ? Math.max(...pids) : child.pid;
  } catch {
    return child.pid;
  }
}

function serverConnections(port) {
  try {
    const out = execFileSync('ss', ['-Htn', 'state', 'established', `( sport = :${port} )`], { encoding: 'utf8' });
    return out.split('\n').filter(Boolean).length;
  } catch {
    return NaN;
  }
}

async function main() {
  const httpPort = await freePort(), simPort = await freePort();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvek-soak-'));
  const logFile = process.env.SOAK_LOG || path.join(BUILD, exeName().endsWith('.exe') ? 'soak-relay-wine.log' : 'soak-relay.log');
  const failures = [];
  const fail = (text) => {
    failures.push(text);
    say(`FEHLER: ${text}`);
  };

  // tsc-sim: one misbehaviour after another, each for a sixth of the run.
  const phaseS = SECONDS / 6;
  const faults = [['--drop-every=20'], ['--stray'], ['--unclosed-kb=300'], ['--late=4'],
    [`--loco-every=${Math.min(60, Math.max(5, phaseS / 2)).toFixed(0)}`], []];
  let sim = null;
  let simStopped = false;
  const startSim = (i) => {
    const args = [`--port=${simPort}`, '--drive=' + path.join(ROOT, 'demo/baltimore-fahrt.jsonl'), '--speedup=2',
      ...faults[i % faults.length]];
    say(`tsc-sim ${faults[i % faults.length].join(' ') || '(ohne Fehler)'}`);
    sim = spawn(path.join(BUILD, 'tools/tsc-sim/tsc-sim'), args, { stdio: 'ignore' });
  };
  startSim(0);
  let phase = 0;
  const phaseTimer = setInterval(() => {
    if (simStopped) return;
    sim.kill();
    startSim(++phase);
  }, phaseS * 1000);

  // The relay, with the demo's rail data and the home network let in.
  const exe = exeName();
  // The demo extract, copied so that its rail file is written beside the copy.
  const osm = path.join(tmp, 'baltimore.osm.pbf');
  fs.copyFileSync(path.join(ROOT, 'demo/baltimore.osm.pbf'), osm);
  const [cmd, args] = program(exe, ['-no-open', `-http-port=${httpPort}`, '-ip=127.0.0.1', `-port=${simPort}`,
    '-osm=' + osm, '-lan']);
  const log = fs.createWriteStream(logFile);
  let logText = '';
  const relay = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  relay.stdout.on('data', (d) => {
    log.write(d);
    logText += d;
  });
  relay.stderr.on('data', (d) => log.write(d));
  let relayEnded = false;
  relay.on('exit', (code, sig) => {
    relayEnded = true;
    if (!finishing) fail(`Relay beendet (Status ${code}, Signal ${sig})`);
  });
  let finishing = false;

  const base = `http://127.0.0.1:${httpPort}`;
  for (let i = 0; ; i++) {
    try {
      const info = await getJson(`${base}/rail/info`);
      if (info.available) break;
    } catch { /* not yet listening */ }
    if (i > 1200) throw new Error('Relay antwortet nicht oder lädt keine Gleisdaten');
    await sleep(100);
  }
  const pid = relayPid(relay, exe);
  const loadStart = loads();
  say(`Relay läuft (Port ${httpPort}, Prozess ${pid}), Gleisdaten geladen`);

  // Event streams: most of the readers and the silent ones here, as load;
  // MEASURED readers in a process of their own, with priority over other
  // work when this runs as root, so that its figures are the relay's and not
  // those of a starved client (this process has much else to do).
  const own = stallMonitor();
  const group = streamGroup(httpPort, READERS - MEASURED, SILENT, own);
  const measured = { latencies: [], latenciesSeen: [], missed: 0, checked: 0, refused: 0, stalled: 0 };
  const streamProbe = measurer(['--stream-probe', String(httpPort), String(MEASURED)]);
  eachLine(streamProbe, (line) => {
    const r = JSON.parse(line);
    for (const v of r.latencies) measured.latencies.push(v);
    for (const v of r.latenciesSeen) measured.latenciesSeen.push(v);
    measured.missed = r.missed, measured.checked = r.checked, measured.refused = r.refused, measured.stalled = r.stalled;
  });

  // "/rail" at 500 requests a second over random boxes, from a process of
  // its own (this one has enough to do with the streams).
  const rail = { ok: 0, bad: 0, skipped: 0, ms: [], why: {} };
  const railLoad = spawn(process.execPath, [__filename, '--rail-load', String(httpPort), '500'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  eachLine(railLoad, (line) => {
    const r = JSON.parse(line);
    rail.ok += r.ok, rail.bad += r.bad, rail.skipped += r.skipped;
    for (const m of r.ms) rail.ms.push(m);
    for (const [why, n] of Object.entries(r.why)) rail.why[why] = (rail.why[why] || 0) + n;
  });

  // Idle and byte-by-byte connections, up to 500 held in all; the server
  // closes them after its request time, and they come again.
  const idle = new Set();
  const idleCount = HELD - READERS - SILENT - RAIL_SOCKETS - TRICKLE - 16; // room for the page and the probe
  const openIdle = (trickle) => {
    if (finishing) return;
    const sock = net.connect(httpPort, '127.0.0.1');
    idle.add(sock);
    sock.on('error', () => {});
    if (trickle) {
      const text = 'GET /state HTTP/1.1\r\nHost: soak\r\nX-Langsam: ' + 'x'.repeat(1000);
      let i = 0;
      const t = setInterval(() => {
        if (sock.destroyed) return clearInterval(t);
        sock.write(text[i++ % text.length]);
      }, 1000);
    }
    sock.on('close', () => {
      idle.delete(sock);
      if (!finishing) setTimeout(() => openIdle(trickle), pick(100, 1000));
    });
  };
  for (let i = 0; i < idleCount; i++) openIdle(false);
  for (let i = 0; i < TRICKLE; i++) openIdle(true);

  // "/state" from a process of its own, every 100 ms on a new connection.
  const probe = measurer(['--state-probe', base]);
  const stateMs = [], stateMsSeen = []; // less the probe's own stalls, and as seen
  const stateSlow = []; // [ms, second of the soak] of the slowest answers
  let stateBad = 0;
  eachLine(probe, (line) => {
    const [status, ms, less] = line.split(' ').map(Number);
    if (status !== 200) stateBad++;
    else stateMs.push(less), stateMsSeen.push(ms);
    if (status === 200 && less > 50) stateSlow.push([less, since()]);
  });

  // Refused clients from the namespace, each address every 2 s.
  const nsAddrs = (process.env.SOAK_NETNS_ADDRS || '').split(' ').filter(Boolean);
  const hostAddr = process.env.SOAK_NETNS_HOST;
  let knocks = 0;
  const nsTimer = process.env.SOAK_NETNS && nsAddrs.length && hostAddr ? setInterval(() => {
    for (const a of nsAddrs) {
      knocks++;
      spawn('ip', ['netns', 'exec', process.env.SOAK_NETNS, 'curl', '-s', '-o', '/dev/null', '-m', '2',
        '--interface', a, `http://${hostAddr}:${httpPort}/state`], { stdio: 'ignore' });
    }
  }, 2000) : null;
  if (!nsTimer) say('ohne Namensraum: abgewiesene Clients entfallen');

  // The page, with matching on (the default), open throughout.
  let browser = null, page = null, cdp = null;
  try {
    const { launch, newContext } = require(path.join(ROOT, 'tests/browser/support/browser.js'));
    browser = await launch();
    const context = await newContext(browser);
    page = await context.newPage();
    page.on('pageerror', (e) => fail(`Seitenfehler: ${e.message}`));
    await page.goto(`${base}/`);
    cdp = await context.newCDPSession(page);
  } catch (e) {
    fail(`Seite nicht geöffnet: ${e.message}`);
  }
  const heapNow = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };

  // The page's heap without the route: the route has no size limit of its
  // own (every fresh position is kept, with its place in the diagnosis
  // log), so the heap is taken as it is and again right after "Pfad
  // löschen", which empties route, log and matching; the second must stay
  // flat. Early only once the simulator has played its first phase: every
  // later phase drives the same stretch from its start, so by then every
  // rail tile of it is loaded.
  const heapEarlyAt = Math.max(EARLY_S, phaseS + 5);
  const pageHeap = async () => {
    const withRoute = await heapNow();
    const info = await page.evaluate(() => document.getElementById('trackInfo').textContent);
    await page.evaluate(() => document.getElementById('clearTrack').click());
    await sleep(1000);
    return { withRoute, points: Number((/([\d.]+) Pkt/.exec(info) || [, 'NaN'])[1].replace(/\./g, '')), cleared: await heapNow() };
  };
  const heapText = (h) => `${(h.withRoute / 1048576).toFixed(1)} MB mit ${h.points} Routenpunkten, ` +
    `${(h.cleared / 1048576).toFixed(1)} MB nach „Pfad löschen“`;
  if (page) page.on('dialog', (d) => d.accept());

  // Samples: the relay's memory every 5 s, the page's heap.
  const rss = [];
  let rssEarly = NaN, heapEarly = null;
  while (since() < SECONDS && !relayEnded) {
    await sleep(5000);
    rss.push([since(), rssKb(pid)]);
    if (Number.isNaN(rssEarly) && since() >= EARLY_S) {
      rssEarly = rssKb(pid);
      say(`nach ${EARLY_S.toFixed(0)} s: RSS ${(rssEarly / 1024).toFixed(1)} MB, Last ${loads()}`);
    }
    if (cdp && !heapEarly && since() >= heapEarlyAt) {
      heapEarly = await pageHeap();
      say(`Seiten-Heap nach ${since().toFixed(0)} s: ${heapText(heapEarly)}`);
    }
    if (Math.round(since()) % 60 < 5) {
      say(`Streams ${group.streams.size + MEASURED}, gehalten ${idle.size}, /rail ${rail.ok} ok, /state p99 ` +
        `${quantile(stateMs, 0.99).toFixed(1)} ms, Verbindungen beim Relay ${serverConnections(httpPort)}, ` +
        `RSS ${(rssKb(pid) / 1024).toFixed(1)} MB` + (cdp ? `, Seiten-Heap ${((await heapNow()) / 1048576).toFixed(1)} MB` : '') +
        `, Last ${loads()}`);
    }
  }
  const rssEnd = rssKb(pid);
  const heapEnd = cdp ? await pageHeap().catch(() => null) : null;
  if (heapEnd) say(`Seiten-Heap am Ende: ${heapText(heapEnd)}`);
  const loadEnd = loads();

  // The end: everything closed; the relay must hold no connection after it.
  finishing = true;
  clearInterval(phaseTimer);
  railLoad.kill();
  if (nsTimer) clearInterval(nsTimer);
  probe.kill();
  group.stop();
  streamProbe.kill();
  for (const sock of idle) sock.destroy();
  if (browser) await browser.close();
  let left = NaN;
  for (let i = 0; i < 50; i++) {
    await sleep(100);
    left = serverConnections(httpPort);
    if (left === 0) break;
  }
  const stillUp = await getJson(`${base}/state`).then(() => true, () => false);
  simStopped = true;
  sim.kill();
  relay.kill('SIGINT');
  await sleep(500);
  log.end();

  // Refusal lines: one per address.
  const refusals = {};
  for (const m of logText.matchAll(/Zugriff von (\S+) abgewiesen/g)) refusals[m[1]] = (refusals[m[1]] || 0) + 1;

  const p99 = quantile(measured.latencies, 0.99), maxLat = maxOf(measured.latencies);
  const stateP99 = quantile(stateMs, 0.99), stateMax = maxOf(stateMs);
  // RSS as the line through the samples after the first minute: a single
  // sample wavers by several per cent with the content of the "/rail" answer
  // cache (64 answers of 6 to 260 KB here) and with what the allocator keeps,
  // so two single samples would compare noise. The target applies to the
  // line's growth over the run.
  const settled = rss.filter(([t, kb]) => t >= EARLY_S && kb > 0);
  const [rssFitEarly, rssFitEnd] = settled.length >= 3 ? fitLine(settled, EARLY_S, SECONDS) : [rssEarly, rssEnd];
  const rssKbs = settled.map(([, kb]) => kb);
  const mb = (kb) => (kb / 1024).toFixed(1);
  const ms = (v) => v.toFixed(0);
  const rows = [
    ['Relay läuft bis zum Ende und antwortet', stillUp && !failures.some((f) => f.startsWith('Relay beendet')),
      stillUp ? 'ja' : 'nein'],
    [`RSS nach ${SECONDS} s innerhalb 10 % von RSS nach ${EARLY_S.toFixed(0)} s (Ausgleichsgerade der Proben ab dann)`,
      Math.abs(rssFitEnd - rssFitEarly) <= 0.1 * rssFitEarly,
      `${mb(rssFitEarly)} → ${mb(rssFitEnd)} MB (${(100 * (rssFitEnd / rssFitEarly - 1)).toFixed(1)} %); Proben ` +
      `${mb(rssEarly)} → ${mb(rssEnd)} MB, dazwischen ${mb(Math.min(...rssKbs))}–${mb(Math.max(...rssKbs))} MB`],
    ['Neuer Zustand bei jedem lesenden Stream binnen 1 s (die gemessenen)', measured.checked > 0 && measured.missed === 0,
      `${measured.missed} von ${measured.checked} verpasst; bei den übrigen (Lastprozess, ohne seine Stillstände) ` +
      `${group.missed} von ${group.checked}`],
    ['Verzögerung der gemessenen Streams p99 und max ≤ 1000 ms (ohne Stillstände des Messprozesses)', p99 <= 1000 && maxLat <= 1000,
      `${ms(p99)} / ${ms(maxLat)} ms; wie gesehen ${ms(quantile(measured.latenciesSeen, 0.99))} / ` +
      `${ms(maxOf(measured.latenciesSeen))} ms; bei den übrigen ${ms(quantile(group.latencies, 0.99))} / ` +
      `${ms(maxOf(group.latencies))} ms, wie gesehen ${ms(quantile(group.latenciesSeen, 0.99))} / ` +
      `${ms(maxOf(group.latenciesSeen))} ms`],
    ['Verbindungen beim Relay nach dem Schließen aller', left === 0, String(left)],
    ['Streams unter der Grenze nie abgewiesen', group.refused + measured.refused === 0,
      String(group.refused + measured.refused)],
    ['/state binnen 100 ms (max, ohne Stillstände der Probe)', stateBad === 0 && stateMax <= 100,
      `p99 ${stateP99.toFixed(1)} ms, max ${stateMax.toFixed(1)} ms; wie gesehen p99 ` +
      `${quantile(stateMsSeen, 0.99).toFixed(1)} ms, max ${maxOf(stateMsSeen).toFixed(1)} ms; ` +
      `${stateMs.length} Abfragen, ${stateBad} ohne Antwort` + (stateSlow.length ? '; über 50 ms: ' +
        stateSlow.sort((a, b) => b[0] - a[0]).slice(0, 5).map(([ms, at]) => `${ms.toFixed(0)} ms bei ${at.toFixed(0)} s`)
          .join(', ') : '')],
    ['/rail: 500 Anfragen je Sekunde beantwortet (≥ 450/s, keine fehlgeschlagen)',
      rail.bad === 0 && rail.ok >= 450 * (SECONDS - 5),
      `${rail.ok} ok, ${rail.bad} fehlgeschlagen ${JSON.stringify(rail.why)}, ${rail.skipped} ausgelassen, ` +
      `${(rail.ok / SECONDS).toFixed(0)}/s, p99 ${quantile(rail.ms, 0.99).toFixed(0)} ms`],
  ];
  if (nsTimer) {
    const counts = nsAddrs.map((a) => refusals[a] || 0);
    rows.push(['Eine Abweisungszeile je Adresse', counts.every((c) => c === 1),
      `${nsAddrs.map((a, i) => `${a}: ${counts[i]}`).join(', ')} (${knocks} Versuche)`]);
  }
  if (cdp) {
    rows.push(['Heap der Seite ohne die Route flach (nach „Pfad löschen“, ≤ 20 % Zuwachs)',
      heapEarly && heapEnd && heapEnd.cleared <= 1.2 * heapEarly.cleared,
      heapEarly && heapEnd ? `${(heapEarly.cleared / 1048576).toFixed(1)} → ${(heapEnd.cleared / 1048576).toFixed(1)} MB; ` +
        `mit der Route ${(heapEarly.withRoute / 1048576).toFixed(1)} MB bei ${heapEarly.points} Punkten → ` +
        `${(heapEnd.withRoute / 1048576).toFixed(1)} MB bei ${heapEnd.points} Punkten` : 'nicht gemessen']);
  }
  rows.push(['Keine weiteren Fehler', failures.length === 0, failures.join('; ') || '–']);
  console.log(`\nDauerlauf ${SECONDS} s, Relay ${exe}, Protokoll ${logFile}`);
  console.log(`Last (1/5/15 min) zu Beginn ${loadStart}, am Ende ${loadEnd}; Stillstände der Prozesse: ` +
    `Streams gemessen ${(measured.stalled / 1000).toFixed(1)} s, Last ${(own.total() / 1000).toFixed(1)} s`);
  for (const [what, ok, figure] of rows) console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}: ${figure}`);
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(rows.every((r) => r[1]) ? 0 : 1);
}

function getJson(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false, timeout: 3000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch (e) {
          reject(e);
        }
      });
    }).on('error', reject).on('timeout', function () { this.destroy(new Error('timeout')); });
  });
}

// The "/rail" load: `rate` requests a second over random boxes of the demo
// extract, paced by the clock, at most 200 waiting; each second one line of
// JSON with what came back.
function railLoad(port, rate) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: RAIL_SOCKETS });
  const start = Date.now();
  let sent = 0, outstanding = 0;
  let r = { ok: 0, bad: 0, skipped: 0, ms: [], why: {} };
  const bad = (why) => {
    r.bad++;
    r.why[why] = (r.why[why] || 0) + 1;
  };
  setInterval(() => {
    const due = Math.floor(((Date.now() - start) / 1000) * rate) - sent;
    for (let k = 0; k < due; k++) {
      sent++;
      if (outstanding >= 200) {
        r.skipped++;
        continue;
      }
      const w = pick(0.005, 0.05), h = pick(0.005, 0.05);
      const x = pick(BOUNDS[0], BOUNDS[2] - w), y = pick(BOUNDS[1], BOUNDS[3] - h);
      const at = Date.now();
      outstanding++;
      http.get(`http://127.0.0.1:${port}/rail?bbox=${x},${y},${x + w},${y + h}`, { agent }, (res) => {
        res.resume();
        res.on('end', () => {
          outstanding--;
          if (res.statusCode === 200) r.ok++;
          else bad(res.statusCode);
          r.ms.push(Date.now() - at);
        });
      }).on('error', (e) => {
        outstanding--;
        bad(e.code);
      });
    }
  }, 5);
  setInterval(() => {
    process.stdout.write(JSON.stringify(r) + '\n');
    r = { ok: 0, bad: 0, skipped: 0, ms: [], why: {} };
  }, 1000);
}

// The "/state" probe: a request every 100 ms on a new connection; per
// answer one line "status ms msLessStall", the last less the time this
// process stood still while it waited.
function stateProbe(base) {
  const own = stallMonitor();
  setInterval(() => {
    const at = process.hrtime.bigint(), stalled = own.total();
    const req = http.get(`${base}/state`, { agent: false, timeout: 5000 }, (res) => {
      res.resume();
      res.on('end', () => {
        const ms = Number(process.hrtime.bigint() - at) / 1e6;
        const less = Math.max(0, ms - (own.total() - stalled));
        console.log(`${res.statusCode} ${ms.toFixed(2)} ${less.toFixed(2)}`);
      });
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => console.log('0 5000 5000'));
  }, 100);
}

if (process.argv[2] === '--stream-probe') {
  streamProbe(Number(process.argv[3]), Number(process.argv[4]));
} else if (process.argv[2] === '--state-probe') {
  stateProbe(process.argv[3]);
} else if (process.argv[2] === '--rail-load') {
  railLoad(Number(process.argv[3]), Number(process.argv[4]));
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
