// The page services of team_ui.js: toasts, the typed confirmation, deep-link
// invitations, the account chip, browser sign-in and its status line, status
// pills and the formatters.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import {
  ONLINE, PRO, calls, config, emit, openSignedIn, pageState, release, replies, reply, settle, shot, until,
  pauseClock,
  modalOpen,
} from '../support/session.mjs';
import { openPage } from '../support/stub-shell.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
// The fake clock belongs to the whole browser context: the next page gets
// flowing time again.
afterEach(() => browser.context.clock.resume().catch(() => {}));

// Every toast shown so far, faded ones included.
const toasts = (page) => page.evaluate(() => window.__stub.toasts);
const shownToasts = (page) => page.$$eval('#toast-container .toast', (els) => els.map((e) => `${e.dataset.kind}: ${e.textContent}`));

describe('toasts and dialogs', () => {
  test('toasts stack in order, fade after 4 s and are gone 4.32 s after they were shown', async (t) => {
    const start = Date.parse('2026-03-01T12:00:00Z');
    const { page } = await openSignedIn(browser.context, { clock: start });
    t.after(() => page.close());
    await pauseClock(page);
    await page.evaluate(() => showToast('first <b>bold</b>', 'success'));
    await page.clock.runFor(1000);
    await page.evaluate(() => { showToast('second', 'warning'); showToast('third', 'error'); });
    assert.deepEqual(await shownToasts(page), ['success: first <b>bold</b>', 'info: second', 'error: third']);
    assert.equal(await page.locator('#toast-container b').count(), 0);
    const looks = await page.$$eval('.toast', (els) => els.map((e) => getComputedStyle(e).backgroundColor));
    assert.notEqual(looks[0], looks[1]);
    assert.notEqual(looks[1], looks[2]);
    await shot(page, 'app-toasts.png');
    await page.clock.runFor(3319);
    assert.equal(await page.locator('.toast').count(), 3);
    await page.clock.runFor(2);
    assert.deepEqual(await shownToasts(page), ['info: second', 'error: third']);
    await page.clock.runFor(1000);
    assert.equal(await page.locator('.toast').count(), 0);
    // A caller's own duration.
    await page.evaluate(() => showToast('long', 'info', 6000));
    await page.clock.runFor(6319);
    assert.equal(await page.locator('.toast').count(), 1);
    await page.clock.runFor(2);
    assert.equal(await page.locator('.toast').count(), 0);
  });

  test('typed confirmation: only the exact text enables it; Enter runs once, Escape and Cancel run nothing', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    const open = (label) => page.evaluate((l) => {
      window.__runs = window.__runs || [];
      pageServices.openTypedConfirm({
        title: 'Delete workspace', message: 'Soft-deletes Acme.', expected: 'acme-co', dangerLabel: 'Delete workspace',
        onConfirm: async () => { window.__runs.push(l); throw new Error('its own toast'); },
      });
    }, label);
    const ok = page.locator('#modal-typed-confirm-ok');
    const input = page.locator('#modal-typed-confirm-input');
    await open('first');
    await until(page, () => document.activeElement.id === 'modal-typed-confirm-input');
    assert.equal(await page.locator('#modal-typed-confirm-title').textContent(), 'Delete workspace');
    assert.equal(await ok.textContent(), 'Delete workspace');
    for (const typed of ['ACME-CO', 'acme-co ', ' acme-co', 'acme']) {
      await input.fill(typed);
      assert.equal(await ok.isDisabled(), true, typed);
    }
    await input.fill('acme-co');
    assert.equal(await ok.isDisabled(), false);
    await shot(page, 'app-dialog-typed-confirm.png');
    // A newer request replaces the open one, which can no longer run.
    await open('second');
    assert.equal(await input.inputValue(), '');
    assert.equal(await ok.isDisabled(), true);
    await input.fill('acme-co');
    await input.press('Enter');
    await input.press('Enter');
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__runs), ['second']);
    assert.equal(await modalOpen(page, 'modal-typed-confirm'), false);

    await open('third');
    await input.fill('acme-co');
    await page.keyboard.press('Escape');
    assert.equal(await modalOpen(page, 'modal-typed-confirm'), false);
    await open('fourth');
    await page.locator('#modal-typed-confirm-cancel').click();
    await page.keyboard.press('Enter');
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__runs), ['second']);
  });

  test('the account chip shows the account\'s e-mail and hides when it cannot be read', async (t) => {
    const { page } = await openSignedIn(browser.context, { replies: { auth_whoami: { result: { email: '' } } } });
    t.after(() => page.close());
    const chip = page.locator('#nav-account-chip');
    await until(page, () => !document.getElementById('nav-account-chip').hidden);
    assert.equal(await page.locator('#nav-account-email').textContent(), '—');
    assert.equal(await chip.getAttribute('title'), 'Signed-in account');
    await reply(page, 'auth_whoami', { result: { email: 'dev@example.test' } });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('workspace-changed', { detail: { team: null } })));
    await until(page, () => document.getElementById('nav-account-email').textContent === 'dev@example.test');
    await reply(page, 'auth_whoami', { error: 'HTTP 401: Unauthorized' });
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('workspace-changed', { detail: { team: null } })));
    await until(page, () => document.getElementById('nav-account-chip').hidden);
    // Signing out hides it too.
    await reply(page, 'auth_whoami', { result: { email: 'dev@example.test' } });
    await page.evaluate(() => pageServices.renderAccountChip());
    await until(page, () => !document.getElementById('nav-account-chip').hidden);
    await page.evaluate(() => transitionTo(1));
    assert.equal(await chip.isVisible(), false);
  });
});

describe('deep-link invitations', () => {
  test('the token is shortened to 10 characters; a second invitation ignores the first; Join accepts the shown one', async (t) => {
    const { page } = await openSignedIn(browser.context, {
      replies: {
        team_accept_invitation_by_token: { result: { id: 'team-7', name: 'Acme' } },
        // The joined workspace's home is shown by the workspace router.
        team_get: { result: { id: 'team-7', name: 'Acme' } },
      },
    });
    t.after(() => page.close());
    const shown = () => page.locator('#modal-invite-confirm-token').textContent();
    await emit(page, 'deep-link-invite', { token: 'not a text' });
    await emit(page, 'deep-link-invite', '');
    assert.equal(await modalOpen(page, 'modal-invite-confirm'), false);

    await emit(page, 'deep-link-invite', 'abcdefghij');
    assert.equal(await shown(), 'abcdefghij');
    await until(page, () => document.activeElement.id === 'modal-invite-confirm-ignore');
    await emit(page, 'deep-link-invite', 'ABCDEFGHIJK');
    assert.equal(await shown(), 'ABCDEFGHIJ...');
    await until(page, () => window.__stub.toasts.length === 1);
    assert.deepEqual(await toasts(page), ['info: Invitation ignored']);
    await shot(page, 'app-dialog-invite.png');
    await page.getByRole('button', { name: 'Join workspace' }).click();
    await until(page, () => window.__stub.toasts.length === 2);
    assert.deepEqual(await calls(page, 'team_accept_invitation_by_token'), [
      { name: 'team_accept_invitation_by_token', args: { token: 'ABCDEFGHIJK' } },
    ]);
    assert.equal((await toasts(page))[1], 'success: Joined Acme');
    assert.equal(await page.evaluate(() => location.hash), '#/teams/team-7');
    assert.equal(await modalOpen(page, 'modal-invite-confirm'), false);
  });

  test('Escape or a click on the backdrop ignores; a failing acceptance says why', async (t) => {
    const { page } = await openSignedIn(browser.context, {
      replies: { team_accept_invitation_by_token: { error: 'HTTP 410: invitation expired' } },
    });
    t.after(() => page.close());
    await emit(page, 'deep-link-invite', 'tok-1');
    await page.keyboard.press('Escape');
    await emit(page, 'deep-link-invite', 'tok-2');
    // A click on the card is not a click on the backdrop.
    await page.locator('#modal-invite-confirm-title').click();
    assert.equal(await modalOpen(page, 'modal-invite-confirm'), true);
    await page.mouse.click(5, 300);
    await until(page, () => window.__stub.toasts.length === 2);
    await emit(page, 'deep-link-invite', 'tok-3');
    await page.getByRole('button', { name: 'Join workspace' }).click();
    await until(page, () => window.__stub.toasts.length === 3);
    assert.deepEqual(await toasts(page), ['info: Invitation ignored', 'info: Invitation ignored', 'error: Invitation failed: HTTP 410: invitation expired']);
    assert.equal((await calls(page, 'team_accept_invitation_by_token')).length, 1);
  });
});

describe('browser sign-in', () => {
  const signedOut = (over = {}) => openPage(browser.context, {
    replies: replies({ get_config: { result: config({ authToken: '' }) }, auth_login_browser: { hold: true }, ...over }),
  });

  test('status lines, a URL to copy when the browser cannot be opened, then signed in and unlocked', async (t) => {
    const { page } = await signedOut();
    t.after(() => page.close());
    const button = page.locator('#auth-login-browser-btn');
    const line = page.locator('#auth-login-status');
    await button.click();
    assert.equal(await button.textContent(), 'Signing in…');
    assert.equal(await button.isDisabled(), true);
    // [event payload, status line text]
    const lines = [
      [{ status: 'opening_browser', url: 'https://ferrows.io/authorize?x=1' }, 'Opening browser…'],
      [{ status: 'browser_open_failed', url: 'https://ferrows.io/authorize?x=1' }, 'Opening browser…'],
      [{ status: 'waiting' }, 'Waiting for browser sign-in (closes when done)…'],
      [{ status: 'exchanging' }, 'Exchanging code for token…'],
      [{ status: 'mystery' }, ''],
      [{ status: 'success', email: 'a@b.test' }, '✓ Signed in.'],
    ];
    for (const [payload, expected] of lines) {
      await emit(page, 'auth-status', payload);
      assert.equal(await line.textContent(), expected, payload.status);
      if (payload.status === 'exchanging') {
        // The address stays on offer while the flow waits.
        assert.equal(await page.locator('#auth-login-manual').isVisible(), true);
        assert.equal(await page.locator('#auth-login-manual-url').textContent(), 'https://ferrows.io/authorize?x=1');
        await shot(page, 'app-sign-in-manual-url.png');
        await page.getByRole('button', { name: 'Copy', exact: true }).click();
        await until(page, () => document.getElementById('auth-login-manual-copy').textContent === 'Copied!');
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://ferrows.io/authorize?x=1');
      }
    }
    assert.equal(await page.locator('#auth-login-manual').isVisible(), false);

    await reply(page, 'get_config', { result: config({ authToken: 'frw_from_browser' }) });
    await reply(page, 'validate_token', { result: PRO });
    await release(page, 'auth_login_browser', { result: { email: 'a@b.test' } });
    await until(page, () => state.current === 2 && !state.authGateLocked);
    assert.equal(await page.evaluate(() => state.token), 'frw_from_browser');
    assert.equal(await page.evaluate(() => state.plan.code), 'pro');
    assert.deepEqual(await page.$$eval('.page', (els) => els.filter((e) => !e.hidden).map((e) => e.id)), ['page-dashboard']);
    assert.ok((await toasts(page)).includes('success: Signed in as a@b.test'));
    await until(page, () => document.getElementById('auth-login-browser-btn').textContent === 'Sign in with browser');
    assert.equal(await button.isDisabled(), false);
  });

  // [the native side's answer, the toast]
  const endings = [
    ['timed out waiting for authorization (300 seconds). Try Sign in again.',
      'error: Sign-in failed: timed out waiting for authorization (300 seconds). Try Sign in again.'],
    ['HTTP 400 Bad Request: {"error":{"message":"code expired"}}', 'error: Sign-in failed: HTTP 400 Bad Request: code expired'],
    ['Sign-in cancelled.', 'info: Sign-in cancelled.'],
  ];
  for (const [answer, toast] of endings) {
    test(`a sign-in that ends without an account says why in words and leaves the page as it was: ${answer}`, async (t) => {
      const { page } = await signedOut();
      t.after(() => page.close());
      await page.locator('#auth-login-browser-btn').click();
      await emit(page, 'auth-status', { status: 'failed', reason: 'timed out' });
      assert.equal(await page.locator('#auth-login-status').textContent(), '');
      assert.ok(await page.locator('#auth-login-status').evaluate((e) => e.classList.contains('text-coral')));
      await release(page, 'auth_login_browser', { error: answer });
      await until(page, () => window.__stub.toasts.length === 1);
      assert.deepEqual(await toasts(page), [toast]);
      assert.equal(await pageState(page), 1);
      assert.equal(await page.evaluate(() => state.authGateLocked), true);
    });
  }

  test('"Switch account" while connected signs in again and only refreshes the plan', async (t) => {
    const { page } = await openSignedIn(browser.context, { replies: { auth_login_browser: { result: { email: '' } } } });
    t.after(() => page.close());
    await emit(page, 'state-changed', ONLINE([{ name: 'web', proto: 'http', addr: '3000', publicUrl: 'https://w.ferrows.test' }]));
    await reply(page, 'validate_token', { result: PRO });
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    await page.getByRole('button', { name: 'Switch account' }).click();
    await until(page, () => document.getElementById('plan-badge').textContent === 'Pro');
    assert.equal(await pageState(page), 3);
    assert.ok((await toasts(page)).includes('success: Signed in as your account'));
    await until(page, () => !document.getElementById('page-dashboard').hidden);
  });
});

describe('pills and formatters', () => {
  test('status pills and the formatters', async (t) => {
    const start = Date.parse('2026-03-01T12:00:00Z');
    const { page } = await openSignedIn(browser.context, { clock: start });
    t.after(() => page.close());
    await pauseClock(page);
    const results = await page.evaluate(() => {
      const s = pageServices;
      const ago = (ms) => new Date(Date.now() - ms).toISOString();
      const label = (status) => {
        const box = document.createElement('div');
        box.innerHTML = s.statusBadge(status);
        return box.textContent;
      };
      return {
        pills: ['active', 'TRIALING', 'grace', 'suspended', 'deleted_pending', 'deleted', 'Frozen', '', null].map(label),
        relative: [ago(59e3), ago(60e3), ago(23 * 3600e3 + 59 * 60e3), ago(48 * 3600e3), '', null, 'soon'].map(s.formatRelativeOrDash),
        time: [s.formatTime(''), s.formatTime('not a date'), s.formatTime(ago(0)) === new Date(Date.now()).toLocaleString()],
        date: [s.formatDateOrDash(''), s.formatDateOrDash('nope'), s.formatDateOrDash('2026-02-03T04:05:06Z') === new Date('2026-02-03T04:05:06Z').toLocaleDateString()],
        hms: [s.formatHms('nope'), /^\d\d:\d\d:\d\d$/.test(s.formatHms('')), s.formatHms(new Date(2026, 0, 2, 3, 4, 5).toISOString())],
        truncate: [s.truncate('x'.repeat(70), 64), s.truncate('x'.repeat(64), 64), s.truncate('abc', 3)],
        escaped: s.escapeAttr(`"'<>&`),
      };
    });
    assert.deepEqual(results.pills, ['active', 'trial', 'grace', 'suspended', 'pending delete', 'deleted', 'frozen', 'unknown', 'unknown']);
    assert.deepEqual(results.relative, ['59s ago', '1m ago', '23h ago', '2d ago', 'never', 'never', '—']);
    assert.deepEqual(results.time, ['—', 'not a date', true]);
    assert.deepEqual(results.date, ['—', '—', true]);
    assert.deepEqual(results.hms, ['—', true, '03:04:05']);
    assert.equal(results.truncate[0].length, 64);
    assert.ok(results.truncate[0].endsWith('x…'));
    assert.equal(results.truncate[1], 'x'.repeat(64));
    assert.equal(results.truncate[2], 'abc');
    assert.equal(results.escaped, '&quot;&#39;&lt;&gt;&amp;');
  });
});
