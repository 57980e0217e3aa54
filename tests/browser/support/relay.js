'use strict';
// The built relay and tsc-sim as child processes on free loopback ports.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { bundleMatcher } = require('../../../tools/bundle_matcher.js');
const { bundlePage } = require('../../../tools/bundle_page.js');

const ROOT = path.resolve(__dirname, '../../..');
// ORVEK_BUILD names another build folder (one per worker on a shared tree).
const BUILD = process.env.ORVEK_BUILD || path.join(ROOT, 'build/release');
const RELAY_BIN = path.join(BUILD, 'Orvek_TSC_Trassenblick');
const SIM_BIN = path.join(BUILD, 'tools/tsc-sim/tsc-sim');
const PAGE_FILE = path.join(ROOT, 'web/index.html');
const MATCHER_FILE = path.join(ROOT, 'web/matcher.js');
const PAGE_PARTS = path.join(ROOT, 'web/page');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

async function waitFor(what, check, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check().catch(() => false)) return;
    if (Date.now() > end) throw new Error(`${what}: not ready after ${timeoutMs} ms`);
    await sleep(50);
  }
}

function canConnect(port) {
  return new Promise(resolve => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('connect', () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });
}

class Child {
  constructor(bin, args, opts) {
    this.output = '';
    this.proc = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
    for (const s of [this.proc.stdout, this.proc.stderr]) s.on('data', d => { this.output += d; });
    this.exited = new Promise(resolve => this.proc.on('exit', resolve));
  }
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    await this.exited;
  }
}

// tsc-sim with its built-in drive.
async function startSim({ port, args = [] } = {}) {
  port = port || await freePort();
  const sim = new Child(SIM_BIN, ['--host=127.0.0.1', `--port=${port}`, ...args]);
  sim.port = port;
  await waitFor('tsc-sim', () => canConnect(port));
  return sim;
}

// The relay on a free map port, talking to TSConductor on tscPort (a free
// port with nobody listening when not given). Runs in an empty folder, so
// the page is the one built into the program; that page must be the one in
// web/ (and so must the matcher and page scripts), or the tests would check an old build.
// `onSpawn` gets the child process as soon as it runs.
async function startRelay({ tscPort, httpPort, args = [], onSpawn } = {}) {
  tscPort = tscPort || await freePort();
  httpPort = httpPort || await freePort();
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'trassenblick-relay-'));
  const relay = new Child(RELAY_BIN,
    ['-no-open', '-ip=127.0.0.1', `-port=${tscPort}`, `-http-port=${httpPort}`, ...args], { cwd });
  if (onSpawn) onSpawn(relay.proc);
  relay.port = httpPort;
  relay.url = `http://127.0.0.1:${httpPort}/`;
  await waitFor('relay', async () => (await fetch(relay.url + 'state')).ok);
  for (const [route, file, text] of [['', PAGE_FILE, fs.readFileSync(PAGE_FILE, 'utf8')],
    ['matcher.js', MATCHER_FILE, bundleMatcher(MATCHER_FILE)], ['page.js', PAGE_PARTS, bundlePage(PAGE_PARTS)]]) {
    const served = await (await fetch(relay.url + route)).text();
    if (served !== text) {
      await relay.stop();
      throw new Error(`the relay serves another ${route || 'page'} than ${path.relative(ROOT, file)}: build it first (cmake --build ${path.relative(ROOT, BUILD)})`);
    }
  }
  const stop = relay.stop.bind(relay);
  relay.stop = async () => { await stop(); fs.rmSync(cwd, { recursive: true, force: true }); };
  return relay;
}

module.exports = { ROOT, freePort, sleep, waitFor, startSim, startRelay };
