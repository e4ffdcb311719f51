// The page's connect through the bridge host to the fake edge: the engine's
// "state-changed" events reach the page, and a public request is carried to
// a local service and back, in a first run and in a new run after a
// disconnect.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { startBridge } from '../support/bridge.mjs';

// A port that was free a moment ago, for the fake edge's public listener.
const freePort = () => new Promise((resolve) => {
  const s = http.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

let browser;
let bridge;
let local;
before(async () => {
  browser = await launchBrowser();
  local = http.createServer((req, res) => res.end(`local saw ${req.method} ${req.url}`));
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  bridge = await startBridge({
    edge: { token: 'edge-token', ferrowPorts: [await freePort()] },
    config: 'auth_token: edge-token\n',
  });
});
after(async () => {
  await bridge?.stop();
  await browser?.close();
  local?.close();
});

test('connect from the page goes online and carries a public request, again after a disconnect', async (t) => {
  // Signed in (active a minute ago): a page locked at start-up stops any
  // engine it hears of.
  const page = await browser.context.newPage();
  t.after(() => page.close());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  await page.addInitScript(() => localStorage.setItem('ferows_last_active', String(Date.now() - 60_000)));
  await page.goto(bridge.pageUrl);
  await page.waitForFunction(() => window.__ferows !== undefined);
  await page.evaluate(() => startup);
  await page.evaluate(async () => {
    window.__states = [];
    await window.ferrowsShell.listen('state-changed', (e) => window.__states.push(e.payload));
  });
  const addr = `127.0.0.1:${local.address().port}`;
  // The same ferrow twice in one program: a run, its disconnect, a new run.
  for (const round of [1, 2]) {
    await page.evaluate(() => { window.__states = []; });
    const answer = await page.evaluate((addr) => window.ferrowsShell.invoke('connect', {
      ferrows: [{ name: 'web', proto: 'https', addr, subdomain: 'web-sub' }],
    }), addr);
    assert.equal(answer.ferrows.length, 1, `round ${round}`);
    const publicUrl = answer.ferrows[0].publicUrl;
    assert.match(publicUrl, /^http:\/\/127\.0\.0\.1:\d+$/);

    const reply = await fetch(`${publicUrl}/through?round=${round}`);
    assert.equal(await reply.text(), `local saw GET /through?round=${round}`);

    await page.waitForFunction(() => window.__states.some((s) => s.status === 'online'));
    assert.equal(await page.evaluate(() => window.ferrowsShell.invoke('disconnect')), null);
  }
  assert.deepEqual(problems, []);
});
