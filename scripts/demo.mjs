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
// seconds, so the Inspector always has fresh traffic; the demo says when
// these requests start failing and when they work again. Ctrl-C ends
// everything and removes what the demo made: the programs' home folder, their
// runtime folder and the browser's profile are all in one temporary folder,
// which is also the temporary folder (TMPDIR) of every program it starts and
// of Playwright. (Chromium's own temporary folder lies in the profile, or,
// when that path is too long for the browser's socket, in a folder of its
// own in /tmp, removed with the profile.) The first Ctrl-C says that the demo
// is stopping and starts nothing more; a further one hastens the stop (the
// programs and the browser are killed at once) but never skips the clean-up.
// --check: drive the page once without a window, report and exit (0 on
// success).
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { getSystemErrorMap } from 'node:util';
import { freePort, get } from '../tests/ui/support/net.mjs';
import { processesWith } from '../tests/ui/support/processes.mjs';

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
let browser;  // the launch of headless Chromium, once begun
let launched = false;  // whether that launch has settled
let running;  // main()
let hurry;  // resolved by a further Ctrl-C while the demo stops
const hurried = new Promise((resolve) => { hurry = resolve; });

// A failure the demo tells in one line, without a stack.
class Failure extends Error {}

function say(line) {
  process.stdout.write(`demo: ${line}\n`);
}
// A terminal that has gone (SIGHUP) must not end the demo before its
// clean-up.
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Lets the event loop run once more, so that a signal that came while this
// process was busy (loading a large module, say) has been heard: its handler
// runs in the loop's poll phase, between these two turns.
const signalsHeard = () => new Promise((resolve) => { setImmediate(() => setImmediate(resolve)); });

// A system error in words, with its code: "permission denied (EACCES)".
function why(e) {
  const [, text] = getSystemErrorMap().get(e.errno) ?? [];
  if (text) return `${text} (${e.code})`;
  return e.code && !e.message.includes(e.code) ? `${e.message} (${e.code})` : e.message;
}

// Ends the demo once, whatever asks first (the end of main, a program that
// could not start, Ctrl-C): stops the browser and the programs, removes the
// temporary folder.
let ending;
function end(code, message) {
  ending ??= (async () => {
    if (message) process.stderr.write(`demo: ${message}\n`);
    await stopAll();
    process.exit(code);
  })();
  return ending;
}

// Ctrl-C (or SIGTERM, SIGHUP): the first says so and ends the demo; a
// further one, while it stops, kills what still runs at once.
let signalled = 0;
function onSignal() {
  signalled += 1;
  if (signalled === 1) {
    say('stopping: ending the browser and the programs and removing the demo\'s files (Ctrl-C again to hurry)');
    end(0);
  } else if (signalled === 2) {
    say('hurrying: killing what still runs, then removing the demo\'s files');
    hurry();
  }
}

function start(name, argv, { env } = {}) {
  if (ending) throw new Failure('ending');  // nothing new once the demo ends
  const file = path.join(programs, name);
  const child = spawn(file, argv, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const proc = { child, lines: [], stderr: '', waiters: [] };
  child.stderr.on('data', (d) => { proc.stderr += d; });
  child.stdin.on('error', () => {});  // a program that ended early: nothing to tell it
  const ended = (how) => {
    proc.exited ??= how;
    for (const w of proc.waiters) w();
  };
  child.on('exit', (code, signal) => ended({ code, signal }));
  child.on('error', (e) => {
    ended({ error: e });
    if (!e.syscall?.startsWith('spawn')) return end(1, `${name}: ${e.message}`);
    return end(1, `could not start ${file}: ${why(e)}`);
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
      if (proc.exited) reject(new Failure(`${what} ended: ${proc.stderr.trim()}`));
    };
    proc.waiters.push(look);
    look();
  });
}

// The browser's processes: those whose command line names its profile, which
// lies in the demo's temporary folder (the browser's own helpers included,
// which Playwright starts in a process group of their own).
function killBrowser() {
  if (!work) return;
  for (const pid of processesWith('cmdline', path.join(work, 'ferrows-ui-'))) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* ended meanwhile */ }
  }
}

// Closes the browser. A launch under way cannot be called off: its browser
// is killed instead (again every 200 ms, for a browser the launch starts
// only now), which ends the launch. A further Ctrl-C kills a browser that
// is slow to close, and stops waiting for a launch that does not end.
async function stopBrowser() {
  if (!browser) return;
  const closed = browser.then((b) => b.close()).catch(() => {});
  while (!launched && signalled < 2) {
    killBrowser();
    await Promise.race([closed, sleep(200)]);
  }
  await Promise.race([closed, hurried.then(killBrowser)]);
}

// Stops every program, waiting for each to end (10 s at most, or until a
// further Ctrl-C, then kills it).
function stopProgram(proc) {
  return new Promise((resolve) => {
    const kill = () => { if (!proc.exited) proc.child.kill('SIGKILL'); };
    const timer = setTimeout(kill, 10_000);
    hurried.then(kill);
    proc.waiters.push(() => {
      if (!proc.exited) return;
      clearTimeout(timer);
      resolve();
    });
    proc.child.stdin.end();
    proc.child.kill('SIGTERM');
  });
}

// Closes the browser and stops the programs; then waits for main, which
// starts nothing new meanwhile and whose steps end once they are gone (3 s at
// most, or until a further Ctrl-C: a new page asked of a browser while it
// closes never comes, and nothing else it could still do writes in the
// temporary folder), and removes the temporary folder.
async function stopAll() {
  await Promise.all([stopBrowser(), ...children.filter((proc) => !proc.exited).map(stopProgram)]);
  await Promise.race([running?.catch(() => {}), sleep(3000), hurried]);
  // A program that has just ended may still have had a file being written.
  if (work) await rm(work, { recursive: true, force: true, maxRetries: 5 });
  // The browser's temporary folder, where it lay apart in /tmp (named after
  // this process), if a hurried stop did not wait for the browser's close.
  const apart = readdirSync('/tmp').filter((name) => name.startsWith(`ferrows-ui-${process.pid}-`));
  await Promise.all(apart.map((name) => rm(path.join('/tmp', name), { recursive: true, force: true, maxRetries: 5 })));
}

// Why Playwright could not start the browser, in a few words: how the browser
// ended, else the first line of Playwright's message.
function whyNoBrowser(e) {
  const exit = /<process did exit: exitCode=(\S+), signal=(\S+)>/.exec(e.message);
  if (exit) return exit[2] !== 'null' ? `it ended on ${exit[2]}` : `it ended with status ${exit[1]}`;
  return e.message.split('\n')[0].replace(/^\w+\.\w+: /, '');
}

// Drives the bridge host's page once in headless Chromium, as a newcomer
// would with a mouse, and keeps a screenshot of each step.
async function drivePage(pageUrl, publicUrl, inspectorUrl) {
  const { launchBrowser } = await import('../tests/ui/support/browser.mjs');
  // (the import keeps this process busy for a while: a Ctrl-C meanwhile is
  // heard only now)
  await signalsHeard();
  if (ending) throw new Failure('ending');
  say('opening the page in headless Chromium');
  // The demo closes the browser itself when it ends (Playwright's own Ctrl-C
  // handling would end the process before the temporary folder is removed),
  // once: a second close would not wait for the first.
  browser = launchBrowser({ under: work, signals: false }).then((b) => {
    let closing;
    return { context: b.context, close: () => (closing ??= b.close()) };
  }, (e) => {
    throw new Failure(`could not start the headless browser ${process.env.CHROMIUM || '/usr/bin/chromium'}: ${whyNoBrowser(e)}`);
  }).finally(() => { launched = true; });
  const { context, close } = await browser;
  try {
    // Ctrl-C during the launch: the browser is being closed already (a new
    // page asked of it now would never come).
    if (ending) throw new Failure('ending');
    const page = await context.newPage();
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
    const inspector = await context.newPage();
    await inspector.goto(`${inspectorUrl}/http/in`);
    await inspector.getByText('/hello-from-the-demo').first().waitFor({ timeout: 120_000 });
    await inspector.screenshot({ path: path.join(shots, '4-inspector.png'), fullPage: true });
    say('the request shows in the Inspector');
  } finally {
    await close();
  }
}

async function main() {
  await mkdir(shots, { recursive: true });
  work = await mkdtemp(path.join(tmpdir(), 'ferrows-demo-'));
  // Whatever the programs, the browser and Playwright make in the temporary
  // folder goes into this one (set before Playwright is loaded, which reads
  // it then and at each launch).
  process.env.TMPDIR = work;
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
    say(`  on the Token page, under "Or paste a token manually", paste ${TOKEN} → Update Token`);
    say('  then Ferrows → "web" → Start; the dashboard shows it online, and "Open traffic inspector" shows the requests.');
  } else {
    host = start('bridge_host', hostArgs);
    const pageUrl = await line(host, (l) => l.startsWith('http://'), 'the bridge host');
    await drivePage(pageUrl, publicUrl, inspectorUrl);
    say(`screenshots of each step: ${shots}`);
    if (check) return;
    say(`open the page in a browser on this machine: ${pageUrl}`);
    say('  each browser keeps its own 48-hour sign-in, so in a browser new to the page it starts locked');
    say('  and stops "web" (its public address then accepts each connection and closes it unanswered);');
    say(`  sign in there with ${TOKEN}, then Ferrows → "web" → Start brings it up again.`);
  }
  say(`public address of "web": ${publicUrl} · Inspector: ${inspectorUrl}`);
  say('a request goes to the public address every 5 seconds; Ctrl-C ends the demo.');

  // One line when the requests start failing and one when they work again
  // (the headless run has just seen one work); a request unanswered after
  // 4 s counts as failed, and an answer older than the last one heard is
  // not news.
  let working = useWindow ? undefined : true;
  let n = 0;
  let heard = 0;
  const report = (sent, ok, what) => {
    if (sent < heard || ending) return;
    heard = sent;
    if (ok === working) return;
    say(ok ? `requests through the public address ${working === undefined ? 'work' : 'work again'}: ${what}`
      : `requests through the public address fail: ${what}`);
    working = ok;
  };
  setInterval(() => {
    n += 1;
    const sent = n;
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ late: true }), 4000); });
    Promise.race([get(`${publicUrl}/demo-request-${sent}`), late]).then(
      (reply) => (reply.late ? report(sent, false, 'no answer within 4 s')
        : report(sent, reply.status < 400, `HTTP ${reply.status}`)),
      (e) => report(sent, false, why(e)),
    ).finally(() => clearTimeout(timer));
  }, 5000);
  await new Promise((resolve) => {
    host.waiters.push(() => host.exited && resolve());
    if (host.exited) resolve();
  });
}

for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, onSignal);
running = main();
// Ctrl-C in a terminal reaches the whole group: a program may end of it
// before this process has heard of it, so a failure waits a moment for the
// signal, which ends the demo quietly instead.
running.then(() => end(0), (e) => setTimeout(() => end(1, e instanceof Failure ? e.message : e.stack || e), 250));
