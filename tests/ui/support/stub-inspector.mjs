// A stand-in for the Inspector server: the real page and static files (as the
// C++ handlers render them, through inspector_page_dump), a hand-written
// WebSocket feed on /_ws that the test drives, and /api/self.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const DUMP = process.env.FERROWS_PAGE_DUMP || path.resolve(here, '../../../build/tests/inspector_page_dump');
const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const SECURITY_HEADERS = {
  'Content-Security-Policy': "frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
};

// Runs the handler program; its output is the status line, the content type
// line, then the body.
function dump(args, input) {
  const out = spawnSync(DUMP, args, { input: input ?? '', maxBuffer: 16 << 20 });
  if (out.error) throw out.error;
  if (out.status !== 0) throw new Error(`inspector_page_dump failed: ${out.stderr}`);
  const first = out.stdout.indexOf(10);
  const second = out.stdout.indexOf(10, first + 1);
  return {
    status: Number(out.stdout.subarray(0, first).toString()),
    type: out.stdout.subarray(first + 1, second).toString(),
    body: out.stdout.subarray(second + 1),
  };
}

export function renderPage(bootstrap) {
  return dump(['page'], JSON.stringify(bootstrap));
}

// One server-to-client text frame (servers never mask).
function textFrame(text) {
  const payload = Buffer.from(text, 'utf8');
  const n = payload.length;
  let head;
  if (n < 126) head = Buffer.from([0x81, n]);
  else if (n < 65536) head = Buffer.from([0x81, 126, n >> 8, n & 0xff]);
  else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}

export async function startStubInspector({ port = 0, bootstrap = {}, self = {} } = {}) {
  const feeds = new Set();
  let feedWaiters = [];

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://stub');
    const answer = (status, type, body, extra = {}) => {
      res.writeHead(status, { ...extra, ...SECURITY_HEADERS, 'Content-Type': type });
      res.end(body);
    };
    if (url.pathname === '/') return answer(303, 'text/plain', '', { Location: '/http/in' });
    if (url.pathname === '/http/in') {
      const page = renderPage(bootstrap);
      return answer(page.status, page.type, page.body);
    }
    if (url.pathname.startsWith('/static/')) {
      const file = dump(['static', url.pathname.slice('/static/'.length)]);
      return answer(file.status, file.type, file.body);
    }
    if (url.pathname === '/api/self') {
      const body = JSON.stringify({
        conn_status: 'online', ferrows: [], pid: process.pid, service: 'ferrows-inspector',
        started_at: 0, stop_alerts: [], version: '0.0.77', workspace: null, ...self,
      });
      const cors = req.headers.origin ? { 'Access-Control-Allow-Origin': req.headers.origin } : {};
      return answer(200, 'application/json', body, cors);
    }
    return answer(404, 'text/plain', '');
  });

  server.on('upgrade', (req, socket) => {
    const key = req.headers['sec-websocket-key'];
    if (new URL(req.url, 'http://stub').pathname !== '/_ws' || !key) {
      socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const accept = createHash('sha1').update(key + WS_GUID).digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.on('error', () => {});
    socket.on('close', () => feeds.delete(socket));
    // Whatever the page sends is ignored, as the real feed does.
    socket.on('data', () => {});
    feeds.add(socket);
    const waiters = feedWaiters;
    feedWaiters = [];
    for (const w of waiters) w();
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const boundPort = server.address().port;

  return {
    port: boundPort,
    url: `http://127.0.0.1:${boundPort}/http/in`,
    setBootstrap(next) { bootstrap = next; },
    // Resolves once a page has opened the feed.
    waitForFeed() {
      if (feeds.size) return Promise.resolve();
      return new Promise((resolve) => feedWaiters.push(resolve));
    },
    sendRaw(text) {
      for (const s of feeds) s.write(textFrame(text));
    },
    send(message) { this.sendRaw(JSON.stringify(message)); },
    sendTxn(txn) { this.send({ type: 'txn', txn }); },
    // A close frame with no status, then the end of the connection.
    closeFeeds() {
      for (const s of feeds) {
        s.write(Buffer.from([0x88, 0x00]));
        s.end();
      }
      feeds.clear();
    },
    async close() {
      for (const s of feeds) s.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A server on `port` that answers /api/self with `status` and `body` (a text
// or an object), naming the asking page's Origin as the real one does.
export async function startPeer(port, { status = 200, body }) {
  const server = http.createServer((req, res) => {
    const cors = req.headers.origin ? { 'Access-Control-Allow-Origin': req.headers.origin } : {};
    if (req.url !== '/api/self') {
      res.writeHead(404, cors);
      return res.end();
    }
    res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
    res.end(typeof body === 'string' ? body : JSON.stringify(body));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    port,
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// `count` ports of the Inspector range that nothing listens on now, or null
// when fewer are free.
export async function freeInspectorPorts(count) {
  const free = [];
  for (let port = 4040; port < 4050 && free.length < count; port++) {
    const ok = await new Promise((resolve) => {
      const probe = http.createServer();
      probe.once('error', () => resolve(false));
      probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
    });
    if (ok) free.push(port);
  }
  return free.length < count ? null : free;
}
