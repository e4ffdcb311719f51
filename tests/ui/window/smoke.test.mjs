// The real window under Xvfb: the program (with a probe on its window) opens
// the embedded page in WebKitGTK with a temporary HOME and XDG folders, drives
// it through the page API against the real commands and reports; run twice on
// one data folder to see local storage survive a restart. `ferrows` itself
// opens its window there too, and says why when there is no display.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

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
const runtime = path.join(work, 'runtime');
mkdirSync(runtime, { mode: 0o700 });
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

// Runs `args` under xvfb-run; a run that could not start or did not end
// says why (a missing xvfb-run would otherwise show as a bare status null).
function underXvfb(args, options) {
  const run = spawnSync('xvfb-run', args, { encoding: 'utf8', timeout: 120_000, ...options });
  if (run.error?.code === 'ENOENT') assert.fail('xvfb-run is not installed (Debian package xvfb; scripts/setup installs it)');
  if (run.error) assert.fail(`xvfb-run ${args.join(' ')}: ${run.error.message}\n${run.stderr}`);
  return run;
}

function runWindow(screenshot, links = ['FERROWS://invite/window-token?x=1'], extraEnv = {}) {
  const run = underXvfb(['-a', '-s', '-screen 0 1600x1200x24', PROGRAM, '--screenshot', screenshot, ...links],
    { env: { ...env, ...extraEnv } });
  assert.equal(run.status, 0, run.stderr);
  // The page API's secret (64 hex digits) shows up in no output.
  assert.doesNotMatch(run.stdout + run.stderr, /[0-9a-f]{64}/i);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

test('the window shows the page and serves the page API; local storage survives a restart', { skip: !PROGRAM }, () => {
  const shot = path.join(work, 'first.png');
  const first = runWindow(shot);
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

  const second = runWindow(path.join(work, 'second.png'));
  assert.equal(second.probe.storedBefore, 'kept');
});

test('the probe without a link ends with its report and screenshot', { skip: !PROGRAM }, () => {
  const shot = path.join(work, 'no-link.png');
  const report = runWindow(shot, []);
  assert.equal(report.probeOk, true, JSON.stringify(report.probe));
  assert.equal(report.probe.invite, undefined);
  assert.equal(report.probe.footer, '0.0.77');
  assert.equal(report.screenshot.ok, true, report.screenshot.error);
  assert.equal(report.screenshot.error, undefined);
  assert.ok(existsSync(shot));
});

// The sign-in page is the program's own address, opened whatever its base
// looks like (an IPv6 literal here, which the page's own open rule refuses).
test('browser sign-in opens its authorize page, an IPv6 base included', { skip: !PROGRAM }, () => {
  const report = runWindow(path.join(work, 'sign-in.png'), [], { FEROWS_API_BASE_URL: 'http://[::1]:9' });
  assert.equal(report.probeOk, true, JSON.stringify(report.probe));
  assert.equal(report.probe.signIn.status, 'waiting', JSON.stringify(report.probe.signIn));
  assert.match(handledText(browsed), /^http:\/\/\[::1\]:9\/cli\/authorize\?callback=http:\/\/127\.0\.0\.1:\d+&state=\S+\n$/);
});

// Each event goes to the page as the arguments of a call the window makes;
// nothing of it may stay behind once the page has it. A kept copy of each
// would add 300 MiB here.
test('the window keeps nothing of the events it sends: 300 events of 1 MiB', { skip: !PROGRAM }, () => {
  const report = runWindow(path.join(work, 'flood.png'), ['--flood', '300']);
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
  { skip: !PROGRAM }, () => {
    const report = runWindow(path.join(work, 'closing.png'), ['--close-with-links', '10'],
      { G_DEBUG: 'fatal-criticals' });
    const late = report.lateLinks;
    assert.ok(late.takenBefore >= 10, JSON.stringify(late));
    assert.equal(late.takenAfterClose, 0, JSON.stringify(late));
    assert.ok(late.refusedAfterClose + late.ownAfterClose > 0, JSON.stringify(late));
  });

// The sanitized build's leak check covers the window's view: a leak of ours
// hung on the view (a block kept by a reference to the view that is never
// let go) is reported, from the function that made it. WebKit's own small
// cycle, which every view leaves behind, is not: the other cases here end
// with status 0 in the same build. Not yet so: the leaked view is still
// reachable when the program ends (from what, not yet found), so its block
// goes unreported.
const sanitized = !!PROGRAM && /libasan|libclang_rt\.asan/.test(spawnSync('ldd', [PROGRAM], { encoding: 'utf8' }).stdout ?? '');
test('the sanitized build reports a leak of ours hung on the window view',
  { skip: !sanitized, todo: 'the leaked view stays reachable at exit' }, () => {
  const run = underXvfb(['-a', '-s', '-screen 0 1600x1200x24', PROGRAM, '--screenshot', path.join(work, 'leak.png'),
    '--plant-leak', '4096'], { env });
  assert.notEqual(run.status, 0, run.stderr);
  assert.match(run.stderr, /ERROR: LeakSanitizer: detected memory leaks/, run.stderr);
  assert.match(run.stderr, /leak of 4096 byte\(s\) in 1 object\(s\) allocated from:\n(?:\s+#\d+ .*\n)*?\s+#\d+ .*\bplant_view_leak\b/,
    run.stderr);
});

test('ferrows opens its window under Xvfb, with the class of its desktop entry and its icon', { skip: !FERROWS }, () => {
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
  const run = underXvfb(['-a', 'sh', '-c', script, renamed], { env: { ...env, XDG_DATA_DIRS: env.XDG_DATA_HOME } });
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /"Ferrows"/, run.stderr);
  assert.doesNotMatch(run.stderr, /window icon/);
  // StartupWMClass=ferrows in the desktop entry names this class.
  assert.match(run.stdout, /^WM_CLASS\(STRING\) = "ferrows", "Ferrows"$/m, run.stdout);
  const icons = run.stdout.match(/Icon \(\d+ x \d+\)/g) ?? [];
  assert.deepEqual(icons.sort(), ['Icon (128 x 128)', 'Icon (32 x 32)'], run.stdout);
});

test('ferrows without a display says why and fails', { skip: !FERROWS }, () => {
  const { DISPLAY, WAYLAND_DISPLAY, ...rest } = env;
  const run = spawnSync(FERROWS, [], { encoding: 'utf8', env: rest, timeout: 60_000 });
  assert.notEqual(run.status, 0);
  assert.match(run.stderr, /^error running Ferrows: .+$/m);
});
