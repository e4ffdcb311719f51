// A proxy's error page and other error shapes from the service, through the
// program's own failure texts: the real page in Chromium over the bridge
// host and the fake REST API shows words, never markup or raw JSON, in the
// workspace list, the route error and its toast, and a table's error row.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { startBridge } from '../support/bridge.mjs';

const PROXY_PAGE = '<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n';
const MAINTENANCE = '<!DOCTYPE html><html><head><title>Down for maintenance</title></head><body><h1>Back soon</h1></body></html>';
const TEAM = { id: 'acme', name: 'Acme', slug: 'acme', billingPlanCode: 'team', seatCount: 2, status: 'active' };

let browser;
let bridge;
before(async () => {
  browser = await launchBrowser();
  bridge = await startBridge({
    config: 'auth_token: account-token\n',
    routes: [
      { method: 'GET', target: '/api/v1/teams/mine', status: 502, body: PROXY_PAGE },
      { method: 'GET', target: '/api/v1/teams/gone', status: 503, body: MAINTENANCE },
      { method: 'GET', target: '/api/v1/teams/acme', status: 200, body: TEAM },
      { method: 'GET', target: '/api/v1/teams/acme/members', status: 422,
        body: { errors: [{ message: 'slug is taken' }, { message: 'name is too long' }] } },
      { method: 'GET', target: '/api/v1/teams/acme/invitations', status: 403, body: { error: { code: 'team_suspended' } } },
      { method: 'GET', target: '/api/v1/teams/acme/tokens', status: 404, body: { detail: 'No such workspace.' } },
    ],
  });
});
after(async () => {
  await bridge?.stop();
  await browser?.close();
});

test('error pages and error shapes read as words on screen', async (t) => {
  const { page, problems } = await bridge.openPage(browser.context, { viewport: { width: 1024, height: 700 } });
  t.after(() => page.close());
  await page.evaluate(() => {
    const f = window.__ferows;
    f.state.authGateLocked = false;
    f.updateNavLockState(false);
    f.transitionTo(f.PageState.AUTHENTICATED);
  });
  const text = (selector) => page.locator(selector).first().innerText();
  const toasts = () => page.$$eval('#toast-container .toast', (els) => els.map((e) => e.textContent));

  await page.locator('#nav-desktop .nav-link', { hasText: 'Workspaces' }).click();
  await page.locator('#teams-error').waitFor();
  assert.equal(await text('#teams-error-text'), 'Could not load workspaces: HTTP 502 Bad Gateway');

  await page.evaluate(() => { location.hash = '#/teams/gone'; });
  await page.locator('#page-route-error').waitFor();
  assert.equal(await text('#route-error-text'), 'Failed to load: HTTP 503 Service Unavailable: Down for maintenance');
  await page.waitForFunction(() => document.querySelector('#toast-container .toast'));
  assert.deepEqual(await toasts(), ['Failed to load: HTTP 503 Service Unavailable: Down for maintenance']);

  // [route, the table, what its error row says after "Failed to load: "]
  for (const [route, table, words] of [
    ['members', 'team-members-body', 'HTTP 422 Unprocessable Entity: slug is taken; name is too long'],
    ['invitations', 'team-invitations-body', 'HTTP 403 Forbidden: team_suspended'],
    ['tokens', 'team-tokens-body', 'HTTP 404 Not Found: No such workspace.'],
  ]) {
    await page.evaluate((r) => { location.hash = `#/teams/acme/${r}`; }, route);
    await page.locator(`#${table} .page-error-text`).waitFor();
    assert.equal(await text(`#${table} .page-error-text`), `Failed to load: ${words}`, route);
  }
  assert.deepEqual(problems, []);
});
