'use strict';
// A stand-in for the relay's state stream, so that a test can push exact
// states: the page is loaded from the real relay, and its request for
// "events" is redirected here.
const http = require('node:http');

class FakeEvents {
  constructor() {
    this.streams = new Set();
    this.status = 200;      // answer for the next stream requests
    this.requests = 0;
    this.lastData = 1700000000000;
    this.seq = 0;
  }

  async start() {
    this.server = http.createServer((req, res) => {
      this.requests++;
      if (this.status !== 200) {
        res.writeHead(this.status, { 'content-type': 'text/plain', 'access-control-allow-origin': '*' });
        res.end('nein\n');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      res.write('retry: 2000\n\n');
      this.streams.add(res);
      req.on('close', () => this.streams.delete(res));
    });
    await new Promise(r => this.server.listen(0, '127.0.0.1', r));
    this.url = `http://127.0.0.1:${this.server.address().port}/events`;
    return this;
  }

  async stop() {
    if (!this.server?.listening) return;
    this.dropAll();
    this.server.closeAllConnections();
    await new Promise(r => this.server.close(r));
  }

  // Ends every open stream (as a relay going away would).
  dropAll() {
    for (const res of this.streams) res.end();
    this.streams.clear();
  }

  // Routes the page's stream here and waits until it is open and the page
  // has loaded its stored route.
  async attach(page, url) {
    await page.route('**/events', route => route.continue({ url: this.url }));
    const before = this.requests;
    await page.goto(url);
    await this.waitForStream(before, page);
  }

  // With `page`, also until that page has loaded its stored route.
  async waitForStream(requestsBefore, page) {
    const end = Date.now() + 10000;
    while (this.requests <= requestsBefore || this.streams.size === 0) {
      if (Date.now() > end) throw new Error('the page did not open its event stream');
      await new Promise(r => setTimeout(r, 20));
    }
    if (page) await page.waitForFunction(() => typeof routeReady === 'boolean' && routeReady, null, { polling: 20 });
  }

  // Reloads the page and waits as attach does.
  async reload(page) {
    const before = this.requests;
    await page.reload();
    await this.waitForStream(before, page);
  }

  // A complete state of a connected session; fresh (a new lastData) unless
  // the fields say otherwise.
  state(fields = {}) {
    this.lastData += 250;
    return {
      relay: 'ok', tsc: 'connected', mode: 'push', loco: 'DB.:.BR 218.:.RE 5 Köln',
      lat: 50.94, lon: 6.96, heading: 1.5708, gradient: 0, tunnel: false, speed: 80,
      gameTime: '12:34:56', lastData: this.lastData, ...fields,
    };
  }

  // Sends one state and waits until the page has rendered it.
  async push(page, state) {
    const seq = ++this.seq;
    const frame = `data: ${JSON.stringify({ ...state, testSeq: seq })}\n\n`;
    for (const res of this.streams) res.write(frame);
    await page.waitForFunction(n => typeof last === 'object' && last !== null && last.testSeq === n, seq,
      { polling: 10 });
  }

  // Sends the states at once, as a burst, and waits until the page has
  // rendered the last.
  async pushBatch(page, states) {
    const seq = this.seq += states.length;
    const frames = states.map((state, k) => `data: ${JSON.stringify({ ...state, testSeq: seq - states.length + 1 + k })}\n\n`);
    for (const res of this.streams) res.write(frames.join(''));
    await page.waitForFunction(n => typeof last === 'object' && last !== null && last.testSeq === n, seq, { polling: 20 });
  }
}

// Shorthand for the common case: a connected state with these fields pushed.
async function pushAll(page, fake, list) {
  for (const fields of list) await fake.push(page, fake.state(fields));
}

module.exports = { FakeEvents, pushAll };
