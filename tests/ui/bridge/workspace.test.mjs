// One workspace flow end to end: the real page in Chromium over the bridge
// host, the program's own management commands, and the fake REST API.
// Create a workspace, invite a teammate, create, rotate and revoke a token,
// change the seats.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { startBridge } from '../support/bridge.mjs';

const TEAM = { id: 'team-e2e', name: 'E2E Team', slug: 'e2e-team', billingPlanCode: 'team', seatCount: 2, status: 'active' };

let browser;
let bridge;
before(async () => {
  browser = await launchBrowser();
  bridge = await startBridge({
    config: 'auth_token: account-token\n',
    routes: [
      { method: 'GET', target: '/api/v1/teams/mine', status: 200, body: { teams: [] } },
      { method: 'POST', target: '/api/v1/teams', status: 200, body: TEAM },
      { method: 'GET', target: '/api/v1/teams/team-e2e', status: 200, body: TEAM },
      { method: 'GET', target: '/api/v1/teams/team-e2e/members', status: 200, body: { members: [] } },
      { method: 'GET', target: '/api/v1/teams/team-e2e/audit', status: 200, body: { events: [] } },
      { method: 'GET', target: '/api/v1/teams/team-e2e/invitations', status: 200, body: { invitations: [] } },
      { method: 'POST', target: '/api/v1/teams/team-e2e/invitations', status: 200,
        body: { id: 'inv-1', email: 'bo@example.test', role: 'admin', status: 'pending' } },
      { method: 'GET', target: '/api/v1/teams/team-e2e/tokens', status: 200,
        body: { tokens: [{ id: 'tk-1', prefix: 'fw_e2e1', name: 'ci', scopes: [] }] } },
      { method: 'POST', target: '/api/v1/teams/team-e2e/tokens', status: 200,
        body: { id: 'tk-1', prefix: 'fw_e2e1', name: 'ci', token: 'fw_e2e1_first_secret' } },
      { method: 'POST', target: '/api/v1/teams/team-e2e/tokens/fw_e2e1/rotate', status: 200,
        body: { id: 'tk-1', prefix: 'fw_e2e1', name: 'ci', token: 'fw_e2e1_second_secret' } },
      { method: 'DELETE', target: '/api/v1/teams/team-e2e/tokens/fw_e2e1', status: 204, body: '' },
      { method: 'GET', target: '/api/v1/teams/team-e2e/billing', status: 200,
        body: { plan_code: 'team', status: 'active', seat_count: 2, seats_used: 1 } },
      { method: 'POST', target: '/api/v1/teams/team-e2e/billing/seats', status: 200,
        body: { previous_count: 2, seat_count: 5 } },
    ],
  });
});
after(async () => {
  await bridge?.stop();
  await browser?.close();
});

const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
const toastsHave = (page, text) => page.waitForFunction(
  (t) => Array.from(document.querySelectorAll('#toast-container > *')).some((e) => e.textContent.includes(t)), text);
const requested = (line) => bridge.waitFor(() => bridge.apiRequests().includes(line));

test('create a workspace, invite, create/rotate/revoke a token and change the seats', async (t) => {
  const { page, problems } = await bridge.openPage(browser.context);
  t.after(() => page.close());
  page.on('dialog', (d) => d.accept());
  // The start-up idle gate (no last-active time in this fresh profile) locks
  // the page; this flow starts signed in.
  await page.evaluate(() => {
    const f = window.__ferows;
    f.state.authGateLocked = false;
    f.updateNavLockState(false);
    f.transitionTo(f.PageState.AUTHENTICATED);
  });

  await page.locator('#nav-desktop .nav-link', { hasText: 'Workspaces' }).click();
  await page.locator('#teams-empty').waitFor();
  await page.locator('#teams-empty-create-btn').click();
  await page.locator('#create-team-name').fill('E2E Team');
  await page.locator('#create-team-slug').fill('e2e-team');
  await page.locator('#create-team-submit').click();
  await page.waitForFunction(() => location.hash === '#/teams/team-e2e');
  await page.locator('#team-home-name', { hasText: 'E2E Team' }).waitFor();
  await requested('POST /api/v1/teams');
  // The switch saved the active workspace in the configuration file.
  const config = readFileSync(path.join(bridge.home, '.ferrows'), 'utf8');
  assert.match(config, /active_team_id:\s*"?team-e2e"?/);
  assert.match(config, /active_team_slug:\s*"?e2e-team"?/);

  await page.locator('.team-subnav', { hasText: 'Invitations' }).click();
  await page.locator('#page-team-invitations .invite-open-btn').click();
  await page.locator('#invite-email').fill('bo@example.test');
  await page.locator('#invite-role').selectOption('admin');
  await page.locator('#invite-submit').click();
  await toastsHave(page, 'Invitation sent to bo@example.test');
  await requested('POST /api/v1/teams/team-e2e/invitations');

  await page.locator('.team-subnav', { hasText: 'Tokens' }).click();
  await page.locator('#team-tokens-body', { hasText: 'fw_e2e1' }).waitFor();
  await page.locator('#team-token-create-btn').click();
  await page.locator('#create-token-name').fill('ci');
  await page.locator('#create-token-submit').click();
  await page.locator('#team-token-secret-value', { hasText: 'fw_e2e1_first_secret' }).waitFor();
  await page.locator('#team-tokens-body button', { hasText: 'Rotate' }).click();
  await page.locator('#team-token-secret-value', { hasText: 'fw_e2e1_second_secret' }).waitFor();
  await requested('POST /api/v1/teams/team-e2e/tokens/fw_e2e1/rotate');
  await page.locator('#team-tokens-body button', { hasText: 'Revoke' }).click();
  await toastsHave(page, 'Token revoked');
  await requested('DELETE /api/v1/teams/team-e2e/tokens/fw_e2e1');

  await page.locator('.team-subnav', { hasText: 'Billing' }).click();
  await page.locator('#team-billing-seats', { hasText: '1 / 2' }).waitFor();
  await page.locator('#team-billing-seats-input').fill('5');
  await page.locator('#team-billing-update-btn').click();
  await toastsHave(page, 'Seats: 2 → 5');
  await requested('POST /api/v1/teams/team-e2e/billing/seats');
  await settle(page);
  assert.deepEqual(problems, []);
});
