// The whole session end to end: the real page in Chromium against the
// program's own start-up, state and commands (the bridge host), the fake REST
// API and the fake edge server. Sign in with a pasted token, save a ferrow,
// start it, reach a local web server through its public address, see the
// request in the Inspector, disconnect and sign out.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { SIGNED_IN_ROUTES, startBridge } from '../support/bridge.mjs';
import { ARTIFACTS } from '../support/session.mjs';
import { freePort, get } from '../support/net.mjs';

const TOKEN = 'frw_e2e_account_token';

let browser;
let bridge;
let local;
let publicPort;
let inspectPort;

before(async () => {
  local = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end(`hello from the local server: ${req.url}`);
  });
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  publicPort = await freePort();
  inspectPort = await freePort();
  bridge = await startBridge({
    routes: SIGNED_IN_ROUTES,
    edge: { token: TOKEN, ferrowPorts: [publicPort] },
    config: `inspect_addr: 127.0.0.1:${inspectPort}\n`,
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bridge?.stop();
  await new Promise((resolve) => (local ? local.close(resolve) : resolve()));
});

const until = (page, fn, arg) => page.waitForFunction(fn, arg);
const logText = (page) => page.locator('#log-output').textContent();

test('sign in, save, start, reach it, inspect, disconnect, sign out', async (t) => {
  const { page, problems } = await bridge.openPage(browser.context);
  t.after(() => page.close());
  await page.evaluate(() => startup);

  // A first start without a token: locked on the Token page.
  assert.equal(await page.evaluate(() => [state.current, state.authGateLocked].join()), '1,true');
  assert.equal(await page.locator('#page-token').isVisible(), true);

  // Sign in with a pasted token, checked by the service.
  await page.locator('#token-manual summary').click();
  await page.locator('#token-input-page').fill(`  ${TOKEN}  `);
  await page.getByRole('button', { name: 'Update Token' }).click();
  await until(page, () => state.current === 2 && !state.authGateLocked);
  assert.equal(await page.locator('#page-dashboard').isVisible(), true);
  assert.equal(await page.locator('#plan-badge').textContent(), 'Pro');
  assert.match(await logText(page), /Plan: Professional — 200\/s RPS, 75 GB\/mo, 5 ferrows/);
  assert.match(await readFile(path.join(bridge.home, '.ferrows'), 'utf8'), new RegExp(TOKEN));
  await until(page, () => document.getElementById('nav-account-email').textContent === 'dev@example.test');

  // Save a ferrow to the local web server.
  await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
  await page.getByRole('button', { name: '+ Add ferrow' }).click();
  await page.locator('#add-ferrow-name').fill('web');
  await page.locator('#add-ferrow-addr').fill(String(local.address().port));
  await page.locator('#add-ferrow-proto').selectOption('http');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await until(page, () => document.querySelectorAll('#saved-ferrows-list .saved-ferrow').length === 1);
  assert.match(await page.locator('.saved-ferrow-detail').textContent(), new RegExp(`localhost:${local.address().port}`));
  assert.match(await readFile(path.join(bridge.home, '.ferrows'), 'utf8'), /web/);

  // Start it: the engine comes up and the page follows its events.
  await page.locator('.saved-ferrow .saved-start').click();
  const publicUrl = `http://127.0.0.1:${publicPort}`;
  await until(page, () => state.current === 3);
  await until(page, (url) => [...document.querySelectorAll('.toast')].some((e) => e.textContent === `Started web → ${url}`), publicUrl);
  assert.deepEqual(await page.$$eval('#ferrows-page-grid .card-url', (els) => els.map((e) => e.textContent)), [publicUrl]);
  assert.equal(await page.locator('#connection-dot').getAttribute('aria-label'), 'Connection status: Connected');

  // Real traffic through the public address.
  const reply = await get(`${publicUrl}/from-the-internet`);
  assert.equal(reply.status, 200);
  assert.equal(reply.body, 'hello from the local server: /from-the-internet');

  // The dashboard shows it live, and the Inspector button opens the Inspector.
  await page.locator('#brand-link').click();
  await until(page, () => !document.getElementById('open-inspector-btn').disabled);
  const inspector = `http://127.0.0.1:${inspectPort}`;
  assert.equal(await page.locator('#open-inspector-btn').getAttribute('title'), inspector);
  await page.screenshot({ path: path.join(ARTIFACTS, 'e2e-dashboard-connected.png'), fullPage: true });
  await page.getByRole('button', { name: 'Open traffic inspector' }).click();
  await bridge.waitFor(() => bridge.opened.includes(inspector));
  const view = await browser.context.newPage();
  t.after(() => view.close());
  await view.goto(`${inspector}/http/in`);
  await view.getByText('/from-the-internet').first().waitFor();
  await view.screenshot({ path: path.join(ARTIFACTS, 'e2e-inspector.png'), fullPage: true });

  // Disconnect: back to signed in; the engine has stopped.
  await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
  await page.getByRole('button', { name: 'Disconnect all' }).click();
  await until(page, () => state.current === 2);
  // The engine names its open ferrows by their local address.
  assert.match(await logText(page), new RegExp(`Ferrow "localhost:${local.address().port}" closed`));
  assert.deepEqual(await page.evaluate(() => window.ferrowsShell.invoke('inspector_status')), { url: null, detail: 'Not connected' });

  // Sign out: the account token leaves the configuration file.
  await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
  await page.getByRole('button', { name: 'Sign out' }).click();
  await until(page, () => state.current === 1);
  assert.doesNotMatch(await readFile(path.join(bridge.home, '.ferrows'), 'utf8'), new RegExp(TOKEN));
  assert.equal(await page.locator('#nav-account-chip').isVisible(), false);
  assert.deepEqual(problems, []);
});
