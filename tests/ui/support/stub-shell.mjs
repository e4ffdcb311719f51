// A stand-in for the desktop shell's page API (window.ferrowsShell), for
// tests of the page alone: invoke answers from a table the test fills in and
// records every call; listen keeps the handlers so the test can send events;
// open records the URL. Serves the page's files from src-ui under a made-up
// origin, so no port is bound.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SRC_UI = path.resolve(here, '../../../src-ui');
export const TAILWIND = path.join(SRC_UI, 'node_modules/@tailwindcss/browser/dist/index.global.js');
export const ORIGIN = 'https://ferrows.test';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

// Runs in the page before its scripts. `options.version`: what appVersion
// resolves to, or null for a rejection; `options.replies`: the answers in
// place from the start; `options.lastActive`: the stored last-active time.
function installStub(options) {
  const calls = [];
  const replies = { ...(options.replies || {}) };
  const listeners = {};
  const opened = [];
  const held = {};
  if (options.lastActive !== undefined) localStorage.setItem('ferows_last_active', String(options.lastActive));
  // The page's automatic update check (8 s after load) is switched off unless
  // the test is about it: a test that a busy machine makes last longer would
  // otherwise see a call and a log line it did not cause.
  if (!options.updateChecks) localStorage.setItem('ferrows.updates.autoCheck', 'false');
  const settle = (answer, resolve, reject) => ('error' in answer ? reject(answer.error) : resolve(answer.result));
  // Every toast the page shows, as "kind: text", kept after it fades.
  const toasts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const area = document.getElementById('toast-container');
    if (!area) return;
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) toasts.push(`${node.dataset.kind}: ${node.textContent}`);
      }
    }).observe(area, { childList: true });
  });
  window.__stub = {
    calls,
    opened,
    toasts,
    // reply(name, {result}), reply(name, {error}), reply(name, {pending: true})
    // (never answered), or reply(name, {hold: true}): calls then wait until
    // release(name, {result} or {error}) answers the oldest (or, with
    // `newest`, the latest).
    reply(name, answer) { replies[name] = answer; },
    release(name, answer, newest = false) {
      const queue = held[name] || [];
      const waiting = newest ? queue.pop() : queue.shift();
      if (!waiting) throw new Error(`no held call of ${name}`);
      settle(answer, waiting.resolve, waiting.reject);
    },
    heldCount(name) { return (held[name] || []).length; },
    emit(name, payload) {
      for (const fn of listeners[name] || []) fn({ payload });
    },
    listening(name) { return (listeners[name] || []).length > 0; },
  };
  window.ferrowsShell = {
    invoke(name, args) {
      calls.push({ name, args });
      const answer = replies[name];
      if (!answer) return Promise.reject(`no reply for ${name}`);
      if (answer.hold) return new Promise((resolve, reject) => (held[name] ||= []).push({ resolve, reject }));
      if ('pending' in answer) return new Promise(() => {});
      return new Promise((resolve, reject) => settle(answer, resolve, reject));
    },
    listen(name, fn) {
      (listeners[name] ||= []).push(fn);
      return Promise.resolve(() => {
        listeners[name] = listeners[name].filter((f) => f !== fn);
      });
    },
    open(url) { opened.push(url); return Promise.resolve(); },
    appVersion() {
      return options.version === null ? Promise.reject('no version') : Promise.resolve(options.version);
    },
  };
}

// Opens index.html in a new page of `context`. `shell: false` leaves the page
// API out, as in a plain browser. `clock`: a time to start the page's clock
// at, or `true` to stop it: its timers then run only as the test moves it on
// (page.clock.runFor). `init` is a function (with `initArg`) run in the page
// before its scripts. `updateChecks`: leave the automatic update checks on
// (else the stored switch is set off).
export async function openPage(context, { shell = true, version = '0.0.77', viewport, reducedMotion, replies, lastActive, clock, waitForStartup = true, init, initArg, updateChecks = false } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  if (reducedMotion) await page.emulateMedia({ reducedMotion });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = rel === 'tailwind.js' ? TAILWIND : path.join(SRC_UI, rel);
    if (!file.startsWith(SRC_UI)) return route.fulfill({ status: 404 });
    try {
      const body = await readFile(file);
      await route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] || 'application/octet-stream' });
    } catch {
      await route.fulfill({ status: 404 });
    }
  });
  if (clock === true) {
    // Paused: the page's timers run only when the test moves the clock. The
    // clock flows until it is paused, so it starts a minute early: on a busy
    // machine more than a second can pass between the two calls, and a pause
    // in its past is refused.
    await page.clock.install({ time: -60000 });
    await page.clock.pauseAt(1000);
  } else if (clock) {
    await page.clock.install({ time: clock });
  }
  if (init) await page.addInitScript(init, initArg);
  if (shell) await page.addInitScript(installStub, { version, replies, lastActive, updateChecks });
  await page.goto(`${ORIGIN}/index.html`);
  await page.waitForFunction(() => window.__ferows !== undefined);
  // The start-up sequence has run to its end (unless a test holds its answers).
  if (waitForStartup) await page.evaluate(() => startup);
  return { page, problems };
}
