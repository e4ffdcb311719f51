// The driver of scripts/demo: the whole program against the local fake
// service on this machine. It starts a small web server (the "local
// service"), the fake REST API and the fake edge server, writes a home folder
// whose .ferrows holds the account token, the edge's address and a saved
// ferrow "web" to the web server, then starts the program:
//
// - with a display, in its window (build/tests/window_host);
// - without one (or with --browser), through the bridge host
//   (build/tests/bridge_host), whose page opens in any browser on this
//   machine; the demo drives that page once itself in headless Chromium
//   (sign in, start "web", send traffic, look at the Inspector) and keeps
//   screenshots of each step.
//
// While it runs, a request goes to the ferrow's public address every few
// seconds, so the Inspector always has fresh traffic. Ctrl-C ends everything.
// --check: drive the page once without a window, report and exit (0 on
// success).
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { freePort, get } from '../tests/ui/support/net.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
const build = path.resolve(root, process.env.BUILD_DIR || 'build');
const programs = path.join(build, 'tests');
const shots = path.join(build, 'demo');

const TOKEN = 'frw_demo_account_token';
const EMAIL = 'newcomer@example.test';
const args = new Set(process.argv.slice(2));
const check = args.has('--check');
const useWindow = !check && !args.has('--browser') && Boolean(process.env.DISPLAY || process.env.WAYLAND_DISPLAY);

const children = [];
let work;

function say(line) {
  process.stdout.write(`demo: ${line}\n`);
}

function start(name, argv, { env } = {}) {
  const child = spawn(path.join(programs, name), argv, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const proc = { child, lines: [], stderr: '', waiters: [] };
  child.stderr.on('data', (d) => { proc.stderr += d; });
  child.on('exit', (code, signal) => {
    proc.exited = { code, signal };
    for (const w of proc.waiters) w();
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    proc.lines.push(line);
    for (const w of proc.waiters) w();
  });
  children.push(proc);
  return proc;
}

// The first output line that `match` accepts.
function line(proc, match, what) {
  return new Promise((resolve, reject) => {
    const look = () => {
      const found = proc.lines.find(match);
      if (found !== undefined) return resolve(found);
      if (proc.exited) reject(new Error(`${what} ended: ${proc.stderr.trim()}`));
    };
    proc.waiters.push(look);
    look();
  });
}

async function stopAll() {
  for (const proc of children) {
    if (proc.exited) continue;
    proc.child.stdin.end();
    proc.child.kill('SIGTERM');
  }
  if (work) await rm(work, { recursive: true, force: true });
}

// Drives the bridge host's page once in headless Chromium, as a newcomer
// would with a mouse, and keeps a screenshot of each step.
async function drivePage(pageUrl, publicUrl, inspectorUrl) {
  const { launchBrowser } = await import('../tests/ui/support/browser.mjs');
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const wait = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 120_000 });
    const shot = (name) => page.screenshot({ path: path.join(shots, name), fullPage: true });
    await page.goto(pageUrl);
    await wait(() => typeof startup !== 'undefined' && startup !== null);
    await page.evaluate(() => startup);
    await shot('1-sign-in.png');
    // The page unfolds the paste section by itself when it has a problem to
    // show (a session idle for 48 hours): open it only if it is still folded.
    if (!(await page.locator('#token-manual').evaluate((d) => d.open))) {
      await page.locator('#token-manual summary').click();
    }
    await page.locator('#token-input-page').fill(TOKEN);
    await page.getByRole('button', { name: 'Update Token' }).click();
    await wait(() => state.current === 2);
    say('signed in with the pasted token');
    await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
    await wait(() => document.querySelectorAll('.saved-ferrow').length > 0);
    await shot('2-saved-ferrows.png');
    await page.locator('.saved-ferrow .saved-start').first().click();
    await wait(() => state.current === 3);
    say(`ferrow "web" is online at ${publicUrl}`);
    const reply = await get(`${publicUrl}/hello-from-the-demo`);
    say(`a request through the public address answered ${reply.status}: ${reply.body.split('\n')[0]}`);
    await page.locator('#brand-link').click();
    await wait(() => !document.getElementById('open-inspector-btn').disabled);
    await shot('3-dashboard-connected.png');
    const inspector = await browser.context.newPage();
    await inspector.goto(`${inspectorUrl}/http/in`);
    await inspector.getByText('/hello-from-the-demo').first().waitFor({ timeout: 120_000 });
    await inspector.screenshot({ path: path.join(shots, '4-inspector.png'), fullPage: true });
    say('the request shows in the Inspector');
  } finally {
    await browser.close();
  }
}

async function main() {
  await mkdir(shots, { recursive: true });
  work = await mkdtemp(path.join(tmpdir(), 'ferrows-demo-'));
  const home = path.join(work, 'home');
  await mkdir(home);

  const local = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' });
    res.end(`Hello from the local service on this machine: ${req.method} ${req.url} at ${new Date().toISOString()}\n`);
  });
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  const localPort = local.address().port;
  const publicPort = await freePort();
  const inspectPort = await freePort();

  const routes = path.join(work, 'routes.json');
  await writeFile(routes, JSON.stringify([
    { method: 'POST', target: '/api/v1/auth/validate-token', status: 200, body: { valid: true, plan: {
      PlanCode: 'pro', PlanName: 'Pro', RPSLimit: 200, MaxFerrows: 5, BandwidthGBMonth: 75,
      SupportsHTTP: true, SupportsTCP: true, SupportsUDP: false, SupportsSMTP: false } } },
    { method: 'GET', target: '/api/v1/me', status: 200, body: { id: 'demo-user', email: EMAIL } },
    { method: 'GET', target: '/api/v1/me/active-ferrows', status: 200, body: { ferrows: [] } },
  ]));
  const apiCa = path.join(work, 'api-ca.pem');
  const api = start('fake_api', ['--https', apiCa, routes]);
  const apiBase = await line(api, () => true, 'the fake API');
  const edgeCa = path.join(work, 'edge-ca.pem');
  const edge = start('fake_edge', ['--port', '0', '--token', TOKEN, '--ferrow', String(publicPort), '--ca-out', edgeCa]);
  const edgeAddr = (await line(edge, (l) => l.startsWith('fake edge listening on '), 'the fake edge'))
    .slice('fake edge listening on '.length).trim();
  const anchors = path.join(work, 'anchors.pem');
  await writeFile(anchors, (await readFile(apiCa, 'utf8')) + (await readFile(edgeCa, 'utf8')));
  await writeFile(path.join(home, '.ferrows'), [
    `server_addr: "${edgeAddr}"`,
    `inspect_addr: "127.0.0.1:${inspectPort}"`,
    `auth_token: ${TOKEN}`,
    'ferrows:',
    '  web:',
    '    proto:',
    `      https: "localhost:${localPort}"`,
    '',
  ].join('\n'));

  const publicUrl = `http://127.0.0.1:${publicPort}`;
  const inspectorUrl = `http://127.0.0.1:${inspectPort}`;
  const hostArgs = ['--home', home, '--api-base', apiBase, '--token-check-base', apiBase, '--trust-anchors', anchors];
  say(`local service: http://127.0.0.1:${localPort} · fake API: ${apiBase} · fake edge: ${edgeAddr}`);

  let host;
  if (useWindow) {
    host = start('window_host', hostArgs);
    say('the Ferrows window is opening. The page asks for the token once (it has not seen you for 48 hours):');
    say(`  Token page → "Or paste a token manually" → ${TOKEN} → Update Token`);
    say('  then Ferrows → "web" → Start; the dashboard shows it online, and "Open traffic inspector" shows the requests.');
  } else {
    host = start('bridge_host', hostArgs);
    const pageUrl = await line(host, (l) => l.startsWith('http://'), 'the bridge host');
    await drivePage(pageUrl, publicUrl, inspectorUrl);
    say(`screenshots of each step: ${shots}`);
    if (check) return;
    say(`open the page in a browser on this machine: ${pageUrl}`);
    say(`  (sign in there with ${TOKEN}: each browser keeps its own 48-hour sign-in)`);
  }
  say(`public address of "web": ${publicUrl} · Inspector: ${inspectorUrl}`);
  say('a request goes to the public address every 5 seconds; Ctrl-C ends the demo.');

  let n = 0;
  const timer = setInterval(() => {
    n += 1;
    get(`${publicUrl}/demo-request-${n}`).catch(() => {});
  }, 5000);
  await new Promise((resolve) => {
    process.once('SIGINT', resolve);
    process.once('SIGTERM', resolve);
    host.child.once('exit', resolve);
  });
  clearInterval(timer);
  local.close();
}

main().then(
  async () => { await stopAll(); process.exit(0); },
  async (e) => { process.stderr.write(`demo: ${e.stack || e}\n`); await stopAll(); process.exit(1); },
);
