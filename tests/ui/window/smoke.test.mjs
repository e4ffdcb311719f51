// The real window under Xvfb: the program (with a probe on its window) opens
// the embedded page in WebKitGTK with a temporary HOME and XDG folders, drives
// it through the page API against the real commands and reports; run twice on
// one data folder to see local storage survive a restart. `ferrows` itself
// opens its window there too, and says why when there is no display.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { processesWith } from '../support/processes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, '..', 'artifacts');
const PROGRAM = process.env.FERROWS_WINDOW_SMOKE;
const FERROWS = process.env.FERROWS_PROGRAM;
mkdirSync(ARTIFACTS, { recursive: true });

const work = mkdtempSync(path.join(tmpdir(), 'ferrows-window-'));
after(() => rmSync(work, { recursive: true, force: true }));
const home = path.join(work, 'home');
mkdirSync(home);
writeFileSync(path.join(home, '.ferrows'), 'auth_token: smoke-token\n');
// The program keeps its deep-link socket in the runtime folder, and a
// socket's path has at most 107 bytes: with a long TMPDIR, the runtime
// folder lies apart in /tmp.
let runtime = path.join(work, 'runtime');
if (Buffer.byteLength(path.join(runtime, 'ferrows', 'deep-link.sock')) > 107) {
  runtime = mkdtempSync('/tmp/ferrows-window-run-');
  after(() => rmSync(runtime, { recursive: true, force: true }));
}
mkdirSync(runtime, { recursive: true, mode: 0o700 });
const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(work, 'data'),
  XDG_CONFIG_HOME: path.join(work, 'config'), XDG_CACHE_HOME: path.join(work, 'cache'), XDG_RUNTIME_DIR: runtime };

// The system's handler of mailto: links, as GIO finds it from the XDG folders:
// a stand-in that writes down the address it was given.
const handled = path.join(work, 'handled.txt');
const handler = path.join(work, 'mail-handler.sh');
writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${handled}'\n`, { mode: 0o755 });
mkdirSync(path.join(env.XDG_DATA_HOME, 'applications'), { recursive: true });
writeFileSync(path.join(env.XDG_DATA_HOME, 'applications', 'ferrows-test-mail.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test mail\nExec=${handler} %u\nMimeType=x-scheme-handler/mailto;\n`);
// The system's browser, likewise: web addresses are written down, never shown.
const browsed = path.join(work, 'browsed.txt');
const browser = path.join(work, 'browser.sh');
writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${browsed}'\n`, { mode: 0o755 });
writeFileSync(path.join(env.XDG_DATA_HOME, 'applications', 'ferrows-test-browser.desktop'),
  `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browser} %u\n` +
  'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
mkdirSync(env.XDG_CONFIG_HOME, { recursive: true });
writeFileSync(path.join(env.XDG_CONFIG_HOME, 'mimeapps.list'),
  '[Default Applications]\nx-scheme-handler/mailto=ferrows-test-mail.desktop\n' +
  'x-scheme-handler/http=ferrows-test-browser.desktop\nx-scheme-handler/https=ferrows-test-browser.desktop\n');

// Waits (up to 30 s) for a stand-in handler to have written `file`; its text.
function handledText(file) {
  return spawnSync('sh', ['-c', 'for i in $(seq 1 300); do [ -s "$0" ] && break; sleep 0.1; done; cat "$0"', file],
    { encoding: 'utf8' }).stdout;
}

// Runs `args` under xvfb-run in a process group of its own; resolves with
// its status, signal, output and whether it timed out. A run that times out
// has its whole group ended (xvfb-run's shell dies of a signal without ending
// its X server: ending xvfb-run alone left Xvfb running), first politely, so
// the server removes its lock files, then for good; after any run the group's
// stragglers are ended too, and so are the groups still running when this
// process exits. xvfb-run's own folder, which it cannot remove when it dies
// of a signal, is made in a temporary folder of the run's, removed after it.
const groups = new Set();
process.on('exit', () => { for (const pid of groups) signalGroup(pid, 'SIGKILL'); });

function signalGroup(pid, signal) {
  try { process.kill(-pid, signal); } catch (e) { if (e.code !== 'ESRCH') throw e; }
}

// Waits for the group to have no member left (an X server may take a moment
// to go); one that is still there after the SIGKILL is not waited for forever.
async function groupGone(pid) {
  for (let i = 0; i < 400; i++) {
    try { process.kill(-pid, 0); } catch (e) { if (e.code === 'ESRCH') return; throw e; }
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

function runUnderXvfb(args, { timeout = 120_000, env: runEnv = env } = {}) {
  const scratch = mkdtempSync(path.join(work, 'xvfb-run-'));
  return new Promise((resolve, reject) => {
    const child = spawn('xvfb-run', args, { env: { ...runEnv, TMPDIR: scratch }, detached: true,
      stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '', stderr = '', timedOut = false, status = null, signal = null, last;
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const ending = () => {
      signalGroup(child.pid, 'SIGTERM');
      last ??= setTimeout(() => signalGroup(child.pid, 'SIGKILL'), 10_000);
    };
    const timer = setTimeout(() => { timedOut = true; ending(); }, timeout);
    let settled = false;
    const done = async (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (child.pid) await groupGone(child.pid);
      clearTimeout(last);
      groups.delete(child.pid);
      rmSync(scratch, { recursive: true, force: true });
      if (error) reject(error); else resolve({ status, signal, stdout, stderr, timedOut });
    };
    child.on('spawn', () => groups.add(child.pid));
    child.on('error', done);
    // Whatever of the group outlives xvfb-run (a program's own children) is
    // ended; the output is whole once every holder of its pipes is gone.
    child.on('exit', (code, sig) => { status = code; signal = sig; ending(); });
    child.on('close', () => done());
  });
}

// runUnderXvfb for the tests: a run that could not start or did not end
// says why (a missing xvfb-run would otherwise show as a bare status null).
async function underXvfb(args, options) {
  let run;
  try {
    run = await runUnderXvfb(args, options);
  } catch (e) {
    if (e.code === 'ENOENT') assert.fail('xvfb-run is not installed (Debian package xvfb; scripts/setup installs it)');
    throw e;
  }
  if (run.timedOut) assert.fail(`xvfb-run ${args.join(' ')}: timed out\n${run.stderr}`);
  return run;
}

// The processes of this user whose environment holds FERROWS_XVFB_MARK=marker.
function markedProcesses(marker) {
  return processesWith('environ', `\0FERROWS_XVFB_MARK=${marker}\0`).map((pid) => {
    let name = '?';
    try { name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch {}
    return { pid, name };
  });
}

// A window program that dies of a signal writes the stack of the thread that
// took it (tests/support/programs/crash_stack.hpp): exported functions by
// their mangled names, the rest as file and offset. `output` with the names
// demangled and the program's unnamed frames named (function, file and line),
// for the failure's message.
function withCrashStack(output) {
  if (!output.includes('*** fatal signal')) return output;
  const frames = [...output.matchAll(/^(\/\S+?)\(\+(0x[0-9a-f]+)\)\[0x[0-9a-f]+\]$/gm)]
    .filter(([, file]) => file === PROGRAM || file === FERROWS);
  const named = frames.map(([line, file, offset]) => {
    // The frame's address is where its call returns to: the call is the byte before.
    const at = `0x${(BigInt(offset) - 1n).toString(16)}`;
    const where = spawnSync('addr2line', ['-f', '-C', '-i', '-p', '-e', file, at], { encoding: 'utf8' }).stdout.trim();
    return `${line}\n    ${where.replaceAll('\n', '\n    ')}`;
  });
  const demangled = spawnSync('c++filt', { input: output, encoding: 'utf8' }).stdout || output;
  return `${demangled}\n*** the program's unnamed frames, named:\n${named.join('\n')}\n`;
}

function runWindowProgram(screenshot, args, extraEnv = {}) {
  return underXvfb(['-a', '-s', '-screen 0 1600x1200x24', PROGRAM, '--screenshot', screenshot, ...args],
    { env: { ...env, ...extraEnv } });
}

async function runWindow(screenshot, links = ['FERROWS://invite/window-token?x=1'], extraEnv = {}) {
  const run = await runWindowProgram(screenshot, links, extraEnv);
  assert.equal(run.status, 0, withCrashStack(run.stderr));
  // The page API's secret (64 hex digits) shows up in no output.
  assert.doesNotMatch(run.stdout + run.stderr, /[0-9a-f]{64}/i);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

test('the window shows the page and serves the page API; local storage survives a restart', { skip: !PROGRAM }, async () => {
  const shot = path.join(work, 'first.png');
  const first = await runWindow(shot);
  copyFileSync(shot, path.join(ARTIFACTS, 'window-webkit.png'));

  assert.deepEqual(first.requested, { width: 1280, height: 1024, minWidth: 1024, minHeight: 700, maximized: true });
  assert.equal(first.probeOk, true, JSON.stringify(first.probe));
  const p = first.probe;
  assert.equal(p.title, 'Ferrows — GUI Client');
  assert.equal(p.version, '0.0.77');      // app_version over the real bridge
  assert.equal(p.config.authToken, 'smoke-token'); // get_config through the real dispatcher
  assert.equal(p.config.configError, null);
  assert.equal(p.appVersion, '0.0.77');
  assert.equal(p.footer, '0.0.77');
  assert.equal(p.unknownCommand, 'Command no_such_command not found'); // rejects with the text itself
  assert.equal(p.fileRefused, 'Not allowed to open url file:///etc/passwd');
  assert.equal(p.fileOpened, undefined);
  // An allowed address goes to the system's handler (which runs on its own;
  // wait for it to have written).
  assert.equal(p.mailOpened, true, p.mailRefused);
  assert.equal(handledText(handled), 'mailto:smoke@example.test\n');
  // The payload arrives whole, markup and quotes included, as data.
  assert.deepEqual(p.event, { text: '</script><b>"quoted"</b> \'single\' \u2028' });
  // The start-up link waited until the page listened for invites, and the
  // page's invitation dialog shows the token's first ten characters.
  assert.equal(p.invite, 'window-tok...');
  assert.equal(p.frameApiType, 'undefined'); // frames get no page API
  // Only the top frame's page API reaches the commands: frames posting to the
  // message handler themselves are refused, and so is a message without the
  // page API's secret; a same-origin frame may go through its parent's API.
  const refused = 'The page API is not available here';
  assert.deepEqual(p.sandboxedFrame, { viaParent: 'blocked', refused });
  assert.deepEqual(p.sameOriginFrame, { viaParent: '0.0.77', refused });
  assert.equal(p.topDirect, refused);
  assert.equal(p.configAfter, 'smoke-token');
  // The CSS runtime renders the theme in WebKitGTK too.
  assert.equal(p.navColour, 'rgb(27, 26, 24)');
  assert.equal(p.dotColour, 'rgb(255, 107, 107)');
  assert.equal(p.storedBefore, null);
  assert.equal(first.screenshot.ok, true, first.screenshot.error);
  assert.ok(first.screenshot.colours > 20, `only ${first.screenshot.colours} colours: a blank page`);

  const second = await runWindow(path.join(work, 'second.png'));
  assert.equal(second.probe.storedBefore, 'kept');
});

test('the probe without a link ends with its report and screenshot', { skip: !PROGRAM }, async () => {
  const shot = path.join(work, 'no-link.png');
  const report = await runWindow(shot, []);
  assert.equal(report.probeOk, true, JSON.stringify(report.probe));
  assert.equal(report.probe.invite, undefined);
  assert.equal(report.probe.footer, '0.0.77');
  assert.equal(report.screenshot.ok, true, report.screenshot.error);
  assert.equal(report.screenshot.error, undefined);
  assert.ok(existsSync(shot));
});

// The sign-in page is the program's own address, opened whatever its base
// looks like (an IPv6 literal here, which the page's own open rule refuses).
test('browser sign-in opens its authorize page, an IPv6 base included', { skip: !PROGRAM }, async () => {
  const report = await runWindow(path.join(work, 'sign-in.png'), [], { FEROWS_API_BASE_URL: 'http://[::1]:9' });
  assert.equal(report.probeOk, true, JSON.stringify(report.probe));
  assert.equal(report.probe.signIn.status, 'waiting', JSON.stringify(report.probe.signIn));
  assert.match(handledText(browsed), /^http:\/\/\[::1\]:9\/cli\/authorize\?callback=http:\/\/127\.0\.0\.1:\d+&state=\S+\n$/);
});

// Each event goes to the page as the arguments of a call the window makes;
// nothing of it may stay behind once the page has it. A kept copy of each
// would add 300 MiB here.
test('the window keeps nothing of the events it sends: 300 events of 1 MiB', { skip: !PROGRAM }, async () => {
  const report = await runWindow(path.join(work, 'flood.png'), ['--flood', '300']);
  assert.equal(report.probeOk, true, JSON.stringify(report.probe));
  assert.deepEqual(report.probe, { count: 320, whole: 320 });
  assert.equal(report.flood.delivered, 320);
  const grown = report.flood.residentAfterKiB - report.flood.residentBeforeKiB;
  assert.ok(grown < 64 * 1024, `resident size grew by ${grown} KiB over 300 events`);
});

// The window closes while later instances hand over links every 2 ms and
// its close is held 2 s (by a sign-in that never lets go): from the moment
// it starts to close no link is taken (their senders keep them: the socket
// is gone, or no answer comes), and nothing reaches the destroyed view or
// runs off the main thread: any GLib critical (a call on a freed view) ends
// the program here.
test('links arriving while the window closes are not taken, and nothing reaches the closed view',
  { skip: !PROGRAM }, async () => {
    const report = await runWindow(path.join(work, 'closing.png'), ['--close-with-links', '10'],
      { G_DEBUG: 'fatal-criticals' });
    const late = report.lateLinks;
    assert.ok(late.takenBefore >= 10, JSON.stringify(late));
    assert.equal(late.takenAfterClose, 0, JSON.stringify(late));
    assert.ok(late.refusedAfterClose + late.ownAfterClose > 0, JSON.stringify(late));
  });

// The sanitized build's leak check covers what is made with the window's
// view: a leak of ours made while the view is made (a block hung on the view
// and never freed, holding a second block) is reported when the view goes,
// from the function that made it. The blocks of WebKit's own that every view
// leaves behind are not: the other cases here end with status 0 in the same
// build.
const sanitized = !!PROGRAM && /libasan|libclang_rt\.asan/.test(spawnSync('ldd', [PROGRAM], { encoding: 'utf8' }).stdout ?? '');
test('the sanitized build reports a leak of ours made with the window view', { skip: !sanitized }, async () => {
  const run = await runWindowProgram(path.join(work, 'leak.png'), ['--plant-leak', '4096']);
  assert.notEqual(run.status, 0, run.stderr);
  assert.match(run.stderr, /ERROR: LeakSanitizer: detected memory leaks/, run.stderr);
  assert.match(run.stderr, /leak of 4096 byte\(s\) in 1 object\(s\) allocated from:\n(?:\s+#\d+ .*\n)*?\s+#\d+ .*\bplant_view_leak\b/,
    run.stderr);
});

test('ferrows opens its window under Xvfb, with the class of its desktop entry and its icon', { skip: !FERROWS }, async () => {
  // Waits for the window's title and its icon (the toolkit sets the icon
  // just after the window appears) to show up, reads its class and the sizes
  // of its icon, then ends the program.
  const script = `"$0" & pid=$!
for i in $(seq 1 600); do
  id=$(xwininfo -root -tree | grep '"Ferrows"' | head -n 1 | awk '{print $1}')
  [ -n "$id" ] && xprop -id "$id" _NET_WM_ICON 2>/dev/null | grep -q 'Icon (' && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
xwininfo -root -tree | grep '"Ferrows"' | head -n 1
xprop -id "$id" WM_CLASS
xprop -id "$id" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'
kill $pid`;
  // Started under another file name, as a package might install it: the
  // window's class is still the program's own.
  const renamed = path.join(work, 'ferrows-nightly');
  symlinkSync(FERROWS, renamed);
  // The data folders hold no system MIME database (a launch by xdg-open
  // with only the install's own data folder): the icon decodes all the same.
  const run = await underXvfb(['-a', 'sh', '-c', script, renamed], { env: { ...env, XDG_DATA_DIRS: env.XDG_DATA_HOME } });
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /"Ferrows"/, run.stderr);
  assert.doesNotMatch(run.stderr, /window icon/);
  // StartupWMClass=ferrows in the desktop entry names this class.
  assert.match(run.stdout, /^WM_CLASS\(STRING\) = "ferrows", "Ferrows"$/m, run.stdout);
  const icons = run.stdout.match(/Icon \(\d+ x \d+\)/g) ?? [];
  assert.deepEqual(icons.sort(), ['Icon (128 x 128)', 'Icon (32 x 32)'], run.stdout);
});

// A run that crashes leaves the crashing thread's stack in the output, its
// own frames named: a fault and an abort, each on purpose in the window's
// main loop once the page has loaded.
test('a window program that dies of a signal leaves its stack in the output', { skip: !PROGRAM || (sanitized && 'the sanitizers take the fault first') }, async () => {
  for (const [how, signal] of [['segv', 11], ['abort', 6]]) {
    const run = await runWindowProgram(path.join(work, `crash-${how}.png`), ['--crash', how]);
    // xvfb-run ends with the status its shell gave the program: 128 + signal.
    assert.equal(run.status, 128 + signal, run.stderr);
    const output = withCrashStack(run.stderr);
    assert.match(output, new RegExp(`^\\*\\*\\* fatal signal ${signal} \\(`, 'm'), output);
    // The stack runs from the crash through the window's main loop to main.
    assert.match(output, /^ +ferrows::test::crash_on_purpose\(char const\*\) at .*crash_stack\.hpp:\d+/m, output);
    assert.match(output, /\(ferrows::shell::webkit::WebWindow::run\(\)\+0x/, output);
    assert.match(output, /window_smoke\(main\+0x/, output);
  }
});

// A run that hangs past its time: its X server and its program go with it.
// Its processes are told from everyone else's (other displays of other runs
// on this machine) by a mark in their environment, which Xvfb inherits.
test('a run that times out leaves no X server nor program of its own running', async () => {
  const marker = `${process.pid}-${Date.now()}`;
  const markedEnv = { ...env, FERROWS_XVFB_MARK: marker };
  try {
    // The command says it started, then hangs; a busy machine gets more time
    // to start it.
    let run;
    for (const timeout of [5_000, 30_000, 120_000]) {
      run = await runUnderXvfb(['-a', 'sh', '-c', 'echo started; exec sleep 600'], { timeout, env: markedEnv });
      if (run.stdout.includes('started')) break;
    }
    assert.equal(run.timedOut, true);
    assert.match(run.stdout, /started/, run.stderr);
    assert.deepEqual(markedProcesses(marker), []);
  } finally {
    for (const { pid } of markedProcesses(marker)) {
      try { process.kill(pid, 'SIGTERM'); } catch {}
    }
  }
});

test('ferrows without a display says why and fails', { skip: !FERROWS }, () => {
  const { DISPLAY, WAYLAND_DISPLAY, ...rest } = env;
  const run = spawnSync(FERROWS, [], { encoding: 'utf8', env: rest, timeout: 60_000 });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /^error running Ferrows: .+$/m);
});
