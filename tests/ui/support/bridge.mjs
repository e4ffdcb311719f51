// End-to-end harness: the real page in Chromium against the program's real
// start-up, state and commands (the bridge host), with the fake REST API and,
// when asked, the fake edge server, each in a process of its own, all on
// 127.0.0.1 with a test CA made for this run.
//
// Exported functions (their names and options stay as they are):
//
//   startBridge(options) -> Promise<Bridge>
//     options.routes      fake API routes to start with: [{method, target, status, body}]
//                         (body: any JSON value, or a string sent as it is)
//     options.edge        false (default), or {token, ferrowPorts: [PORT...]}: starts the
//                         fake edge (accepting only `token` when given) and writes its
//                         address as server_addr; the n-th ferrow of every run gets the
//                         n-th port
//     options.config      more lines of the home folder's .ferrows (YAML), e.g.
//                         'auth_token: tok\n'; the Inspector is disabled unless it says
//                         inspect_addr itself; no server_addr when options.edge is given
//     options.env         more environment for the bridge host (e.g. {SPDLOG_LEVEL: 'info'})
//     options.plainApi    true: the fake API speaks plain HTTP (the program's live event
//                         streams use plain ws:// on a loopback host, so they need it)
//     options.pingIntervalMs  the engine's keep-alive interval (each answered ping is a
//                         "state-changed"); a long one keeps the events to those a test causes
//   Bridge:
//     pageUrl, wsUrl, origin   where the page and the page API are
//     apiBase                  the fake API's base URL (both the service API base and
//                              the token check's base point there)
//     edgeAddr                 the fake edge's host:port (null without an edge)
//     home                     the temporary home folder (its .ferrows is the config)
//     opened                   URLs handed to the "system handler" (open-URL), in order
//     restarts                 how many restarts were asked for
//     apiRequests()            'METHOD target' of each request the fake API received
//     wsUpgrades()             the target of each WebSocket upgrade the fake API received
//     pushEvent(text)          sends `text` as a text message on every open event stream
//     route(route)             adds or replaces a fake API route while running
//     waitFor(predicate)       resolves once predicate() is true, re-checked whenever
//                              a program prints a line or writes to its stderr (no timers)
//     hostProcess.stderr       what the bridge host has written to stderr (its log)
//     openPage(context, {viewport}) -> {page, problems}: the page, started up
//     stop()                   ends every process and removes the home folder
//
//   sendRaw(page, wsUrl, text) -> Promise<object>: from inside `page`, opens a
//     WebSocket of its own, sends `text` as it is and resolves with the first
//     answer (parsed), or rejects when the connection is refused or closes.
//
// Program paths: FERROWS_BRIDGE_HOST, FERROWS_FAKE_API, FERROWS_FAKE_EDGE
// (default: the build/ tree of this checkout). CTest runs every *.test.mjs
// under tests/ui/bridge/ with them set, one entry per file (ui_bridge.*); a
// test directory of its own needs a ferrows_ui_test with the same ENV
// (tests/CMakeLists.txt).
// Each startBridge() makes its own processes, ports, CA and home folder, so
// test files may run side by side; the Inspector is off unless the config
// names an address (the 4040-4049 ports are shared with other tests).
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const BUILD_TESTS = path.resolve(here, '../../../build/tests');
const program = (env, name) => process.env[env] || path.join(BUILD_TESTS, name);

// A child process whose stdout lines are collected; `lines` grows as they come.
function startProcess(file, args, { env, onLine } = {}) {
  const child = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const proc = { child, lines: [], stderr: '', exited: null };
  proc.done = new Promise((resolve) => child.on('exit', (code, signal) => {
    proc.exited = { code, signal };
    onLine?.();
    resolve();
  }));
  child.on('error', (e) => { proc.stderr += `${e.message}\n`; });
  child.stderr.on('data', (d) => {
    proc.stderr += d;
    onLine?.();
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    proc.lines.push(line);
    onLine?.();
  });
  return proc;
}

function stopProcess(proc) {
  if (!proc || proc.exited) return Promise.resolve();
  proc.child.stdin.end();
  proc.child.kill('SIGTERM');
  return proc.done;
}

// A signed-in account on the Pro plan: the fake API's answers for the page's
// token check, its account and its other machines' ferrows.
export const PRO_PLAN = Object.freeze({
  PlanCode: 'pro', PlanName: 'Pro', RPSLimit: 200, MaxFerrows: 5, BandwidthGBMonth: 75,
  SupportsHTTP: true, SupportsTCP: true, SupportsUDP: false, SupportsSMTP: false,
});
export const SIGNED_IN_ROUTES = Object.freeze([
  { method: 'POST', target: '/api/v1/auth/validate-token', status: 200, body: { valid: true, plan: PRO_PLAN } },
  { method: 'GET', target: '/api/v1/me', status: 200, body: { id: 'u-1', email: 'dev@example.test' } },
  { method: 'GET', target: '/api/v1/me/active-ferrows', status: 200, body: { ferrows: [] } },
]);

export async function startBridge({ routes = [], edge = false, config = '', env = {}, plainApi = false, pingIntervalMs } = {}) {
  const work = await mkdtemp(path.join(tmpdir(), 'ferrows-bridge-'));
  const home = path.join(work, 'home');
  const procs = [];
  const waiters = new Set();
  const poke = () => { for (const w of [...waiters]) w(); };

  // Resolves with `value()` once it is not undefined; fails when `proc` ends first.
  const until = (value, proc, what) => new Promise((resolve, reject) => {
    const check = () => {
      const v = value();
      if (v !== undefined) { waiters.delete(check); resolve(v); return; }
      if (proc.exited) {
        waiters.delete(check);
        reject(new Error(`${what}: the program ended (${JSON.stringify(proc.exited)}): ${proc.stderr}`));
      }
    };
    waiters.add(check);
    check();
  });

  const bridge = {
    home,
    edgeAddr: null,
    opened: [],
    restarts: 0,
    apiRequests: () => api.lines.slice(1).filter((l) => /^[A-Z]+ \S/.test(l)),
    wsUpgrades: () => api.lines.slice(1).filter((l) => l.startsWith('WS ')).map((l) => l.slice(3)),
    pushEvent(text) {
      api.child.stdin.write(`ws ${text.replace(/\n/g, ' ')}\n`);
    },
    async route(r) {
      const before = api.lines.filter((l) => l === 'ok').length;
      api.child.stdin.write(`${JSON.stringify(r)}\n`);
      await until(() => (api.lines.filter((l) => l === 'ok').length > before ? true : undefined), api, 'route');
    },
    waitFor(predicate) {
      return until(() => (predicate() ? true : undefined), host, 'waitFor');
    },
    async openPage(context, { viewport } = {}) {
      const page = await context.newPage();
      if (viewport) await page.setViewportSize(viewport);
      const problems = [];
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      await page.goto(bridge.pageUrl);
      await page.waitForFunction(() => window.__ferows !== undefined);
      return { page, problems };
    },
    async stop() {
      await Promise.all(procs.map(stopProcess));
      await rm(work, { recursive: true, force: true });
    },
  };
  let api;
  let host;

  try {
    await mkdir(home);

    const routesFile = path.join(work, 'routes.json');
    const apiCa = path.join(work, 'api-ca.pem');
    await writeFile(routesFile, JSON.stringify(routes));
    api = startProcess(program('FERROWS_FAKE_API', 'fake_api'),
      plainApi ? [routesFile] : ['--https', apiCa, routesFile], { onLine: poke });
    procs.push(api);
    bridge.apiBase = await until(() => api.lines[0], api, 'fake API');
    let anchors = plainApi ? '' : await readFile(apiCa, 'utf8');

    let configText = '';
    if (edge) {
      const edgeCa = path.join(work, 'edge-ca.pem');
      const args = ['--port', '0', '--ca-out', edgeCa];
      if (edge.token) args.push('--token', edge.token);
      for (const p of edge.ferrowPorts || []) args.push('--ferrow', String(p));
      const edgeProc = startProcess(program('FERROWS_FAKE_EDGE', 'fake_edge'), args, { onLine: poke });
      procs.push(edgeProc);
      const listening = await until(() => edgeProc.lines.find((l) => l.startsWith('fake edge listening on ')),
        edgeProc, 'fake edge');
      bridge.edgeAddr = listening.slice('fake edge listening on '.length).trim();
      bridge.edgeLines = edgeProc.lines;
      anchors += await readFile(edgeCa, 'utf8');
      configText += `server_addr: "${bridge.edgeAddr}"\n`;
    }
    if (!/^inspect_addr\s*:/m.test(config)) configText += 'inspect_addr: disabled\n';
    await writeFile(path.join(home, '.ferrows'), configText + config);
    const anchorsFile = path.join(work, 'anchors.pem');
    await writeFile(anchorsFile, anchors);

    host = startProcess(program('FERROWS_BRIDGE_HOST', 'bridge_host'), [
      '--home', home,
      '--api-base', bridge.apiBase,
      '--token-check-base', bridge.apiBase,
      ...(anchors ? ['--trust-anchors', anchorsFile] : []),
      ...(pingIntervalMs ? ['--ping-interval-ms', String(pingIntervalMs)] : []),
    ], {
      env,
      onLine: () => {
        const lines = host.lines;
        for (let i = bridge.seen ?? 2; i < lines.length; i++) {
          if (lines[i].startsWith('open ')) bridge.opened.push(lines[i].slice(5));
          else if (lines[i] === 'restart') bridge.restarts += 1;
        }
        bridge.seen = Math.max(bridge.seen ?? 2, lines.length);
        poke();
      },
    });
    procs.push(host);
    bridge.hostProcess = host;
    bridge.pageUrl = await until(() => host.lines[0], host, 'bridge host');
    bridge.wsUrl = await until(() => host.lines[1], host, 'bridge host');
    bridge.origin = new URL(bridge.pageUrl).origin;
    return bridge;
  } catch (e) {
    await bridge.stop();
    throw e;
  }
}

export function sendRaw(page, wsUrl, text) {
  return page.evaluate(([url, message]) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.onopen = () => ws.send(message);
    ws.onmessage = (m) => { resolve(JSON.parse(m.data)); ws.close(); };
    ws.onclose = () => reject(new Error('the bridge refused or closed the connection'));
  }), [wsUrl, text]);
}
