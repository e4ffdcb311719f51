// Shared pieces of the page tests that start signed in: the answers of a
// healthy native side, the log as text, events, waiting and screenshots.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { openPage } from './stub-shell.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, '..', 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

export const TOKEN = 'frw_saved_token_0001';
export const HOUR = 60 * 60 * 1000;

export const BASIC = {
  valid: true, planCode: 'basic', planName: 'Basic', rpsLimit: 10, maxFerrows: 1, bandwidthGbMonth: 3,
  supportsHttp: true, supportsTcp: false, supportsUdp: false, supportsSmtp: false,
};
export const PRO = {
  valid: true, planCode: 'pro', planName: 'Pro', rpsLimit: 200, maxFerrows: 5, bandwidthGbMonth: 75,
  supportsHttp: true, supportsTcp: true, supportsUdp: false, supportsSmtp: false,
};

export function config(over = {}) {
  return {
    authToken: TOKEN, serverAddr: 'edge.test:4443', autoReconnect: true, ferrows: [],
    isTeamToken: false, activeTeamId: null, configError: null, ...over,
  };
}

export function replies(over = {}) {
  return {
    app_version: { result: '0.0.77' },
    get_config: { result: config() },
    validate_token: { result: BASIC },
    inspector_status: { result: { url: null, detail: 'Not connected' } },
    personal_active_ferrows_list: { result: [] },
    auth_whoami: { result: { email: 'dev@example.test' } },
    disconnect: { result: null },
    auth_logout: { result: null },
    save_token: { result: null },
    ...over,
  };
}

// A page whose start-up finds a usable saved token (last active an hour ago).
export function openSignedIn(context, { replies: over, clock, ...rest } = {}) {
  const now = clock ?? Date.now();
  return openPage(context, { replies: replies(over), lastActive: now - HOUR, clock, ...rest });
}

// The log as "LEVEL message" lines.
export function logLines(page) {
  return page.$$eval('#log-output .log-line', (els) =>
    els.map((e) => `${e.querySelector('.log-level').textContent} ${e.querySelector('.log-message').textContent}`));
}

export function clearLog(page) {
  return page.evaluate(() => document.getElementById('log-output').replaceChildren());
}

export function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);
}

export function reply(page, name, answer) {
  return page.evaluate(([n, a]) => window.__stub.reply(n, a), [name, answer]);
}

export function release(page, name, answer, newest = false) {
  return page.evaluate(([n, a, l]) => window.__stub.release(n, a, l), [name, answer, newest]);
}

export function calls(page, name) {
  return page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);
}

export const pageState = (page) => page.evaluate(() => state.current);

// The page's states as `state.current` holds them.
export const NOT_AUTHENTICATED = 1;
export const AUTHENTICATED = 2;
export const CONNECTED = 3;

export const visiblePage = (page) => page.$$eval('.page', (els) => els.filter((e) => !e.hidden).map((e) => e.id));
export const text = (page, selector) => page.locator(selector).first().evaluate((e) => e.textContent.trim());
export const isHidden = (page, selector) =>
  page.locator(selector).first().evaluate((e) => e.hidden || e.closest('[hidden]') !== null);

// Two ferrows as the page lists them.
export const WEB = { name: 'web', proto: 'https', addr: 'localhost:3000', publicUrl: 'https://web.ferrows.test' };
export const API = { name: 'api', proto: 'http', addr: '8080', publicUrl: 'https://api.ferrows.test' };

export function until(page, fn, arg) {
  return page.waitForFunction(fn, arg);
}

// Waits for the page's queued work (command answers, timers of 0 ms) to run.
export function settle(page) {
  return page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

export const ONLINE = (ferrows, stopAlert = null) => ({ status: 'online', message: null, ferrows, stopAlert });

export function shot(page, name, options = {}) {
  return page.screenshot({ path: path.join(ARTIFACTS, name), ...options });
}

// Stops the page's fake clock one second after its present time and answers
// that time. On a machine so busy that the second has passed before the
// pause is asked for, it is asked again from the new present.
export async function pauseClock(page) {
  for (let attempt = 1; ; attempt++) {
    const at = (await page.evaluate(() => Date.now())) + 1000;
    try {
      await page.clock.pauseAt(at);
      return at;
    } catch (e) {
      if (attempt >= 5 || !String(e).includes('Cannot fast-forward to the past')) throw e;
    }
  }
}

// A dialog is open exactly while its element lacks the hidden class.
export function modalOpen(page, id) {
  return page.evaluate((i) => !document.getElementById(i).classList.contains('hidden'), id);
}
