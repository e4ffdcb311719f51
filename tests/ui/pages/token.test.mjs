// Plans and the Token page, in Chromium with a stand-in page API (start-up,
// the connection state and the banners are in session.test.mjs).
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

describe('plans', () => {
  test('a validate_token answer becomes the plan the page shows', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    // [answer, {code, name, badge}, tiles, protocol badges shown, upgrade shown]
    const cases = [
      [{ ...PRO, planCode: 'PRO', rpsLimit: 0, maxFerrows: 0 }, ['pro', 'Professional', 'Pro'], ['Professional', 'Unlimited', '75 GB/mo', 'Unlimited'],
        ['proto-http', 'proto-tcp', 'proto-udp-off', 'proto-smtp-off'], true],
      [{ ...BASIC, planCode: 'team-xl', planName: 'Team XL', supportsUdp: true }, ['team-xl', 'Team XL', 'Team XL'], ['Team XL', '10/s', '3 GB/mo', '1'],
        ['proto-http', 'proto-tcp-off', 'proto-udp', 'proto-smtp-off'], true],
      [{ valid: true, bandwidthGbMonth: 1 }, ['unknown', 'Unknown', 'Plan'], ['Unknown', 'Unlimited', '1 GB/mo', 'Unlimited'],
        ['proto-tcp-off', 'proto-udp-off', 'proto-smtp-off'], true],
      [{ ...BASIC, planCode: 'premium', rpsLimit: 0, maxFerrows: 0, bandwidthGbMonth: 500, supportsTcp: true, supportsUdp: true, supportsSmtp: true },
        ['premium', 'Premium', 'Premium'], ['Premium', 'Unlimited', '500 GB/mo', 'Unlimited'], ['proto-http', 'proto-tcp', 'proto-udp', 'proto-smtp'], false],
    ];
    for (const [answer, [code, name, badge], tiles, protos, upgrade] of cases) {
      const shown = await page.evaluate((a) => {
        state.plan = planFromResult(a);
        updatePlanBadge(state.current);
        updatePlanDetails();
        const visible = (e) => !e.hidden;
        return {
          plan: [state.plan.code, state.plan.name, state.plan.badge],
          tiles: ['plan-name', 'plan-rps', 'plan-bandwidth', 'plan-max'].map((id) => document.getElementById(id).textContent),
          protos: [...document.querySelectorAll('#plan-protocols span')].filter(visible).map((e) => e.id),
          upgrade: visible(document.getElementById('plan-upgrade')),
          badge: document.getElementById('plan-badge').textContent,
        };
      }, answer);
      const row = JSON.stringify(answer);
      assert.deepEqual(shown.plan, [code, name, badge], row);
      assert.deepEqual(shown.tiles, tiles, row);
      assert.deepEqual(shown.protos, protos, row);
      assert.equal(shown.upgrade, upgrade, row);
      assert.equal(shown.badge, badge, row);
    }
    // An unknown code wears the basic colours; premium its own.
    const colours = await page.evaluate(() => {
      const bg = () => getComputedStyle(document.getElementById('plan-badge')).backgroundColor;
      const out = [];
      for (const a of [{ planCode: 'basic' }, { planCode: 'team-xl', planName: 'X' }, { planCode: 'premium' }]) {
        state.plan = planFromResult({ valid: true, ...a });
        updatePlanBadge(2);
        out.push(bg());
      }
      return out;
    });
    assert.equal(colours[0], colours[1]);
    assert.notEqual(colours[0], colours[2]);

    await page.evaluate(() => { state.plan = planFromResult({ valid: true, planCode: 'gold' }); updatePlanDetails(); });
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    await page.getByRole('button', { name: 'Upgrade Plan' }).click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['https://ferrows.io/pricing']);
  });

  test('the service unreachable shows the basic plan', async (t) => {
    const { page } = await openSignedIn(browser.context, { replies: { validate_token: { error: 'request failed: timeout' } } });
    t.after(() => page.close());
    assert.equal(await text(page, '#plan-badge'), 'Free');
    assert.deepEqual(await page.$$eval('#plan-name, #plan-rps, #plan-bandwidth, #plan-max', (els) => els.map((e) => e.textContent)),
      ['Basic', '10/s', '3 GB/mo', '1']);
    // "No plan info returned" and other failures are "unknown", not a refusal.
    assert.deepEqual(await page.evaluate(async () => {
      window.__stub.reply('validate_token', { error: 'No plan info returned' });
      const a = await checkToken('frw_x');
      window.__stub.reply('validate_token', { error: 'Token is invalid: revoked' });
      const b = await checkToken('frw_x');
      return [a.kind, b.kind];
    }), ['unknown', 'invalid']);
  });
});

describe('token page', () => {
  const signedOut = () => openPage(browser.context, { replies: replies({ get_config: { result: config({ authToken: '' }) } }) });

  async function paste(page, value, field = 'dashboard') {
    await page.locator(`#token-input-${field}`).fill(value);
    await page.locator(`#token-update-${field}`).click();
  }

  test('manual entry: refused texts never reach the service; a trimmed token is checked, saved and unlocks', async (t) => {
    const { page } = await signedOut();
    t.after(() => page.close());
    assert.deepEqual(await visiblePage(page), ['page-token']);
    assert.equal(await page.evaluate(() => state.authGateLocked), true);
    await page.locator('#token-manual summary').click();
    await clearLog(page);
    await paste(page, '   ', 'page');
    await paste(page, 'abc_123', 'page');
    assert.deepEqual(await logLines(page), ['ERROR Please enter a token', 'ERROR Invalid token format. Token must start with frw_']);
    assert.equal((await calls(page, 'validate_token')).length, 0);

    await reply(page, 'validate_token', { result: PRO });
    await clearLog(page);
    await paste(page, '  frw_pasted_1  ', 'page');
    await until(page, () => state.current === 2);
    assert.deepEqual(await calls(page, 'validate_token'), [{ name: 'validate_token', args: { token: 'frw_pasted_1' } }]);
    assert.deepEqual(await calls(page, 'save_token'), [{ name: 'save_token', args: { token: 'frw_pasted_1' } }]);
    assert.deepEqual((await logLines(page)).slice(0, 4), [
      'INFO Validating token...', 'SUCCESS Token saved successfully',
      'INFO Plan: Professional — 200/s RPS, 75 GB/mo, 5 ferrows', 'INFO State: Authenticated',
    ]);
    assert.deepEqual(await visiblePage(page), ['page-dashboard']);
    assert.equal(await page.evaluate(() => state.authGateLocked), false);
    assert.deepEqual(await page.$$eval('#token-input-page, #token-input-dashboard', (els) => els.map((e) => e.value)), ['frw_pasted_1', 'frw_pasted_1']);
    assert.equal(await page.locator('#token-form').isVisible(), false);
  });

  test('a storage that refuses writes does not stop a pasted token from signing in', async (t) => {
    const { page } = await signedOut();
    t.after(() => page.close());
    await page.evaluate(() => {
      Storage.prototype.setItem = () => { throw new DOMException('quota exceeded', 'QuotaExceededError'); };
    });
    await page.locator('#token-manual summary').click();
    await reply(page, 'validate_token', { result: PRO });
    await paste(page, 'frw_pasted_2', 'page');
    await until(page, () => state.current === 2);
    assert.deepEqual(await visiblePage(page), ['page-dashboard']);
    assert.equal(await page.evaluate(() => state.authGateLocked), false);
  });

  test('manual entry: refused by the service, service unreachable, save failing', async (t) => {
    const { page } = await signedOut();
    t.after(() => page.close());
    await page.locator('#token-manual summary').click();
    // [validate_token, save_token, state after, log lines after "Validating token..."]
    const cases = [
      [{ error: 'Token is invalid' }, { result: null }, NOT_AUTHENTICATED,
        ['ERROR The server refused this token. It is wrong, revoked or expired. It was not saved.']],
      [{ result: BASIC }, { error: 'Your configuration file could not be read, so saving would overwrite it' }, NOT_AUTHENTICATED,
        ['ERROR Failed to save token: Your configuration file could not be read, so saving would overwrite it']],
      [{ error: 'request failed: offline' }, { result: null }, AUTHENTICATED,
        ['WARN Could not check the token (request failed: offline). It is saved without a check.', 'SUCCESS Token saved successfully',
          'INFO Plan: Basic — 10/s RPS, 3 GB/mo, 1 ferrows', 'INFO State: Authenticated']],
    ];
    for (const [check, save, after, lines] of cases) {
      await reply(page, 'validate_token', check);
      await reply(page, 'save_token', save);
      await page.evaluate(() => window.__stub.calls.splice(0));
      await clearLog(page);
      await paste(page, 'frw_try', 'page');
      await until(page, (n) => document.querySelectorAll('#log-output .log-line').length >= n, lines.length + 1);
      assert.equal(await pageState(page), after, JSON.stringify(check));
      assert.deepEqual((await logLines(page)).slice(1, 1 + lines.length), lines);
      assert.equal((await calls(page, 'save_token')).length, check.error === 'Token is invalid' ? 0 : 1);
    }
  });

  test('pasting while connected keeps the state and updates the plan', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    await emit(page, 'state-changed', ONLINE([WEB]));
    await reply(page, 'validate_token', { result: PRO });
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    await page.locator('#token-manual summary').click();
    await paste(page, 'frw_other', 'page');
    await until(page, () => document.getElementById('plan-badge').textContent === 'Pro');
    assert.equal(await pageState(page), CONNECTED);
    assert.equal(await text(page, '#plan-name'), 'Professional');
  });

  test('the sign-in box and the token badges follow the state; the e-mail line falls back to "Authenticated"', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    await until(page, () => document.getElementById('signin-email').textContent === 'dev@example.test');
    assert.equal(await page.locator('#signin-box-out').isVisible(), false);
    assert.equal(await text(page, '#token-badge-page'), 'Active');
    await shot(page, 'app-token-signed-in.png', { fullPage: true });
    await reply(page, 'auth_whoami', { error: 'HTTP 401: Unauthorized' });
    await page.evaluate(() => transitionTo(2));
    await until(page, () => document.getElementById('signin-email').textContent === 'Authenticated');
    await page.evaluate(() => transitionTo(1));
    assert.equal(await page.locator('#signin-box-out').isVisible(), true);
    assert.equal(await text(page, '#token-badge-page'), 'No Token');
    await page.locator('#token-manual summary').click();
    await page.locator('#token-input-page').fill('frw_secret');
    assert.equal(await page.locator('#token-input-page').getAttribute('type'), 'password');
    await page.locator('#page-token .token-eye').click();
    assert.equal(await page.locator('#token-input-page').getAttribute('type'), 'text');
    await shot(page, 'app-token-signed-out.png', { fullPage: true });
  });

  test('sign out while connected waits for the disconnect before signing out', async (t) => {
    const { page } = await openSignedIn(browser.context, { replies: { disconnect: { hold: true } } });
    t.after(() => page.close());
    await emit(page, 'state-changed', ONLINE([WEB, API]));
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    await clearLog(page);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await until(page, () => window.__stub.heldCount('disconnect') === 1);
    assert.deepEqual(await logLines(page), ['INFO Disconnecting...', 'INFO Signed out']);
    // However long the engine takes to stop, the page is still connected meanwhile.
    await settle(page);
    assert.equal(await pageState(page), CONNECTED);
    await release(page, 'disconnect', { result: null });
    await until(page, () => state.current === 1);
    assert.deepEqual(await logLines(page), [
      'INFO Disconnecting...', 'INFO Signed out', 'INFO Ferrow "web" closed', 'INFO Ferrow "api" closed',
      'INFO State: Authenticated', 'INFO State: Not Authenticated',
    ]);
    assert.equal(await page.evaluate(() => state.token), '');
    assert.deepEqual(await page.$$eval('#token-input-page, #token-input-dashboard', (els) => els.map((e) => e.value)), ['', '']);
    assert.equal(await page.evaluate(() => state.authGateLocked), false);
    assert.equal((await calls(page, 'auth_logout')).length, 1);
  });

  test('Clear and Sign out while not connected still stop a starting engine, and a failing logout warns', async (t) => {
    const { page } = await openSignedIn(browser.context, { replies: { auth_logout: { error: 'disk full' } } });
    t.after(() => page.close());
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    await page.locator('#token-manual summary').click();
    await clearLog(page);
    await page.locator('#token-clear-btn').click();
    await until(page, () => state.current === 1);
    assert.deepEqual(await logLines(page), ['WARN Failed to clear token: disk full', 'INFO Token cleared', 'INFO State: Not Authenticated']);
    assert.equal((await calls(page, 'disconnect')).length, 1);
    // Signed out later, the Token link leads to the Token page and its browser sign-in.
    await page.locator('#nav-desktop .nav-link', { hasText: 'Dashboard' }).click();
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    assert.deepEqual(await visiblePage(page), ['page-token']);
    assert.equal(await page.locator('#auth-login-browser-btn').isVisible(), true);
  });

  test('late answers for an account that signed out are dropped', async (t) => {
    const { page } = await openSignedIn(browser.context, {
      replies: { personal_active_ferrows_list: { hold: true }, auth_whoami: { hold: true } },
    });
    t.after(() => page.close());
    await until(page, () => window.__stub.heldCount('personal_active_ferrows_list') >= 1 && window.__stub.heldCount('auth_whoami') >= 1);
    await page.evaluate(() => { state.token = ''; transitionTo(1); });
    const remote = [{ url: 'https://elsewhere.ferrows.test', protocol: 'http', startedAt: '2026-01-01T00:00:00Z' }];
    while (await page.evaluate(() => window.__stub.heldCount('personal_active_ferrows_list'))) {
      await release(page, 'personal_active_ferrows_list', { result: remote });
    }
    while (await page.evaluate(() => window.__stub.heldCount('auth_whoami'))) {
      await release(page, 'auth_whoami', { result: { email: 'late@example.test' } });
    }
    await settle(page);
    assert.deepEqual(await page.evaluate(() => state.remoteFerrows), []);
    assert.equal(await page.locator('.ferrow-card').count(), 0);
    assert.equal(await page.locator('#nav-account-chip').isVisible(), false);
    assert.notEqual(await text(page, '#signin-email'), 'late@example.test');
  });
});
