// Debian's Chromium driven by playwright-core: headless, a fresh profile per
// launch that holds everything the browser writes, nothing that talks to the
// network on its own.
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Chromium keeps a socket in its temporary folder
// (TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket), and a socket's path
// has at most 107 bytes: a browser whose temporary folder is longer ends on
// SIGABRT as it starts. Its temporary folder is the profile's own, when that
// is short enough, else a fresh folder in /tmp named after this process
// ("ferrows-ui-PID-…", so a caller that could not wait for the close can
// find it), removed with the profile.
const SOCKET_PATH_MAX = 107;
const SOCKET_UNDER_TMPDIR = '/org.chromium.Chromium.XXXXXX/SingletonSocket';

async function browserTemp(profile) {
  const own = path.join(profile, 'tmp');
  if (Buffer.byteLength(own + SOCKET_UNDER_TMPDIR) <= SOCKET_PATH_MAX) {
    await mkdir(own, { mode: 0o700 });
    return { dir: own };
  }
  try {
    return { dir: await mkdtemp(`/tmp/ferrows-ui-${process.pid}-`), apart: true };
  } catch (e) {
    throw new Error(`its temporary folder ${own} is too long for its socket (at most `
      + `${SOCKET_PATH_MAX - Buffer.byteLength(SOCKET_UNDER_TMPDIR)} bytes), and no folder can be made in /tmp instead: ${e.message}`);
  }
}

// `under`: the folder to make the profile in (default: the system's temporary
// folder). `signals`: whether Ctrl-C and the like close the browser and end
// the process (Playwright's handlers); false for a caller that closes the
// browser itself and has more to do before it ends.
export async function launchBrowser({ under = tmpdir(), signals = true } = {}) {
  const profile = await mkdtemp(path.join(under, 'ferrows-ui-'));
  const made = [profile];
  const removeAll = () => Promise.all(made.map((dir) => rm(dir, { recursive: true, force: true, maxRetries: 5 })));
  let context;
  try {
    const runtime = path.join(profile, 'runtime');
    await mkdir(runtime, { mode: 0o700 });
    const temp = await browserTemp(profile);
    if (temp.apart) made.push(temp.dir);
    const args = [...ARGS];
    // Chromium's sandbox cannot run as root.
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    // launchPersistentContext passes the fresh directory as --user-data-dir.
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      handleSIGINT: signals,
      handleSIGTERM: signals,
      handleSIGHUP: signals,
      args,
      viewport: { width: 1280, height: 900 },
      permissions: ['clipboard-read', 'clipboard-write'],
      // Chromium keeps its crash reports in the user's configuration folder
      // whatever the profile, and GLib its settings cache in the user's
      // runtime or cache folder: point those into the profile too, so closing
      // leaves nothing in the user's folders.
      env: { ...process.env, XDG_CONFIG_HOME: path.join(profile, 'config'), XDG_CACHE_HOME: path.join(profile, 'cache'),
        XDG_RUNTIME_DIR: runtime, TMPDIR: temp.dir },
    });
  } catch (e) {
    await removeAll();
    throw e;
  }
  // Every wait (waitFor, waitForFunction, clicks, fills) waits for its event
  // up to this long: on a busy machine a page step can take tens of seconds,
  // and the CTest entry's own limit stops a test that truly hangs.
  context.setDefaultTimeout(120_000);
  return {
    context,
    async close() {
      await context.close();
      await removeAll();
    },
  };
}
