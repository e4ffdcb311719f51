// The shared Inspector view: its subscription's life, the stream with its
// buffer, the detail pane, and the cURL command (checked with a real shell).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { calls, go, openWorkspace, settle, shownToasts } from '../support/workspace.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const HASH = '#/teams/t1/ferrows/ferrow-0123456789abcdef/inspect';

async function openInspector(t, replies = {}) {
  const { page } = await openWorkspace(browser.context, {
    replies: {
      team_list: { result: [] },
      get_config: { result: {} },
      subscribe_shared_inspector: { result: 'sub-1' },
      unsubscribe_shared_inspector: { result: null },
      ...replies,
    },
  });
  t.after(() => page.close());
  await page.evaluate(() => {
    window.__answerWith.team_get = ({ teamId }) => ({ result: { id: teamId, name: 'Acme', slug: 'acme' } });
    window.__clipboard = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text) => { window.__clipboard.push(text); } },
    });
  });
  return page;
}

// Sends events as the native side does: a JSON text per message.
async function send(page, records, { raw = false } = {}) {
  await page.evaluate(([list, asIs]) => {
    for (const r of list) window.__stub.emit('inspector-event', asIs ? r : JSON.stringify(r));
  }, [records, raw]);
  await settle(page);
}

const rows = (page) => page.$$eval('#inspector-virtual-list .inspector-row', (els) =>
  els.map((e) => Array.from(e.children, (c) => c.textContent)));
const detail = (page) => page.locator('#inspector-detail-pane').innerText();
// [the badge, the status line]
const status = (page) => page.evaluate(() => ['inspector-conn-badge', 'inspector-status-line'].map((id) => document.getElementById(id).textContent));

describe('subscription', () => {
  test('set-up, the connected marker, and leaving ends the feed', async (t) => {
    const page = await openInspector(t);
    await go(page, HASH);
    assert.deepEqual((await calls(page, 'subscribe_shared_inspector')).map((c) => c.args), [{ teamId: 't1', ferrowId: 'ferrow-0123456789abcdef' }]);
    // Subscribed and listening, but nothing is live before the feed's
    // connected marker.
    assert.deepEqual(await status(page), ['connecting', 'Connecting to live traffic…']);
    assert.equal(await page.locator('#inspector-ferrow-list').innerText(), 'ferrow-01234…\n—');
    assert.equal(await page.locator('#team-page-chrome').isHidden(), true);
    assert.equal(await page.locator('#inspector-virtual-list').textContent(), 'Waiting for live traffic…');
    assert.equal(await detail(page), 'Select a request to view its details.');

    // Text and object payloads are taken; markers, junk and other types are not stored.
    await send(page, [{ path: '/a' }]);
    assert.deepEqual(await status(page), ['connecting', 'Connecting to live traffic…']);
    await send(page, [{ __meta__: 'connected', url: 'wss://x' }, { path: '/b' }, 'not json', 42, ['x'], null], { raw: true });
    await send(page, ['{bad', '7']);
    assert.equal(await page.locator('#inspector-buffer-count').textContent(), '2 events');
    assert.deepEqual(await status(page), ['live', 'Connected — streaming live traffic']);

    // The navigation bar's Dashboard ends the subscription and the listener.
    await page.locator('#nav-desktop .nav-link', { hasText: 'Dashboard' }).click();
    await settle(page);
    assert.deepEqual((await calls(page, 'unsubscribe_shared_inspector')).map((c) => c.args), [{ subId: 'sub-1' }]);
    assert.equal(await page.evaluate(() => window.__stub.listening('inspector-event')), false);
  });

  test('a connected marker that comes while the listener is being set up is not overwritten; a new visit connects afresh', async (t) => {
    const page = await openInspector(t);
    await page.evaluate(() => window.__hold('listen:inspector-event'));
    await go(page, HASH);
    await page.evaluate(() => {
      window.__release('listen:inspector-event');
      window.__stub.emit('inspector-event', JSON.stringify({ __meta__: 'connected' }));
    });
    await settle(page);
    assert.deepEqual(await status(page), ['live', 'Connected — streaming live traffic']);
    await go(page, '#/teams');
    await go(page, HASH);
    assert.deepEqual(await status(page), ['connecting', 'Connecting to live traffic…']);
  });

  test('a subscription or listener that arrives after the route was left is ended at once', async (t) => {
    const page = await openInspector(t);
    await page.evaluate(() => window.__hold('subscribe_shared_inspector'));
    await go(page, HASH);
    await go(page, '#/teams');
    await page.evaluate(() => window.__release('subscribe_shared_inspector'));
    await settle(page);
    assert.deepEqual((await calls(page, 'unsubscribe_shared_inspector')).map((c) => c.args), [{ subId: 'sub-1' }]);
    assert.equal(await page.evaluate(() => window.__stub.listening('inspector-event')), false);

    await page.evaluate(() => window.__hold('listen:inspector-event'));
    await go(page, HASH);
    await go(page, '#/teams');
    assert.equal((await calls(page, 'unsubscribe_shared_inspector')).length, 2);
    await page.evaluate(() => window.__release('listen:inspector-event'));
    await settle(page);
    assert.equal(await page.evaluate(() => window.__stub.listening('inspector-event')), false);
    assert.deepEqual(await shownToasts(page), []);
  });

  test('a refused subscription is shown in the status and a toast', async (t) => {
    const page = await openInspector(t, { subscribe_shared_inspector: { error: 'no auth token configured — sign in to Ferrows first' } });
    await go(page, HASH);
    assert.equal(await page.locator('#inspector-status-line').textContent(), 'Subscription failed: no auth token configured — sign in to Ferrows first');
    assert.equal(await page.locator('#inspector-conn-badge').textContent(), 'error');
    assert.deepEqual(await shownToasts(page), ['Failed to subscribe to inspector: no auth token configured — sign in to Ferrows first']);
  });
});

describe('stream and detail', () => {
  test('rows: method, status colours, cut paths and durations; the detail pane', async (t) => {
    const page = await openInspector(t);
    await go(page, HASH);
    await send(page, [
      { id: 'a', ts: '2024-05-01T10:00:00Z', path: '/plain', status: '502', duration_ms: 12.345 },
      { id: 'b', method: 'post', status_code: 404, status: 200, url: `/${'x'.repeat(70)}`, duration_ms: 12 },
      { id: 'c', method: 'get', status: 500 },
      { id: 'd', method: 'get', status: 301 },
    ]);
    const drawn = await rows(page);
    assert.deepEqual(drawn.map((r) => r.slice(1)), [
      ['GET', '502', '/plain', '12.3ms'],
      ['POST', '404', `/${'x'.repeat(62)}…`, '12ms'],
      ['GET', '500', ''],
      ['GET', '301', ''],
    ]);
    const colours = await page.$$eval('#inspector-virtual-list .inspector-row', (els) =>
      els.map((e) => getComputedStyle(e.children[2]).color));
    assert.equal(colours[0], 'rgb(103, 192, 144)'); // a status text is not coloured by value
    assert.equal(colours[1], 'rgb(237, 163, 90)');
    assert.equal(colours[2], 'rgb(255, 107, 107)');
    assert.notEqual(colours[3], colours[0]);

    await page.locator('.inspector-row').first().click();
    assert.equal(await detail(page), 'METHOD\nPATH\n/plain\nSTATUS · DURATION\n502 · 12.345ms\nCopy cURL\nReplay');
    assert.equal(await page.locator('.inspector-row').first().evaluate((e) => e.classList.contains('bg-neutral-100')), true);
    const replay = page.locator('#inspector-detail-pane button', { hasText: 'Replay' });
    assert.equal(await replay.isEnabled(), true);
    await page.locator('.inspector-row').nth(1).click();
    assert.equal(await replay.isDisabled(), true);
    assert.equal(await replay.getAttribute('title'), 'Replay is disabled for non-idempotent methods');
    assert.match(await detail(page), /STATUS · DURATION\n404 · 12ms/);
  });

  test('500 kept, 120 drawn; an evicted selection says so; Clear empties', async (t) => {
    const page = await openInspector(t);
    await go(page, HASH);
    await send(page, Array.from({ length: 200 }, (_, i) => ({ id: `r${i}`, path: `/p${i}` })));
    assert.equal(await page.locator('#inspector-buffer-count').textContent(), '200 events');
    const drawn = await rows(page);
    assert.equal(drawn.length, 120);
    assert.deepEqual([drawn[0][3], drawn[119][3]], ['/p80', '/p199']);

    await send(page, Array.from({ length: 300 }, (_, i) => ({ id: `s${i}`, path: `/q${i}` })));
    assert.equal(await page.locator('#inspector-buffer-count').textContent(), '500 events');
    // The 501st record drops the first; a selected first record is gone.
    await page.locator('#inspector-clear-btn').click();
    await send(page, Array.from({ length: 120 }, (_, i) => ({ id: `t${i}` })));
    await page.locator('.inspector-row').first().click();
    await send(page, Array.from({ length: 380 }, (_, i) => ({ id: `u${i}` })));
    assert.match(await detail(page), /^METHOD/);
    await send(page, [{ id: 'last' }]);
    assert.equal(await detail(page), 'Request evicted from buffer.');

    await page.locator('#inspector-clear-btn').click();
    assert.equal(await page.locator('#inspector-buffer-count').textContent(), '0 events');
    assert.equal(await detail(page), 'Select a request to view its details.');
  });

  test('the view follows new rows only while near the bottom; a reconnect keeps the buffer', async (t) => {
    const page = await openInspector(t);
    await go(page, HASH);
    await send(page, Array.from({ length: 100 }, (_, i) => ({ path: `/p${i}` })));
    const container = page.locator('#inspector-stream-container');
    const atBottom = () => container.evaluate((c) => c.scrollHeight - c.scrollTop - c.clientHeight < 1);
    await container.evaluate((c) => { c.scrollTop = c.scrollHeight; });
    await send(page, [{ path: '/near-bottom' }]);
    assert.equal(await atBottom(), true);
    await container.evaluate((c) => { c.scrollTop = 0; });
    await send(page, [{ path: '/scrolled-up' }]);
    await send(page, [{ __meta__: 'connected', url: 'wss://x' }]);
    assert.equal(await page.locator('#inspector-buffer-count').textContent(), '102 events');
  });
});

describe('Copy cURL', () => {
  const hostile = `it's\nnew $(touch /tmp/pwned) \`id\``;
  const CASES = [
    ['headers', { method: 'post', url: '/u', req_headers: { Host: 'h', 'content-length': '3', 'X-Evil': hostile, Accept: "it's" }, body: 'b' },
      ['-X', 'POST', '-H', `X-Evil: ${hostile}`, '-H', "Accept: it's", '-d', 'b', '/u']],
    ['body', { path: '/p', body: hostile }, ['-X', 'GET', '-d', hostile, '/p']],
    ['object body', { method: 'PUT', body: { a: "it's" } }, ['-X', 'PUT', '-d', '{"a":"it\'s"}', '/']],
    ['target', { method: 'x y', url: `/q?${hostile}` }, ['-X', 'X Y', `/q?${hostile}`]],
  ];
  test('every value from the record is one shell word, however hostile', async (t) => {
    const page = await openInspector(t);
    await go(page, HASH);
    for (const [name, record, words] of CASES) {
      await page.evaluate(() => { document.getElementById('inspector-clear-btn').click(); window.__clipboard.length = 0; });
      await send(page, [record]);
      await page.locator('.inspector-row').first().click();
      await page.locator('#inspector-detail-pane button', { hasText: 'Copy cURL' }).click();
      await settle(page);
      const [command] = await page.evaluate(() => window.__clipboard);
      assert.ok(command.startsWith('curl -X '), name);
      assert.ok(command.includes(' \\\n  '), name);
      // A shell whose curl prints its arguments shows how the command splits.
      const out = execFileSync('bash', ['-c', `curl() { printf '%s\\0' "$@"; }\n${command}`], { encoding: 'utf8' });
      assert.deepEqual(out.split('\0').slice(0, -1), words, name);
    }
    assert.equal(await page.evaluate(() => window.__clipboard[0].split(' \\\n  ')[0]), "curl -X 'X Y'");
    assert.ok((await shownToasts(page)).includes('cURL copied'));
  });

  test('the Accept header with an apostrophe is written quote, backslash, quote, quote', async (t) => {
    const page = await openInspector(t);
    await go(page, HASH);
    await send(page, [{ method: 'GET', path: '/a', req_headers: { Host: 'h', 'Content-Length': '0', Accept: "it's" } }]);
    await page.locator('.inspector-row').first().click();
    await page.locator('#inspector-detail-pane button', { hasText: 'Copy cURL' }).click();
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.__clipboard), ["curl -X GET \\\n  -H 'Accept: it'\\''s' \\\n  '/a'"]);
  });
});
