// Start-up, the connection state and its events and the two banners, in
// Chromium with a stand-in page API (plans and the Token page are in
// token.test.mjs).
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import {
  API, AUTHENTICATED, BASIC, CONNECTED, HOUR, NOT_AUTHENTICATED, ONLINE, PRO, TOKEN, WEB, calls, clearLog, config,
  emit, isHidden, logLines, openSignedIn, pageState, release, replies, reply, settle, shot, text, until, visiblePage,
  pauseClock,
} from '../support/session.mjs';
import { openPage } from '../support/stub-shell.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
// The fake clock belongs to the whole browser context: the next page gets
// flowing time again.
afterEach(() => browser.context.clock.resume().catch(() => {}));

describe('start-up', () => {
  const NOW = Date.parse('2026-03-01T12:00:00Z');
  // [case, stored last-active, validate_token answer, state, page, log line]
  const cases = [
    ['fresh and valid', NOW - HOUR, { result: PRO }, AUTHENTICATED, 'page-dashboard', 'INFO Plan: Professional — 200 RPS, 75 GB/mo, 5 ferrows'],
    ['47 h and the service unreachable', NOW - 47 * HOUR, { error: 'request failed: connection refused' }, AUTHENTICATED, 'page-dashboard',
      'WARN Could not validate token with API: request failed: connection refused'],
    ['just under 48 h', NOW - 48 * HOUR + 60_000, { result: BASIC }, AUTHENTICATED, 'page-dashboard', 'INFO Using personal token'],
    ['48 h and a second', NOW - 48 * HOUR - 1000, { result: BASIC }, NOT_AUTHENTICATED, 'page-token', 'INFO Session idle > 48h — please sign in again'],
    ['no last-active time (first start)', undefined, { result: BASIC }, NOT_AUTHENTICATED, 'page-token', 'INFO Session idle > 48h — please sign in again'],
    ['refused by the service', NOW - HOUR, { error: 'Token is invalid' }, NOT_AUTHENTICATED, 'page-token',
      'ERROR The saved token was refused by the server (wrong, revoked or expired). Please sign in again.'],
    ['answered valid: false', NOW - HOUR, { result: { valid: false } }, NOT_AUTHENTICATED, 'page-token',
      'ERROR The saved token was refused by the server (wrong, revoked or expired). Please sign in again.'],
  ];
  for (const [name, lastActive, answer, expected, shown, line] of cases) {
    test(`the idle gate: ${name}`, async (t) => {
      const { page, problems } = await openPage(browser.context, {
        clock: NOW, lastActive, replies: replies({ validate_token: answer }),
      });
      t.after(() => page.close());
      assert.equal(await pageState(page), expected);
      assert.deepEqual(await visiblePage(page), [shown]);
      assert.ok((await logLines(page)).includes(line), (await logLines(page)).join('\n'));
      assert.equal(await page.evaluate(() => state.authGateLocked), expected === NOT_AUTHENTICATED);
      const validated = (await calls(page, 'validate_token')).length;
      assert.equal(validated, lastActive === undefined || NOW - lastActive > 48 * HOUR ? 0 : 1);
      if (expected === AUTHENTICATED) {
        // Using the token stores a fresh last-active time and fills both fields.
        assert.equal(await page.evaluate(() => Number(localStorage.getItem('ferows_last_active'))) >= NOW, true);
        assert.deepEqual(await page.$$eval('#token-input-page, #token-input-dashboard', (els) => els.map((e) => e.value)), [TOKEN, TOKEN]);
      } else {
        // The saved token stays; nothing deleted it.
        assert.equal((await calls(page, 'auth_logout')).length + (await calls(page, 'clear_token')).length, 0);
      }
      assert.deepEqual(problems, []);
    });
  }

  test('a usable token: version, plan and team lines, settings filled, State: Authenticated announced', async (t) => {
    const { page } = await openSignedIn(browser.context, {
      replies: { get_config: { result: config({ isTeamToken: true, activeTeamId: 't-42', autoReconnect: false, serverAddr: '' }) } },
    });
    t.after(() => page.close());
    assert.deepEqual(await logLines(page), [
      'INFO Ferrows GUI Client 0.0.77 initialized',
      'INFO Plan: Basic — 10 RPS, 3 GB/mo, 1 ferrows',
      'INFO Using team workspace token (team: t-42)',
      'INFO State: Authenticated',
    ]);
    assert.equal(await text(page, '#status-announcer'), 'Connection status: Authenticated');
    assert.equal(await page.locator('#settings-server-addr').inputValue(), 'edge.ferrows.io:443');
    assert.equal(await page.locator('#settings-auto-reconnect').getAttribute('aria-checked'), 'false');
  });

  test('get_config failing or app_version failing', async (t) => {
    const { page } = await openPage(browser.context, { replies: { get_config: { error: 'boom' } } });
    t.after(() => page.close());
    assert.deepEqual(await logLines(page), ['INFO Ferrows GUI Client ? initialized', 'ERROR Failed to load config: boom']);
    assert.deepEqual(await visiblePage(page), ['page-token']);
    assert.equal(await page.evaluate(() => state.authGateLocked), true);
  });

  test('a sign-in made while the saved token is being checked is not undone', async (t) => {
    const { page } = await openPage(browser.context, {
      lastActive: Date.now() - HOUR, replies: replies({ validate_token: { hold: true } }), waitForStartup: false,
    });
    t.after(() => page.close());
    await until(page, () => window.__stub.heldCount('validate_token') === 1);
    // The browser sign-in finishes first and its "auth-changed" is handled.
    await reply(page, 'get_config', { result: config({ authToken: 'frw_new_account' }) });
    await emit(page, 'auth-changed', {});
    await until(page, () => window.__stub.heldCount('validate_token') === 2);
    await release(page, 'validate_token', { result: PRO }, true);
    await until(page, () => state.current === 2);
    // Now the start-up check of the old token is refused.
    await release(page, 'validate_token', { error: 'Token is invalid' });
    await page.evaluate(() => startup);
    assert.equal(await pageState(page), AUTHENTICATED);
    assert.equal(await page.evaluate(() => state.token), 'frw_new_account');
    assert.equal(await page.evaluate(() => state.authGateLocked), false);
    assert.deepEqual(await visiblePage(page), ['page-dashboard']);
  });
});

describe('connection state', () => {
  // [from, payload, to, card statuses afterwards]
  const table = [
    [NOT_AUTHENTICATED, ONLINE([WEB]), NOT_AUTHENTICATED, []],
    [AUTHENTICATED, ONLINE([WEB, API]), CONNECTED, ['active', 'active']],
    [AUTHENTICATED, ONLINE([]), AUTHENTICATED, []],
    [AUTHENTICATED, ONLINE(null), AUTHENTICATED, []],
    [AUTHENTICATED, { status: 'reconnecting', message: 'x', ferrows: null, stopAlert: null }, AUTHENTICATED, []],
    // Not the first state the page hears: the run is not one it can show.
    [AUTHENTICATED, { status: 'reconnecting', message: 'x', ferrows: [WEB], stopAlert: null }, AUTHENTICATED, []],
    [AUTHENTICATED, { status: 'error', message: 'bad', ferrows: null, stopAlert: null }, AUTHENTICATED, []],
    [CONNECTED, ONLINE([WEB]), CONNECTED, ['active']],
    [CONNECTED, { status: 'reconnecting', message: 'lost', ferrows: null, stopAlert: null }, CONNECTED, ['reconnecting', 'reconnecting']],
    [CONNECTED, { status: 'connecting', message: null, ferrows: null, stopAlert: null }, CONNECTED, ['reconnecting', 'reconnecting']],
    [CONNECTED, { status: 'error', message: null, ferrows: null, stopAlert: null }, AUTHENTICATED, []],
  ];

  test('"state-changed" moves the page as the table says', async (t) => {
    const { page, problems } = await openSignedIn(browser.context);
    t.after(() => page.close());
    for (const [from, payload, to, statuses] of table) {
      await page.evaluate((s) => { state.activeFerrows = []; transitionTo(s === 3 ? 2 : s); }, from);
      if (from === CONNECTED) await emit(page, 'state-changed', ONLINE([WEB, API]));
      assert.equal(await pageState(page), from);
      await emit(page, 'state-changed', payload);
      const row = JSON.stringify([from, payload.status, payload.ferrows]);
      assert.equal(await pageState(page), to, row);
      assert.deepEqual(await page.evaluate(() => state.activeFerrows.map((c) => c.status)), statuses, row);
      assert.deepEqual(await page.$$eval('#ferrows-page-grid .ferrow-card', (els) => els.map((e) => e.dataset.status)), statuses, row);
      const dot = await page.locator('#connection-dot').getAttribute('aria-label');
      const label = statuses.includes('reconnecting') ? 'Reconnecting' : ['', 'Not Authenticated', 'Authenticated', 'Connected'][to];
      assert.equal(dot, `Connection status: ${label}`, row);
    }
    assert.deepEqual(problems, []);
  });

  test('an engine error while connected logs the closed ferrows and goes back to Authenticated', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    await emit(page, 'state-changed', ONLINE([WEB, API]));
    await clearLog(page);
    await emit(page, 'state-changed', { status: 'error', message: null, ferrows: null, stopAlert: null });
    assert.deepEqual(await logLines(page), [
      'ERROR Unknown error', 'INFO Ferrow "web" closed', 'INFO Ferrow "api" closed', 'INFO State: Authenticated',
    ]);
  });

  test('"Connection lost, reconnecting..." is logged when the status changes, not on every report', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    await emit(page, 'state-changed', ONLINE([WEB]));
    await clearLog(page);
    const reconnecting = { status: 'reconnecting', message: 'lost', ferrows: null, stopAlert: null };
    for (const p of [reconnecting, reconnecting, reconnecting, ONLINE([WEB]), reconnecting]) await emit(page, 'state-changed', p);
    assert.deepEqual(await logLines(page), ['WARN Connection lost, reconnecting...', 'WARN Connection lost, reconnecting...']);
    // The next "online" turns the cards green again.
    await emit(page, 'state-changed', ONLINE([WEB]));
    assert.deepEqual(await page.$$eval('.ferrow-card', (els) => els.map((e) => e.dataset.status)), ['active', 'active']);
  });

  test('while reconnecting nothing says the ferrows are live; "online" brings it all back', async (t) => {
    const start = Date.parse('2026-03-01T12:00:00Z');
    const { page, problems } = await openSignedIn(browser.context, {
      clock: start, viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce', // colours without transitions
    });
    t.after(() => page.close());
    await pauseClock(page);
    const view = () => page.evaluate(() => {
      const dot = document.getElementById('connection-dot');
      return {
        subtitle: document.getElementById('dashboard-subtitle').textContent,
        dot: [getComputedStyle(dot).backgroundColor, dot.classList.contains('pulse-dot'), dot.getAttribute('aria-label')],
        arrows: ['arrow-1', 'arrow-2'].map((id) => document.getElementById(id).querySelector('.arrow-form').dataset.form),
        service: document.getElementById('node-service-status').textContent,
        publish: [document.getElementById('node-publish').dataset.active,
          document.getElementById('node-publish-status').hidden ? null : document.getElementById('node-publish-status').textContent],
        urls: [...document.querySelectorAll('#publish-list .publish-row')]
          .map((r) => `${r.textContent}${r.dataset.unreachable ? ' (unreachable)' : ''}`),
        uptime: [...document.querySelectorAll('#dashboard-ferrow-grid .card-uptime')].map((e) => e.textContent),
        // Each card's address: a teal link with Copy, or struck and neither.
        cards: [...document.querySelectorAll('#dashboard-ferrow-grid .ferrow-card')].map((c) => {
          const url = c.querySelector('.card-url');
          const looks = getComputedStyle(url);
          return [url.textContent, url.hasAttribute('href') ? 'link' : 'text', looks.color, looks.textDecorationLine,
            c.querySelector('.card-copy').disabled ? 'no copy' : 'copy'];
        }),
        announced: document.getElementById('status-announcer').textContent,
      };
    });
    const live = (uptime) => ({
      subtitle: 'Connected — your ferrows are live',
      dot: ['rgb(103, 192, 144)', true, 'Connection status: Connected'],
      arrows: ['active', 'active'], service: 'Ferrow server', publish: ['true', null],
      urls: [WEB.publicUrl, API.publicUrl], uptime: [uptime, uptime], announced: 'Connection status: Connected',
      cards: [WEB, API].map((f) => [f.publicUrl, 'link', 'rgb(35, 155, 167)', 'none', 'copy']),
    });
    await emit(page, 'state-changed', ONLINE([WEB, API]));
    await page.clock.runFor(5000);
    assert.deepEqual(await view(), live('Uptime: 0h 0m 5s'));

    // The edge is lost; the engine still lists the ferrows it had.
    await emit(page, 'state-changed', { status: 'reconnecting', message: 'lost', ferrows: [WEB, API], stopAlert: null });
    await page.clock.runFor(3000);
    assert.deepEqual(await view(), {
      subtitle: 'Connection lost — reconnecting…',
      dot: ['rgb(224, 160, 48)', false, 'Connection status: Reconnecting'],
      arrows: ['broken', 'broken'], service: 'Reconnecting…', publish: ['false', 'Unreachable'],
      urls: [`${WEB.publicUrl} (unreachable)`, `${API.publicUrl} (unreachable)`],
      uptime: ['Reconnecting…', 'Reconnecting…'], announced: 'Connection status: Reconnecting',
      cards: [WEB, API].map((f) => [f.publicUrl, 'text', 'rgb(155, 154, 152)', 'line-through', 'no copy']),
    });
    assert.equal(await pageState(page), CONNECTED);
    await shot(page, 'app-dashboard-reconnecting-1280.png');
    await page.setViewportSize({ width: 1024, height: 700 });
    await shot(page, 'app-dashboard-reconnecting-1024.png');
    await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
    await shot(page, 'app-ferrows-reconnecting-1024.png');
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot(page, 'app-ferrows-reconnecting-1280.png');
    await page.locator('#nav-desktop .nav-link', { hasText: 'Dashboard' }).click();

    // Back online with the same addresses: live again, each uptime from its start.
    await emit(page, 'state-changed', ONLINE([WEB, API]));
    await page.clock.runFor(1000);
    assert.deepEqual(await view(), live('Uptime: 0h 0m 9s'));
    assert.deepEqual(problems, []);
  });

  test('"online" again keeps each card\'s start time by URL; a new URL starts at zero', async (t) => {
    const start = Date.parse('2026-03-01T12:00:00Z');
    const { page } = await openSignedIn(browser.context, { clock: start });
    t.after(() => page.close());
    await pauseClock(page);
    await emit(page, 'state-changed', ONLINE([WEB]));
    await page.clock.runFor(5000);
    await emit(page, 'state-changed', ONLINE([WEB, { ...API, publicUrl: 'https://api2.ferrows.test' }]));
    await page.clock.runFor(1000);
    assert.deepEqual(await page.$$eval('#ferrows-page-grid .card-uptime', (els) => els.map((e) => e.textContent)),
      ['Uptime: 0h 0m 6s', 'Uptime: 0h 0m 1s']);
  });

  test('the status diagram, the pills and the Publish node follow the state', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    const diagram = () => page.evaluate(() => ({
      subtitle: document.getElementById('dashboard-subtitle').textContent,
      arrows: ['arrow-1', 'arrow-2'].map((id) => document.getElementById(id).querySelector('.arrow-form').dataset.form),
      service: document.getElementById('node-service-status').textContent,
      publish: document.getElementById('node-publish').dataset.active,
      steps: [...document.querySelectorAll('#diagram .step-label')].filter((e) => !e.hidden).length,
      add: !document.getElementById('dashboard-add-ferrow').hidden,
      urls: [...document.querySelectorAll('#publish-list .publish-url')].map((e) => e.textContent),
      pills: [...document.querySelectorAll('#dev-service-pills .dev-pill')].map((e) => e.textContent),
      narrow: [...document.querySelectorAll('#dev-service-pills-narrow .dev-pill')].map((e) => e.textContent),
    }));
    assert.deepEqual(await diagram(), {
      subtitle: 'Authenticated — create a ferrow to get started', arrows: ['active', 'broken'], service: 'Ferrow server',
      publish: 'false', steps: 0, add: true, urls: [], pills: ['No ferrows configured'], narrow: ['none'],
    });
    await emit(page, 'state-changed', ONLINE([API, WEB]));
    assert.deepEqual(await diagram(), {
      subtitle: 'Connected — your ferrows are live', arrows: ['active', 'active'], service: 'Ferrow server',
      publish: 'true', steps: 3, add: true, urls: ['https://api.ferrows.test', 'https://web.ferrows.test'],
      pills: ['localhost:8080 HTTP', 'localhost:3000 HTTPS'], narrow: [':8080', ':3000'],
    });
    await shot(page, 'app-dashboard-connected.png', { fullPage: true });
    await page.setViewportSize({ width: 800, height: 1000 });
    await shot(page, 'app-dashboard-connected-narrow.png', { fullPage: true });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.evaluate(() => { state.activeFerrows = []; transitionTo(1); });
    assert.deepEqual(await diagram(), {
      subtitle: 'Expose your local services to the internet', arrows: ['broken', 'broken'], service: 'Not connected',
      publish: 'false', steps: 0, add: false, urls: [], pills: ['No ferrows configured'], narrow: ['none'],
    });
    // Signed out: the uptime timer and the poll are stopped.
    assert.deepEqual(await page.evaluate(() => [state.uptimeInterval, state.remoteFerrowsInterval]), [null, null]);
    await shot(page, 'app-dashboard-signed-out.png', { fullPage: true });
  });
});

describe('banners', () => {
  const ALERT = { url: 'https://web.ferrows.test', reasonCode: 'bandwidth', display: 'Bandwidth limit reached' };

  test('the stop alert: shown once per alert, a repeat neither logs nor replays nor brings back a dismissed banner', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    await page.evaluate(() => {
      window.__entrances = 0;
      document.getElementById('stop-alert-banner').addEventListener('animationstart', () => { window.__entrances += 1; });
    });
    await emit(page, 'state-changed', ONLINE([WEB]));
    await clearLog(page);
    const banner = page.locator('#stop-alert-banner');

    await emit(page, 'state-changed', ONLINE([WEB], ALERT));
    await until(page, () => window.__entrances === 1);
    assert.equal(await banner.isVisible(), true);
    assert.equal(await text(page, '#stop-alert-display'), 'Bandwidth limit reached');
    assert.equal(await text(page, '#stop-alert-url'), 'https://web.ferrows.test');
    await shot(page, 'app-stop-alert.png');

    // The keep-alive repeats the run's last alert.
    await emit(page, 'state-changed', ONLINE([WEB], ALERT));
    await page.getByRole('button', { name: 'Dismiss alert' }).click();
    await emit(page, 'state-changed', ONLINE([WEB], ALERT));
    await settle(page);
    assert.equal(await banner.isVisible(), false);
    assert.deepEqual(await logLines(page), ['ERROR Ferrow https://web.ferrows.test closed: Bandwidth limit reached']);

    // A different alert enters again, even over a shown one.
    await emit(page, 'state-changed', ONLINE([WEB], { ...ALERT, display: '' }));
    await until(page, () => window.__entrances === 2);
    assert.equal(await text(page, '#stop-alert-display'), 'A ferrow was closed.');
    await emit(page, 'state-changed', ONLINE([WEB], { ...ALERT, reasonCode: 'other' }));
    await until(page, () => window.__entrances === 3);

    // A report without an alert hides the banner and forgets the alert.
    await emit(page, 'state-changed', ONLINE([WEB]));
    assert.equal(await banner.isVisible(), false);
    await emit(page, 'state-changed', ONLINE([WEB], ALERT));
    assert.equal(await banner.isVisible(), true);
    assert.equal((await logLines(page)).length, 4);

    await page.locator('#stop-alert-banner a').click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['https://ferrows.io/account']);
  });

  test('the configuration banner; Retry while still broken shows the new error and reads "Retry" again', async (t) => {
    const { page } = await openSignedIn(browser.context, {
      replies: { get_config: { result: config({ configError: 'yaml: line 3: bad indent' }) }, reload_config: { hold: true } },
    });
    t.after(() => page.close());
    assert.equal(await text(page, '#config-banner-detail'), 'yaml: line 3: bad indent');
    assert.equal(await page.locator('#config-banner').isVisible(), true);
    await shot(page, 'app-config-banner.png');
    const retry = page.locator('#config-retry-btn');
    await retry.click();
    assert.equal(await retry.textContent(), 'Retrying…');
    assert.equal(await retry.isDisabled(), true);
    await release(page, 'reload_config', { error: 'yaml: line 4: still bad' });
    await until(page, () => document.getElementById('config-retry-btn').textContent === 'Retry');
    assert.equal(await retry.isDisabled(), false);
    assert.equal(await text(page, '#config-banner-detail'), 'yaml: line 4: still bad');
    assert.ok((await logLines(page)).includes('ERROR Configuration still could not be loaded: yaml: line 4: still bad'));

    // A good reload reloads the page: start-up runs again on the new file.
    await reply(page, 'reload_config', { result: config() });
    await Promise.all([page.waitForEvent('load'), retry.click()]);
    await page.waitForFunction(() => window.__ferows !== undefined);
    await page.evaluate(() => startup);
    assert.equal(await page.locator('#config-banner').isVisible(), true); // the stub's get_config still reports it
    assert.equal((await logLines(page))[0], 'INFO Ferrows GUI Client 0.0.77 initialized');
  });
});
