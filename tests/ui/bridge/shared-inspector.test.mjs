// The shared Inspector end to end: the real page in Chromium over the bridge
// host, the program's own subscription commands, and the fake service's live
// event stream. An event sent by the service shows as a row (as text), and
// leaving the view ends the subscription.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { startBridge } from '../support/bridge.mjs';

const TEAM = { id: 'team-e2e', name: 'E2E Team', slug: 'e2e-team', billingPlanCode: 'team', seatCount: 2, status: 'active' };
// '?' is fine in the page's address but must be escaped in the stream's path.
const FERROW = 'fw?1';
const STREAM = '/api/v1/teams/team-e2e/ferrows/fw%3F1/events';
const MARKUP_PATH = '/orders/<img src=x onerror="window.__injected=1">';

let browser;
let bridge;
before(async () => {
  browser = await launchBrowser();
  bridge = await startBridge({
    config: 'auth_token: account-token\n',
    plainApi: true,
    env: { SPDLOG_LEVEL: 'info' },
    routes: [
      { method: 'GET', target: '/api/v1/teams/mine', status: 200, body: { teams: [TEAM] } },
      { method: 'GET', target: '/api/v1/teams/team-e2e', status: 200, body: TEAM },
    ],
  });
});
after(async () => {
  await bridge?.stop();
  await browser?.close();
});

const upgrades = () => bridge.wsUpgrades().filter((t) => t === STREAM).length;
// The program's own mark that a stream is open (sent after the handshake).
const streamsOpened = (page, n) => page.waitForFunction(
  (count) => window.__seen.filter((p) => p.__meta__ === 'connected').length === count, n);

// A generous limit, so a stream that never opens or never ends fails instead of hanging.
test('live events reach the shared Inspector as text, and leaving it unsubscribes', { timeout: 300_000 }, async (t) => {
  const { page, problems } = await bridge.openPage(browser.context);
  t.after(() => page.close());
  await page.evaluate(() => {
    const f = window.__ferows;
    f.state.authGateLocked = false;
    f.updateNavLockState(false);
    f.transitionTo(f.PageState.AUTHENTICATED);
    // Every inspector event the program emits, seen independently of the view.
    window.__seen = [];
    window.ferrowsShell.listen('inspector-event', (e) => {
      window.__seen.push(typeof e.payload === 'string' ? JSON.parse(e.payload) : e.payload);
    });
  });

  await page.evaluate((id) => { location.hash = `#/teams/team-e2e/ferrows/${id}/inspect`; }, FERROW);
  await bridge.waitFor(() => upgrades() === 1);
  await streamsOpened(page, 1);

  bridge.pushEvent(JSON.stringify({ id: 'r1', method: 'post', path: MARKUP_PATH, status: 201, duration_ms: 12 }));
  const row = page.locator('#inspector-virtual-list .inspector-row');
  await row.waitFor();
  const cells = await row.locator('span').allTextContents();
  assert.equal(cells[1], 'POST');
  assert.equal(cells[2], '201');
  assert.equal(cells[3], MARKUP_PATH);
  assert.equal(await row.locator('img').count(), 0);
  assert.equal(await page.locator('#inspector-buffer-count').textContent(), '1 event');

  // Leave the view: the page unsubscribes that very subscription, and from
  // then on the old stream delivers nothing more (not even twice over: a
  // second visit's event arrives once, and nothing in between).
  const log = () => bridge.hostProcess.stderr;
  const subscribed = /inspector: subscribed team=team-e2e ferrow=fw\?1 sub_id=(\S+)/;
  await bridge.waitFor(() => subscribed.test(log()));
  const subId = log().match(subscribed)[1];
  await page.evaluate(() => { location.hash = '#/teams'; });
  await bridge.waitFor(() => log().includes(`inspector: unsubscribed sub_id=${subId}`));
  bridge.pushEvent(JSON.stringify({ id: 'late', method: 'GET', path: '/late', status: 200 }));
  await page.evaluate((id) => { location.hash = `#/teams/team-e2e/ferrows/${id}/inspect`; }, FERROW);
  await bridge.waitFor(() => upgrades() === 2);
  await streamsOpened(page, 2);
  bridge.pushEvent(JSON.stringify({ id: 'r2', method: 'GET', path: '/again', status: 200 }));
  await page.locator('#inspector-virtual-list .inspector-row', { hasText: '/again' }).waitFor();
  const ids = await page.evaluate(() => window.__seen.filter((p) => !p.__meta__).map((p) => p.id));
  assert.deepEqual(ids, ['r1', 'r2']);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  assert.deepEqual(problems, []);
});
