// Sign-out while a browser sign-in waits for the browser, through the bridge
// host and the fake API: the sign-in ends at once and says so, the buttons
// come back, and the browser returning later signs nobody in.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { SIGNED_IN_ROUTES, startBridge } from '../support/bridge.mjs';

let browser;
let bridge;
before(async () => {
  browser = await launchBrowser();
  bridge = await startBridge({
    config: 'auth_token: frw_signed_in_account\n',
    routes: [
      ...SIGNED_IN_ROUTES,
      { method: 'POST', target: '/api/v1/auth/cli-token-exchange', status: 200,
        body: { token: 'frw_from_the_browser', email: 'other@example.test' } },
    ],
  });
});
after(async () => {
  await bridge?.stop();
  await browser?.close();
});

test('"Sign out" while "Switch account" waits ends the sign-in; the browser coming back signs nobody in', async (t) => {
  const { page, problems } = await bridge.openPage(browser.context);
  t.after(() => page.close());
  // Active a minute ago: the saved token is used.
  await page.evaluate(() => localStorage.setItem('ferows_last_active', String(Date.now() - 60_000)));
  await page.reload();
  await page.waitForFunction(() => window.__ferows !== undefined);
  await page.evaluate(() => startup);
  assert.equal(await page.evaluate(() => state.current), 2);

  await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
  const openedBefore = bridge.opened.length;
  await page.locator('#switch-account-btn').click();
  await bridge.waitFor(() => bridge.opened.length > openedBefore);
  await page.waitForFunction(() => document.getElementById('auth-login-status').textContent.startsWith('Waiting'));
  const authorize = new URL(bridge.opened[openedBefore]);

  // Every toast from here on, as text.
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) window.__toasts.push(node.textContent);
    }).observe(document.getElementById('toast-container'), { childList: true });
  });
  await page.locator('#sign-out-btn').click();
  const signIn = page.locator('#auth-login-browser-btn');
  // The cancelled sign-in gives its buttons back as soon as its command ends,
  // which can be before sign-out's own command answers and the page goes
  // signed out: wait for both.
  await page.waitForFunction(() => !document.getElementById('auth-login-browser-btn').disabled && state.current === 1,
    null, { timeout: 30_000 });
  assert.equal(await signIn.textContent(), 'Sign in with browser');
  assert.equal(await signIn.isVisible(), true);
  assert.equal(await page.evaluate(() => state.current), 1);
  // The cancelled sign-in says so, in the native side's own words alone.
  assert.deepEqual(await page.evaluate(() => window.__toasts), ['Sign-in cancelled.']);

  // The browser comes back: nothing listens any more, nothing is saved.
  await assert.rejects(fetch(`${authorize.searchParams.get('callback')}/?code=c-1&state=${authorize.searchParams.get('state')}`));
  const config = readFileSync(path.join(bridge.home, '.ferrows'), 'utf8');
  assert.doesNotMatch(config, /frw_from_the_browser|frw_signed_in_account/);
  assert.equal(bridge.apiRequests().filter((r) => r.includes('cli-token-exchange')).length, 0);
  assert.deepEqual(problems, []);
});
