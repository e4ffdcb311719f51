// The page frame in Chromium with a stand-in page API: navigation and its
// lock, the mobile menu, the log, Settings, the footer version, the theme and
// reduced motion.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../support/browser.mjs';
import { openPage as openStubPage } from '../support/stub-shell.mjs';

// The frame alone: start-up (which finds no configuration and locks the page)
// is undone, and its calls and log lines are forgotten.
async function openPage(context, options) {
  const opened = await openStubPage(context, options);
  await opened.page.evaluate(() => {
    state.authGateLocked = false;
    updateNavLockState(false);
    navigateTo('dashboard');
    if (window.__stub) window.__stub.calls.length = 0;
    document.getElementById('log-output').replaceChildren();
  });
  return opened;
}

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, '..', 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const visiblePages = (page) =>
  page.$$eval('.page', (els) => els.filter((e) => !e.hidden).map((e) => e.id));

const barLink = (page, text) => page.locator('#nav-desktop .nav-link', { hasText: text });

describe('navigation', () => {
  test('each link shows exactly its page and marks itself active', async (t) => {
    const { page, problems } = await openPage(browser.context);
    t.after(() => page.close());
    assert.deepEqual(await visiblePages(page), ['page-dashboard']);

    const cases = [
      [() => barLink(page, 'Ferrows').click(), 'page-ferrows'],
      [() => barLink(page, 'Token').click(), 'page-token'], // signed out, not locked: the browser sign-in is there
      [() => barLink(page, 'Settings').click(), 'page-settings'],
      [() => barLink(page, 'Logs').click(), 'page-logs'],
      [() => page.locator('footer [data-page="help"]').click(), 'page-help'],
      [() => page.locator('#page-help [data-page="token"]').click(), 'page-token'],
      [() => page.locator('#brand-link').click(), 'page-dashboard'],
    ];
    for (const [act, expected] of cases) {
      await act();
      assert.deepEqual(await visiblePages(page), [expected]);
    }

    await barLink(page, 'Logs').click();
    const styles = await page.$$eval('#nav-desktop .nav-link', (els) =>
      els.map((e) => [e.textContent, getComputedStyle(e).color, getComputedStyle(e).fontWeight]));
    for (const [text, colour, weight] of styles) {
      if (text === 'Logs') assert.deepEqual([colour, weight], ['rgb(255, 255, 255)', '500'], text);
      else assert.equal(weight, '400', text);
    }
    // A target without a page hides every page; "Workspaces" goes through the
    // workspace router to the workspace list.
    await page.evaluate(() => navigateTo('no-such-page'));
    assert.deepEqual(await visiblePages(page), []);
    await page.evaluate(() => navigateTo('logs'));
    await barLink(page, 'Workspaces').click();
    await page.waitForFunction(() => !document.getElementById('page-teams').hidden);
    assert.deepEqual(await visiblePages(page), ['page-teams']);
    assert.deepEqual(problems, []);
  });

  test('the lock leaves only the Token page reachable and dims the other links', async (t) => {
    const { page } = await openPage(browser.context);
    t.after(() => page.close());
    await page.evaluate(() => { state.authGateLocked = true; updateNavLockState(true); });

    for (const selector of ['#brand-link', 'footer [data-page="help"]']) {
      await page.locator(selector).click();
      assert.deepEqual(await visiblePages(page), ['page-dashboard'], selector);
    }
    // Dimmed links ignore the pointer, so a call stands in for a click on them.
    await page.evaluate(() => navigateTo('logs'));
    assert.deepEqual(await visiblePages(page), ['page-dashboard']);

    const dimmed = await page.$$eval('#nav-desktop .nav-link', (els) =>
      Object.fromEntries(els.map((e) => [e.textContent, [e.style.opacity, getComputedStyle(e).pointerEvents]])));
    assert.deepEqual(dimmed.Logs, ['0.4', 'none']);
    assert.deepEqual(dimmed.Workspaces, ['0.4', 'none']);
    assert.deepEqual(dimmed.Token, ['', 'auto']);

    await barLink(page, 'Token').click();
    assert.deepEqual(await visiblePages(page), ['page-token']);

    await page.evaluate(() => { state.authGateLocked = false; updateNavLockState(false); });
    await barLink(page, 'Logs').click();
    assert.deepEqual(await visiblePages(page), ['page-logs']);
    assert.equal(await barLink(page, 'Logs').evaluate((e) => e.style.opacity), '');
  });

  test('below 1024 px the bar folds into a menu that closes when a page is chosen', async (t) => {
    const { page } = await openPage(browser.context, { viewport: { width: 800, height: 900 } });
    t.after(() => page.close());
    assert.equal(await page.locator('#nav-desktop').isVisible(), false);
    assert.equal(await page.locator('#connection-dot-mobile').isVisible(), true);
    const button = page.getByRole('button', { name: 'Toggle menu' });
    assert.equal(await button.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('#mobile-menu').evaluate((e) => e.getBoundingClientRect().height), 0);

    await button.click();
    assert.equal(await button.getAttribute('aria-expanded'), 'true');
    await page.waitForFunction(() => {
      const menu = document.getElementById('mobile-menu');
      const h = menu.getBoundingClientRect().height;
      return h > 100 && h === Math.min(menu.scrollHeight, 400);
    });
    assert.equal(await page.locator('#mobile-menu-icon-close').isVisible(), true);
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-mobile-menu.png') });

    await page.locator('#mobile-menu .nav-link', { hasText: 'Settings' }).click();
    assert.deepEqual(await visiblePages(page), ['page-settings']);
    assert.equal(await button.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('#mobile-menu').evaluate((e) => e.classList.contains('open')), false);
  });
});

describe('log', () => {
  test('lines carry time, level colour and the message as text; Clear empties it', async (t) => {
    const { page } = await openPage(browser.context);
    t.after(() => page.close());
    await page.evaluate(() => {
      addLog('INFO', 'plain');
      addLog('WARN', 'careful');
      addLog('ERROR', '<img src=x onerror="window.__pwned=1">');
      addLog('SUCCESS', 'done');
      addLog('<b>ODD</b>', 'unknown level');
    });
    await barLink(page, 'Logs').click();
    const lines = await page.$$eval('#log-output .log-line', (els) => els.map((e) => ({
      text: e.textContent,
      colour: getComputedStyle(e.querySelector('.log-level')).color,
    })));
    assert.equal(lines.length, 5);
    for (const line of lines) assert.match(line.text, /^\[\d\d:\d\d:\d\d\] /);
    assert.deepEqual(lines.map((l) => l.colour), [
      'rgb(155, 154, 152)', 'rgb(237, 163, 90)', 'rgb(255, 107, 107)', 'rgb(103, 192, 144)', 'rgb(155, 154, 152)',
    ]);
    assert.ok(lines[2].text.endsWith('ERROR <img src=x onerror="window.__pwned=1">'));
    assert.ok(lines[4].text.includes('<b>ODD</b> unknown level'));
    assert.equal(await page.locator('#log-output img, #log-output b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-logs.png') });

    await page.getByRole('button', { name: 'Clear' }).click();
    assert.equal(await page.locator('#log-output .log-line').count(), 0);
  });

  test('escapeHtml escapes the five special characters', async (t) => {
    const { page } = await openPage(browser.context);
    t.after(() => page.close());
    const cases = [
      ['a&b', 'a&amp;b'],
      ['<script>', '&lt;script&gt;'],
      [`"quoted" 'single'`, '&quot;quoted&quot; &#39;single&#39;'],
      ['&amp;', '&amp;amp;'],
      [null, ''],
      [42, '42'],
    ];
    for (const [input, expected] of cases) {
      assert.equal(await page.evaluate((s) => escapeHtml(s), input), expected, String(input));
    }
  });
});

describe('settings', () => {
  test('the switch flips the setting; Save sends it and logs the outcome', async (t) => {
    const { page } = await openPage(browser.context);
    t.after(() => page.close());
    await barLink(page, 'Settings').click();
    const sw = page.getByRole('switch', { name: 'Auto-Reconnect' });
    // The colour is checked once its transition has ended.
    const colour = (c) => page.waitForFunction((want) =>
      getComputedStyle(document.getElementById('settings-auto-reconnect')).backgroundColor === want, c);
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await colour('rgb(103, 192, 144)');
    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    await colour('rgb(192, 191, 189)');
    assert.equal(await page.evaluate(() => state.autoReconnect), false);
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-settings.png') });

    const save = page.getByRole('button', { name: 'Save Settings' });
    await page.evaluate(() => window.__stub.reply('save_settings', { result: null }));
    await save.click();
    await page.evaluate(() => window.__stub.reply('save_settings', { error: 'disk full' }));
    await save.click();
    await page.waitForFunction(() => document.querySelectorAll('#log-output .log-line').length === 2);

    assert.deepEqual(await page.evaluate(() => window.__stub.calls), [
      { name: 'save_settings', args: { autoReconnect: false } },
      { name: 'save_settings', args: { autoReconnect: false } },
    ]);
    const messages = await page.$$eval('#log-output .log-line', (els) => els.map((e) => e.textContent.slice(11)));
    assert.deepEqual(messages, ['SUCCESS Settings saved', 'ERROR Failed to save settings: disk full']);
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
  });
});

describe('start-up and looks', () => {
  test('the footer shows the shell version, "dev" without a shell, "unknown" when the query fails', async (t) => {
    for (const [options, expected] of [[{}, '0.0.77'], [{ shell: false }, 'dev'], [{ version: null }, 'unknown']]) {
      const { page, problems } = await openPage(browser.context, options);
      t.after(() => page.close());
      await page.waitForFunction((v) => document.getElementById('app-version').textContent === v, expected);
      assert.deepEqual(problems, []);
    }
  });

  test('the theme palette reaches the markup and website links go to the system handler', async (t) => {
    const { page } = await openPage(browser.context);
    t.after(() => page.close());
    assert.equal(await page.locator('#top-nav').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(27, 26, 24)');
    assert.equal(await page.locator('#connection-dot').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(255, 107, 107)');
    await page.locator('footer [data-page="help"]').click();
    await page.screenshot({ path: path.join(ARTIFACTS, 'app-help.png') });
    await page.getByRole('button', { name: 'Visit the website' }).click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['https://ferrows.io/']);
  });

  test('reduced motion stops the pulsing dot, the blinking arrows and the transitions', async (t) => {
    const probe = () => {
      const el = document.createElement('div');
      el.className = 'pulse-dot blink-arrow state-transition stop-alert-enter';
      document.body.appendChild(el);
      const s = getComputedStyle(el);
      return [s.animationName, s.transitionDuration];
    };
    const { page: moving } = await openPage(browser.context);
    t.after(() => moving.close());
    assert.notEqual((await moving.evaluate(probe))[0], 'none');
    const { page: still } = await openPage(browser.context, { reducedMotion: 'reduce' });
    t.after(() => still.close());
    assert.deepEqual(await still.evaluate(probe), ['none', '0s']);
  });
});
