// The update banner, the Settings "Updates" card and the install dialog in
// Chromium with a stand-in page API; the page's timers run on the test's
// clock, so the 8-second and 6-hour checks need no waiting. The page starts
// signed in (the Settings page is out of reach on the Token page's lock) and
// its start-up lines are cleared from the log before each test looks at it.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../support/browser.mjs';
import { HOUR, clearLog, replies } from '../support/session.mjs';
import { openPage } from '../support/stub-shell.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, '..', 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

const AUTO_KEY = 'ferrows.updates.autoCheck';
const HOURS_6 = 6 * 3600 * 1000;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
// The fake clock belongs to the whole browser context: the next page gets
// flowing time again.
afterEach(() => browser.context.clock.resume().catch(() => {}));

// Runs before the page's scripts: the stored switch value (null: none).
function prepare({ stored }) {
  if (stored === null) localStorage.removeItem('ferrows.updates.autoCheck');
  else localStorage.setItem('ferrows.updates.autoCheck', stored);
}

// Opens the page signed in (last active an hour before its clock's start),
// then, with `refuseWrites`, makes its storage refuse every write from here on
// (the start-up's own writes have happened; the update script only reads at
// start).
async function open(options = {}) {
  const { stored = null, refuseWrites = false, shell = true, ...rest } = options;
  const start = rest.clock === true ? 0 : Date.now();
  const opened = await openPage(browser.context, {
    init: prepare, initArg: { stored }, shell, replies: replies(), lastActive: start - HOUR, updateChecks: true, ...rest,
  });
  if (shell) await clearLog(opened.page);
  if (refuseWrites) await opened.page.evaluate(() => { Storage.prototype.setItem = () => { throw new Error('quota'); }; });
  return opened;
}

const status = (over = {}) => ({
  currentVersion: '0.0.77', available: true, version: '1.2.0', notes: null, date: null, unsupported: false, ...over,
});
const reply = (page, name, answer) => page.evaluate(([n, a]) => window.__stub.reply(n, a), [name, answer]);
const calls = (page, name) => page.evaluate((n) => window.__stub.calls.filter((c) => c.name === n).length, name);
const text = (page, id) => page.locator(`#${id}`).textContent();
const shown = (page, id) => page.locator(`#${id}`).isVisible();
const logLines = (page) => page.$$eval('#log-output .log-line', (els) => els.map((e) => e.textContent.slice(11)));
// Every toast shown so far, as [kind, text].
const toasts = (page) => page.evaluate(() => window.__stub.toasts.map((t) => {
  const at = t.indexOf(': ');
  return [t.slice(0, at), t.slice(at + 2)];
}));
// Waits until `fn` holds in the page. The page's clock may be stopped, so the
// polling happens here rather than with the page's own timers (a guard limit,
// not a timing check).
async function until(page, fn, arg) {
  for (let i = 0; i < 1500; i++) {
    if (await page.evaluate(fn, arg)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`never true: ${fn}`);
}

describe('automatic checks', () => {
  test('8 s after load, then every 6 hours; "Later" hides a version until a newer one comes', async (t) => {
    const { page, problems } = await open({ clock: true });
    t.after(() => page.close());
    await reply(page, 'update_check', { result: status({ date: '2026-11-30T12:00:00Z' }) });

    await page.clock.runFor(7999);
    assert.equal(await calls(page, 'update_check'), 0);
    await page.clock.runFor(1);
    await until(page, () => !document.getElementById('update-alert').hidden);
    assert.equal(await calls(page, 'update_check'), 1);
    assert.equal(await text(page, 'update-alert-detail'), 'Ferrows 1.2.0 is available. You have 0.0.77.');
    const day = await page.evaluate(() => new Date('2026-11-30T12:00:00Z').toLocaleDateString());
    assert.equal(await text(page, 'update-status-line'), `Version 1.2.0 is available (released ${day}).`);
    assert.deepEqual(await logLines(page), ['INFO Update available: 1.2.0 (current 0.0.77)']);
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-update-banner.png') });

    await page.getByRole('button', { name: 'Later' }).click();
    assert.equal(await shown(page, 'update-alert'), false);

    // The same version again: the banner stays hidden, Settings offers it.
    await page.clock.runFor(HOURS_6);
    await until(page, () => window.__stub.calls.filter((c) => c.name === 'update_check').length === 2);
    await until(page, () => !document.getElementById('update-check-btn').disabled);
    assert.equal(await shown(page, 'update-alert'), false);
    await page.evaluate(() => navigateTo('settings'));
    assert.equal(await shown(page, 'update-install-row'), true);
    assert.equal(await text(page, 'update-install-btn'), 'Install 1.2.0 and restart');

    // A newer one shows it again; the close button dismisses like "Later".
    await reply(page, 'update_check', { result: status({ version: '1.3.0' }) });
    await page.clock.runFor(HOURS_6);
    await until(page, () => !document.getElementById('update-alert').hidden);
    assert.equal(await text(page, 'update-status-line'), 'Version 1.3.0 is available.');
    await page.getByRole('button', { name: 'Dismiss update notice' }).click();
    assert.equal(await shown(page, 'update-alert'), false);

    // Nothing newer any more, or nothing for this platform: banner and row go.
    for (const [answer, line] of [
      [status({ available: false, version: null }), 'You have the latest version.'],
      [status({ available: false, version: null, unsupported: true }), 'No update is published for this platform yet.'],
    ]) {
      await reply(page, 'update_check', { result: answer });
      await page.clock.runFor(HOURS_6);
      await until(page, (l) => document.getElementById('update-status-line').textContent === l, line);
      assert.equal(await shown(page, 'update-install-row'), false);
      assert.equal(await shown(page, 'update-alert'), false);
    }
    // Automatic checks never toast.
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(problems, []);
  });

  test('switched off: no check at start and no timer; the switch is stored and restarts the timer only', async (t) => {
    const { page } = await open({ clock: true, stored: 'false' });
    t.after(() => page.close());
    await reply(page, 'update_check', { result: status({ available: false, version: null }) });
    await page.evaluate(() => navigateTo('settings'));
    const sw = page.locator('#update-auto-toggle');
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    assert.equal(await text(page, 'update-status-line'), 'Not checked yet');
    assert.equal(await text(page, 'update-current-version'), '0.0.77');
    await page.clock.runFor(2 * HOURS_6);
    assert.equal(await calls(page, 'update_check'), 0);

    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), AUTO_KEY), 'true');
    await page.clock.runFor(HOURS_6 - 1);
    assert.equal(await calls(page, 'update_check'), 0);
    await page.clock.runFor(1);
    assert.equal(await calls(page, 'update_check'), 1);

    await sw.click();
    assert.equal(await page.evaluate((k) => localStorage.getItem(k), AUTO_KEY), 'false');
    await page.clock.runFor(2 * HOURS_6);
    assert.equal(await calls(page, 'update_check'), 1);
  });

  test('a storage that refuses writes keeps the choice for this run', async (t) => {
    const { page } = await open({ clock: true, refuseWrites: true });
    t.after(() => page.close());
    await reply(page, 'update_check', { result: status({ available: false, version: null }) });
    await page.evaluate(() => navigateTo('settings'));
    const sw = page.locator('#update-auto-toggle');
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await page.clock.runFor(8000);
    await until(page, () => !document.getElementById('update-check-btn').disabled);
    assert.equal(await calls(page, 'update_check'), 1);
    // Switched off although the storage refuses it: the timer stops.
    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await page.clock.runFor(2 * HOURS_6);
    assert.equal(await calls(page, 'update_check'), 1);
    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
  });
});

describe('manual checks', () => {
  test('report in the status line and a toast; failures too, automatic ones only in the log', async (t) => {
    const { page } = await open({ clock: true });
    t.after(() => page.close());
    await page.evaluate(() => navigateTo('settings'));
    const button = page.getByRole('button', { name: 'Check for updates', exact: true });

    const cases = [
      [{ result: status({ available: false, version: null }) }, 'You have the latest version.', ['info', 'You have the latest version.']],
      [{ result: status({ available: false, version: null, unsupported: true }) }, 'No update is published for this platform yet.',
        ['info', 'No update is published for this platform yet.']],
      [{ error: 'Could not check for updates: <b>feed</b> down' }, 'Could not check for updates: <b>feed</b> down',
        ['error', 'Could not check for updates: <b>feed</b> down']],
    ];
    for (const [answer, line, toast] of cases) {
      await reply(page, 'update_check', answer);
      const before = (await toasts(page)).length;
      await button.click();
      await until(page, (n) => window.__stub.toasts.length > n, before);
      assert.equal(await text(page, 'update-status-line'), line);
      assert.deepEqual((await toasts(page)).at(-1), toast);
      assert.equal(await button.isDisabled(), false);
    }
    assert.equal(await page.locator('#update-status-line b').count(), 0);
    assert.deepEqual(await logLines(page), ['WARN Could not check for updates: <b>feed</b> down']);

    // The automatic check's failure: logged only.
    await reply(page, 'update_check', { error: 'An update is being installed.' });
    const toastCount = (await toasts(page)).length;
    await page.clock.runFor(8000);
    await until(page, () => document.querySelectorAll('#log-output .log-line').length === 2);
    assert.equal((await logLines(page))[1], 'WARN An update is being installed.');
    assert.equal(await text(page, 'update-status-line'), 'Could not check for updates: <b>feed</b> down');
    assert.equal((await toasts(page)).length, toastCount);
  });
});

describe('the install dialog', () => {
  const NOTES = '<img src=x onerror="window.__pwned=1">\nSecond line';

  // On a paused clock: the automatic check 8 s after load would otherwise
  // land inside a test that a busy machine makes last longer than that.
  async function withUpdate(t) {
    const opened = await open({ clock: true });
    t.after(() => opened.page.close());
    const { page } = opened;
    await reply(page, 'update_check', { result: status({ notes: NOTES }) });
    await page.evaluate(() => navigateTo('settings'));
    await page.getByRole('button', { name: 'Check for updates', exact: true }).click();
    await until(page, () => !document.getElementById('update-alert').hidden);
    return opened;
  }

  test('shows the notes as text with their line breaks; follows the download; cannot be closed while installing', async (t) => {
    const { page, problems } = await withUpdate(t);
    await page.locator('#update-alert-install').click();
    const dialog = page.getByRole('dialog');
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await text(page, 'modal-update-title'), 'Install Ferrows 1.2.0?');
    assert.equal(await text(page, 'modal-update-notes'), NOTES);
    assert.equal(await page.locator('#modal-update-notes').evaluate((e) => getComputedStyle(e).whiteSpace), 'pre-line');
    assert.equal(await page.locator('#modal-update-notes').evaluate((e) => e.innerText), NOTES);
    assert.equal(await page.locator('#modal-update-notes img').count(), 0);
    assert.equal(await shown(page, 'modal-update-progress'), false);
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-update-dialog.png') });

    // Escape and Cancel close it while nothing runs.
    await page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), false);
    await page.locator('#update-install-btn').click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await dialog.isVisible(), false);

    await reply(page, 'update_install', { pending: true });
    await page.locator('#update-install-btn').click();
    await page.getByRole('button', { name: 'Install and restart' }).last().click();
    assert.equal(await page.locator('#modal-update-cancel').isDisabled(), true);
    assert.equal(await page.locator('#modal-update-confirm').isDisabled(), true);
    assert.equal(await text(page, 'modal-update-progress-text'), 'Downloading…');
    assert.equal(await calls(page, 'update_install'), 1);

    const emit = (p) => page.evaluate((payload) => window.__stub.emit('update-progress', payload), p);
    const bar = () => page.locator('#modal-update-bar').evaluate((e) => e.style.width);
    const cases = [
      [{ phase: 'downloading', downloaded: 524288, total: 1048576 }, '50%', 'Downloading… 50% (0.5 of 1.0 MB)'],
      [{ phase: 'downloading', downloaded: 1048575, total: 1048576 }, '99%', 'Downloading… 99% (1.0 of 1.0 MB)'],
      [{ phase: 'downloading', downloaded: 2097152, total: 1048576 }, '100%', 'Downloading… 100% (2.0 of 1.0 MB)'],
      [{ phase: 'downloading', downloaded: 5 * 1048576, total: null }, '100%', 'Downloading… 5.0 MB'],
      [null, '100%', 'Downloading… 5.0 MB'],
      [{ phase: 'installing', downloaded: 9, total: 9 }, '100%', 'Installing. Ferrows restarts in a moment…'],
    ];
    for (const [payload, width, line] of cases) {
      await emit(payload);
      assert.equal(await bar(), width, JSON.stringify(payload));
      assert.equal(await text(page, 'modal-update-progress-text'), line);
    }
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-update-installing.png') });

    // Installing: Escape leaves it open and checks wait.
    await page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), true);
    await page.locator('#update-check-btn').evaluate((b) => b.click());
    assert.equal(await calls(page, 'update_check'), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
  });

  test('a failed install shows its text, offers "Close" and checks again quietly', async (t) => {
    const { page } = await withUpdate(t);
    const failure = 'The update could not be downloaded: <i>signature</i> does not verify';
    await reply(page, 'update_install', { error: failure });
    await reply(page, 'update_check', { result: status({ version: '1.2.1' }) });
    await page.locator('#update-alert-install').click();
    await page.locator('#modal-update-confirm').click();
    await until(page, () => !document.getElementById('modal-update-error').hidden);

    assert.equal(await text(page, 'modal-update-error-text'), failure);
    assert.equal(await page.locator('#modal-update-error i').count(), 0);
    assert.equal(await shown(page, 'modal-update-progress'), false);
    assert.equal(await shown(page, 'modal-update-confirm'), false);
    const close = page.locator('#modal-update-cancel');
    assert.equal(await close.textContent(), 'Close');
    assert.equal(await close.isDisabled(), false);
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-update-failed.png') });

    // The quiet check redraws the banner and the card with what it found.
    await until(page, () => document.getElementById('update-install-version').textContent === '1.2.1');
    assert.equal(await calls(page, 'update_check'), 2);
    const lines = await logLines(page);
    assert.deepEqual(lines.slice(-3), ['INFO Installing update 1.2.0', `ERROR ${failure}`, 'INFO Update available: 1.2.1 (current 0.0.77)']);
    assert.equal((await toasts(page)).length, 0);

    await close.click();
    assert.equal(await page.getByRole('dialog').isVisible(), false);
    // Opened again, it is ready for another try.
    await page.locator('#update-install-btn').click();
    assert.equal(await text(page, 'modal-update-version'), '1.2.1');
    assert.equal(await shown(page, 'modal-update-error'), false);
    assert.equal(await page.locator('#modal-update-cancel').textContent(), 'Cancel');
    assert.equal(await shown(page, 'modal-update-confirm'), true);
  });
});

test('without the page API the script does nothing', async (t) => {
  const { page, problems } = await open({ shell: false, clock: true });
  t.after(() => page.close());
  await page.clock.runFor(HOURS_6);
  assert.equal(await page.locator('#settings-updates').innerHTML(), '');
  assert.equal(await page.locator('#update-alert').innerHTML(), '');
  assert.deepEqual(problems, []);
});
