// The real page in Chromium against the program's own start-up and commands
// over the loopback bridge, with the fake REST API behind them: answers,
// error texts, the strict reading of raw arguments, events, and the host's
// guards (secret, Host, Origin, other origins).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { sendRaw, startBridge } from '../support/bridge.mjs';

let browser;
let bridge;
before(async () => {
  browser = await launchBrowser();
  bridge = await startBridge({
    config: 'auth_token: bridge-token\n',
    routes: [
      { method: 'POST', target: '/api/v1/auth/validate-token', status: 200, body: { valid: false } },
      { method: 'POST', target: '/api/v1/auth/cli-token-exchange', status: 200,
        body: { token: 'exchanged-token', email: 'dev@example.test' } },
      { method: 'GET', target: '/api/v1/me', status: 200,
        body: { userId: 'u-1', email: 'dev@example.test', firstName: 'Dev' } },
    ],
  });
});
after(async () => {
  await bridge?.stop();
  await browser?.close();
});

const configText = () => readFileSync(path.join(bridge.home, '.ferrows'), 'utf8');

// A raw HTTP request to the host; resolves with the status (101 for an
// accepted WebSocket handshake).
function rawRequest({ target, host, origin, upgrade = true }) {
  const url = new URL(bridge.pageUrl);
  return new Promise((resolve, reject) => {
    const headers = { Host: host ?? url.host };
    if (origin) headers.Origin = origin;
    if (upgrade) {
      Object.assign(headers, {
        Connection: 'Upgrade', Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
      });
    }
    const req = http.request({ host: '127.0.0.1', port: url.port, path: target, headers, agent: false });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

describe('the page over the bridge', () => {
  test('starts up against the real commands and answers app_version', async (t) => {
    const { page, problems } = await bridge.openPage(browser.context);
    t.after(() => page.close());
    const got = await page.evaluate(async () => ({
      invoked: await window.ferrowsShell.invoke('app_version'),
      appVersion: await window.ferrowsShell.appVersion(),
      config: await window.ferrowsShell.invoke('get_config'),
    }));
    assert.equal(got.invoked, '0.0.77');
    assert.equal(got.appVersion, '0.0.77');
    assert.equal(got.config.authToken, 'bridge-token'); // the home folder's configuration
    assert.match(await page.locator('footer').innerText(), /0\.0\.77/);
    assert.deepEqual(problems, []);
  });

  test('a command error arrives as its exact text', async (t) => {
    const { page } = await bridge.openPage(browser.context);
    t.after(() => page.close());
    const errors = await page.evaluate(async () => {
      const texts = [];
      for (const [name, args] of [
        ['no_such_command', {}],
        ['validate_token', { token: 'tok' }],  // the token check asks the fake API
        ['delete_ferrow', { name: 5 }],
      ]) {
        texts.push(await window.ferrowsShell.invoke(name, args).then(() => 'resolved', (e) => e));
      }
      texts.push(await window.ferrowsShell.open('file:///etc/passwd').then(() => 'resolved', (e) => e));
      return texts;
    });
    assert.deepEqual(errors, [
      'Command no_such_command not found',
      'Token is invalid',
      'invalid args `name` for command `delete_ferrow`: invalid type: integer `5`, expected a string',
      'Not allowed to open url file:///etc/passwd',
    ]);
    await bridge.waitFor(() => bridge.apiRequests().includes('POST /api/v1/auth/validate-token'));
  });

  test('raw argument text reaches the strict reader unchanged', async (t) => {
    const { page } = await bridge.openPage(browser.context);
    t.after(() => page.close());
    const before = configText();
    // Re-serialising would drop the duplicate and turn 8080.0 into 8080; both
    // must be judged as written.
    const cases = [
      [`{"id":1,"cmd":"save_ferrow","args":{"ferrow":{"name":"a","name":"b","proto":"https","addr":"1"}}}`,
        { id: 1, error: 'invalid args `ferrow` for command `save_ferrow`: duplicate field `name`' }],
      [`{"id":"two","cmd":"save_ferrow","args":{"ferrow":{"name":"a","proto":"tcp","addr":"1","remotePort":8080.0}}}`,
        { id: 'two', error: 'invalid args `ferrow` for command `save_ferrow`: invalid type: floating point `8080.0`, expected u16' }],
      [`{"id":3,"cmd":"app_version","cmd":"get_config"}`,
        { id: 3, error: 'invalid bridge message: duplicate key `cmd`' }],
    ];
    for (const [text, expected] of cases) {
      assert.deepEqual(await sendRaw(page, bridge.wsUrl, text), expected, text);
    }
    assert.equal(configText(), before); // nothing was saved
  });

  test('events reach the page listener; open-URL is recorded, not launched', async (t) => {
    const { page } = await bridge.openPage(browser.context);
    t.after(() => page.close());
    const openedBefore = bridge.opened.length;
    await page.evaluate(() => {
      window.__seen = [];
      window.__signIn = Promise.all([
        window.ferrowsShell.listen('auth-status', (e) => window.__seen.push([e.event, e.payload.status])),
        window.ferrowsShell.listen('auth-changed', (e) => window.__seen.push([e.event, e.payload])),
      ]).then(() => window.ferrowsShell.invoke('auth_login_browser'));
    });
    await bridge.waitFor(() => bridge.opened.length > openedBefore);
    const authorize = new URL(bridge.opened[openedBefore]);
    assert.equal(authorize.origin + authorize.pathname, `${bridge.apiBase}/cli/authorize`);
    // The browser's return to the sign-in listener.
    const back = await fetch(`${authorize.searchParams.get('callback')}/?code=c-1&state=${authorize.searchParams.get('state')}`);
    assert.equal(back.status, 200);
    const profile = await page.evaluate(() => window.__signIn);
    assert.equal(profile.email, 'dev@example.test');
    assert.deepEqual(await page.evaluate(() => window.__seen), [
      ['auth-status', 'opening_browser'],
      ['auth-status', 'waiting'],
      ['auth-status', 'exchanging'],
      ['auth-status', 'success'],
      ['auth-changed', {}],
    ]);
    assert.match(configText(), /exchanged-token/);

    // The page's own external links go the same way.
    const count = bridge.opened.length;
    await page.locator('footer [data-external="/"]').click();
    await bridge.waitFor(() => bridge.opened.length > count);
    assert.match(bridge.opened[count], /^https:\/\/\w+[^/]*\/$/);
  });
});

describe('the host guards', () => {
  test('only its own secret, host and origin get through', async () => {
    const url = new URL(bridge.wsUrl);
    const secret = url.pathname.split('/')[1];
    const own = new URL(bridge.pageUrl).origin;
    const cases = [
      [{ target: url.pathname, origin: own }, 101],
      [{ target: url.pathname }, 101], // no Origin: not a browser page
      [{ target: '/0123456789abcdef0123456789abcdef/ws', origin: own }, 404],
      [{ target: url.pathname, origin: 'http://evil.test' }, 403],
      [{ target: url.pathname, origin: `http://localhost:${url.port}` }, 403],
      [{ target: url.pathname, origin: own, host: `evil.test:${url.port}` }, 403],
      [{ target: url.pathname, origin: own, host: `localhost:${url.port}` }, 403],
      [{ target: `/${secret}/index.html`, upgrade: false }, 200],
      [{ target: '/index.html', upgrade: false }, 404],
      [{ target: `/${secret}/index.html`, host: `evil.test:${url.port}`, upgrade: false }, 403],
      [{ target: `/${secret}/../index.html`, upgrade: false }, 404],
    ];
    for (const [request, status] of cases) {
      assert.equal(await rawRequest(request), status, JSON.stringify(request));
    }
  });

  test('a page on another origin gets no page API', async (t) => {
    const page = await browser.context.newPage();
    t.after(() => page.close());
    // Even a page that knows the secret and loads the host's own script.
    const script = new URL('ferrows-bridge.js', bridge.pageUrl).href;
    await page.route('http://elsewhere.test/**', (route) => route.fulfill({
      status: 200, contentType: 'text/html', body: `<!DOCTYPE html><script src="${script}"></script>`,
    }));
    await page.goto('http://elsewhere.test/');
    const got = await page.evaluate(async (wsUrl) => ({
      api: typeof window.ferrowsShell,
      socket: await new Promise((resolve) => {
        const ws = new WebSocket(wsUrl);
        ws.onopen = () => resolve('opened');
        ws.onclose = () => resolve('refused');
      }),
    }), bridge.wsUrl);
    assert.deepEqual(got, { api: 'undefined', socket: 'refused' });
  });
});
