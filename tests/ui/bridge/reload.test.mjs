// A page reload while ferrows run, through the bridge host, the fake API and
// the fake edge: the reloaded page shows the running ferrows and its
// "Disconnect all"; a reload that ends locked stops the engine and says so.
// Also the Inspector button once a start has answered, with the Inspector
// switched off.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { SIGNED_IN_ROUTES, startBridge } from '../support/bridge.mjs';
import { freePort } from '../support/net.mjs';

const TOKEN = 'frw_reload_account_token';

let browser;
let bridge;
let local;
let publicUrl;

before(async () => {
  local = http.createServer((req, res) => res.end('local'));
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  const publicPort = await freePort();
  publicUrl = `http://127.0.0.1:${publicPort}`;
  bridge = await startBridge({
    routes: SIGNED_IN_ROUTES,
    edge: { token: TOKEN, ferrowPorts: [publicPort] },
    // The Inspector stays switched off (the harness's default).
    config: `auth_token: ${TOKEN}\n`,
    // No keep-alive during the test: the page hears only the events the
    // test causes.
    pingIntervalMs: 3_600_000,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
  await new Promise((resolve) => (local ? local.close(resolve) : resolve()));
});

const until = (page, fn, arg) => page.waitForFunction(fn, arg);
const cardUrls = (page) => page.$$eval('#ferrows-page-grid .card-url', (els) => els.map((e) => e.textContent));
const engineDetail = (page) => page.evaluate(() => window.ferrowsShell.invoke('inspector_status').then((s) => s.detail));
// Asks again every 100 ms until `fn` answers true (a guard of 60 s against
// hanging, not a timing check).
async function eventually(fn) {
  for (let i = 0; i < 600; i++) {
    if (await fn()) return true;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

test('a reload while ferrows run shows them; a reload that ends locked stops the engine', async (t) => {
  const page = await browser.context.newPage();
  t.after(() => page.close());
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // Active a minute ago: the saved token is used at every load.
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('locked')) localStorage.setItem('ferows_last_active', String(Date.now() - 60_000));
  });
  await page.goto(bridge.pageUrl);
  await page.waitForFunction(() => window.__ferows !== undefined);
  await page.evaluate(() => startup);
  assert.equal(await page.evaluate(() => state.current), 2);

  await page.evaluate((port) => window.ferrowsShell.invoke('save_ferrow', {
    ferrow: { name: 'web', proto: 'http', addr: `localhost:${port}`, subdomain: '', domain: '', hostname: '', auth: '', remotePort: 0 },
  }), local.address().port);
  await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
  await page.locator('.saved-ferrow .saved-start').click();
  await until(page, (url) => [...document.querySelectorAll('.toast')].some((e) => e.textContent === `Started web → ${url}`), publicUrl);
  await until(page, () => state.current === 3);
  // Once the start has answered, the button says why it is off.
  await until(page, () => document.getElementById('inspector-reason').textContent === 'Disabled in ~/.ferrows');
  assert.equal(await page.locator('#open-inspector-btn').isDisabled(), true);

  // Reloaded, the page learns of the run from the native side.
  await page.reload();
  await page.waitForFunction(() => window.__ferows !== undefined);
  await page.evaluate(() => startup);
  await until(page, () => state.current === 3);
  assert.deepEqual(await page.evaluate(() => state.activeFerrows.map((c) => c.publicUrl)), [publicUrl]);
  await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
  assert.deepEqual(await cardUrls(page), [publicUrl]);
  assert.equal(await page.getByRole('button', { name: 'Disconnect all' }).isVisible(), true);
  assert.equal(await engineDetail(page), 'Disabled in ~/.ferrows');

  // Reloaded after 48 idle hours: locked, and the engine stops.
  await page.evaluate(() => {
    sessionStorage.setItem('locked', '1');
    localStorage.setItem('ferows_last_active', String(Date.now() - 49 * 3600 * 1000));
  });
  await page.reload();
  await page.waitForFunction(() => window.__ferows !== undefined);
  await page.evaluate(() => startup);
  assert.equal(await page.evaluate(() => state.authGateLocked), true);
  assert.equal(await eventually(async () => (await engineDetail(page)) === 'Not connected'), true);
  // ... and says so where the user is sent.
  await until(page, () => document.getElementById('token-status-page').textContent
    === 'Stopped 1 running ferrow: Session idle > 48h — please sign in again');
  assert.deepEqual(problems, []);
});
