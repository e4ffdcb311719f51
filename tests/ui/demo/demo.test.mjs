// scripts/demo as a user runs it, in a home, runtime folder and temporary
// folder of the test's own: `--check` drives the page once and passes, and
// whether it passes, a program of the build or the browser cannot start, or
// Ctrl-C comes at any moment (once, or again while the demo stops), the demo
// stops everything it started (the browser too), starts nothing after the
// first Ctrl-C and leaves nothing behind (no program, no temporary folder,
// nothing in the user's runtime folder or home, nor in /tmp), whatever the
// length of the user's temporary folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { processesWith } from '../support/processes.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const BUILD = path.resolve(root, process.env.BUILD_DIR || 'build');

const top = mkdtempSync(path.join(tmpdir(), 'ferrows-demo-test-'));

// The processes whose command line names `dir` (every program the demo
// starts is given a path inside its temporary folder).
const processesUnder = (dir) => processesWith('cmdline', dir);

after(() => {
  for (const pid of processesUnder(top)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* ended meanwhile */ }
  }
  rmSync(top, { recursive: true, force: true });
});

// Runs the demo with `args` in a user's setting of its own: `home`, a runtime
// folder and a temporary folder, all empty (the temporary folder's path
// `tmpLength` characters long at least, when given). Its status, output, and
// what it left in each folder, in /tmp (a folder of the browser's named
// after the demo's process) and running. `interrupt`: Ctrl-C (SIGINT to the
// demo's process group, as a terminal sends it) `after` ms once its output
// shows `at`, and with `again`, once more as soon as the demo says it is
// stopping; `afterSignal` is the output from the first Ctrl-C on.
async function runDemo(name, args, { build = BUILD, env: more = {}, interrupt, tmpLength = 0 } = {}) {
  const dir = path.join(top, name);
  let tmp = path.join(dir, 'tmp');
  if (tmp.length < tmpLength) tmp = path.join(tmp, 'x'.repeat(Math.max(1, tmpLength - tmp.length - 1)));
  const folders = { home: path.join(dir, 'home'), runtime: path.join(dir, 'runtime'), tmp };
  for (const f of Object.values(folders)) mkdirSync(f, { recursive: true, mode: 0o700 });
  const env = { ...process.env, BUILD_DIR: build, HOME: folders.home, XDG_RUNTIME_DIR: folders.runtime, TMPDIR: folders.tmp,
    ...more };
  // The user's other folders are those of `home`.
  for (const v of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) delete env[v];
  const child = spawn(process.execPath, [path.join(root, 'scripts', 'demo.mjs'), ...args], { cwd: root, env, detached: true });
  let stdout = '';
  let stderr = '';
  let interrupted = false;
  let signalledAt;
  let again = false;
  child.stdout.on('data', (d) => {
    stdout += d;
    if (interrupt?.again && signalledAt !== undefined && !again && stdout.includes('demo: stopping')) {
      again = true;
      process.kill(-child.pid, 'SIGINT');
    }
    if (!interrupt || interrupted || !stdout.includes(interrupt.at)) return;
    interrupted = true;
    setTimeout(() => {
      signalledAt = stdout.length;
      process.kill(-child.pid, 'SIGINT');
    }, interrupt.after);
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const status = await new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const left = {};
  for (const [key, f] of Object.entries(folders)) left[key] = readdirSync(f, { recursive: true });
  left.apart = readdirSync('/tmp').filter((n) => n.startsWith(`ferrows-ui-${child.pid}-`));
  const afterSignal = signalledAt === undefined ? '' : stdout.slice(signalledAt);
  return { status, stdout, stderr, left, running: processesUnder(dir), interrupted, again, afterSignal };
}

const NOTHING_LEFT = { home: [], runtime: [], tmp: [], apart: [] };

test('scripts/demo --check signs in, starts "web", finds its request in the Inspector and leaves nothing', async () => {
  const run = await runDemo('check', ['--check']);
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /a request through the public address answered 200/);
  assert.match(run.stdout, /the request shows in the Inspector/);
  assert.deepEqual(run.left, NOTHING_LEFT);
  assert.deepEqual(run.running, []);
});

// A temporary folder of 100 characters: the browser's socket would not fit
// under it, so the browser keeps its temporary files apart, and removes them.
test('scripts/demo --check with a long temporary folder passes and leaves nothing', async () => {
  const run = await runDemo('long-tmp', ['--check'], { tmpLength: 100 });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /the request shows in the Inspector/);
  assert.deepEqual(run.left, NOTHING_LEFT);
  assert.deepEqual(run.running, []);
});

test('a program that cannot start: the demo names it and why, stops the others and leaves nothing', async () => {
  // A partial build: the fake servers are there, the bridge host is not
  // executable.
  const build = path.join(top, 'partial-build');
  mkdirSync(path.join(build, 'tests'), { recursive: true });
  for (const name of ['fake_api', 'fake_edge']) symlinkSync(path.join(BUILD, 'tests', name), path.join(build, 'tests', name));
  writeFileSync(path.join(build, 'tests', 'bridge_host'), '', { mode: 0o644 });

  const run = await runDemo('cannot-start', ['--check'], { build });
  assert.equal(run.status, 1, run.stdout + run.stderr);
  assert.match(run.stderr, /^demo: could not start \S+\/tests\/bridge_host: permission denied \(EACCES\)$/m, run.stderr);
  assert.deepEqual(run.left, NOTHING_LEFT);
  assert.deepEqual(run.running, []);
});

test('a browser that cannot start: the demo says so in one line and leaves nothing', async () => {
  const run = await runDemo('no-browser', ['--check'], { env: { CHROMIUM: '/bin/false' } });
  assert.equal(run.status, 1, run.stdout + run.stderr);
  assert.match(run.stderr, /^demo: could not start the headless browser \/bin\/false: it ended with status 1\n$/, run.stderr);
  assert.deepEqual(run.left, NOTHING_LEFT);
  assert.deepEqual(run.running, []);
});

// Once, and again as soon as the demo says it is stopping. After the first,
// the demo says at once that it stops and starts nothing (no program, no
// browser); the second never skips the clean-up.
test('Ctrl-C at any moment ends the demo quietly, browser included, and leaves nothing', async (t) => {
  let n = 0;
  for (const [args, at, after, moment] of [
    [['--check'], 'local service:', 0, 'while the bridge host starts'],
    [['--check'], 'opening the page in headless Chromium', 0, 'as the browser\'s launch begins'],
    [['--check'], 'opening the page in headless Chromium', 300, 'during the browser\'s launch'],
    [['--check'], 'signed in with the pasted token', 0, 'while the browser drives the page'],
    [['--check'], 'a request through the public address answered', 0, 'as the Inspector opens in a second page'],
    [['--browser'], 'Ctrl-C ends the demo', 0, 'while the demo sends its requests'],
  ]) {
    for (const again of [false, true]) {
      await t.test(`${moment}${again ? ', twice' : ''}`, async () => {
        n += 1;
        const run = await runDemo(`int${n}`, args, { interrupt: { at, after, again } });
        assert.ok(run.interrupted, run.stdout + run.stderr);
        assert.equal(run.again, again, run.stdout + run.stderr);
        assert.equal(run.status, 0, run.stdout + run.stderr);
        assert.equal(run.stderr, '');
        assert.match(run.afterSignal, /^demo: stopping: /m, run.stdout);
        assert.doesNotMatch(run.afterSignal, /^demo: (local service:|opening the page|the Ferrows window is opening)/m, run.stdout);
        assert.deepEqual(run.left, NOTHING_LEFT);
        assert.deepEqual(run.running, []);
      });
    }
  }
});
