// The Inspector page served by the real Inspector server (the
// inspector_fixture program), with its real bootstrap, live feed and state
// messages; the fixture's run state is driven over its standard input.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './support/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });
const FIXTURE = process.env.FERROWS_INSPECTOR_FIXTURE;

const FERROW = { PublicUrl: 'https://demo.ferrows.example', LocalAddr: 'localhost:3000', Protocol: 'https' };

let seq = 0;
function txn(over = {}) {
  seq += 1;
  return {
    id: `f${String(seq).padStart(15, '0')}`,
    method: 'GET',
    path: `/real/${seq}`,
    host: 'demo.ferrows.example',
    status: 200,
    status_text: 'OK',
    duration_ms: 3.5,
    req_headers: [['Host', 'demo.ferrows.example'], ['Authorization', 'Bearer s3cret-token']],
    resp_headers: [['Content-Type', 'text/html']],
    req_size: 0,
    resp_size: 0,
    sizes_final: false,
    start: Date.UTC(2026, 0, 2, 3, 4, 5),
    ferrow_url: FERROW.PublicUrl,
    client_addr: '198.51.100.7:40000',
    ...over,
  };
}

// Starts the fixture; resolves once it printed its address. `send` writes one
// command and waits for its answer, so commands apply in order.
async function startFixture(t) {
  const child = spawn(FIXTURE, ['127.0.0.1:0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  const nextLine = () => new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiting.push(resolve)));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(() => { if (child.exitCode === null) child.kill(); });
  const addr = await nextLine();
  return {
    url: `http://${addr}/http/in`,
    async send(cmd) {
      child.stdin.write(`${JSON.stringify(cmd)}\n`);
      const answer = JSON.parse(await nextLine());
      assert.equal(answer.ok, true, JSON.stringify(answer));
    },
    async stop() {
      child.stdin.end();
      assert.equal(await exited, 0);
    },
  };
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openPage(t, url) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // Peer discovery is tested against stand-ins; here it must not find an
  // Inspector that happens to run on this machine.
  await page.route(/\/api\/self$/, (route) => route.abort());
  t.after(() => page.close());
  await page.goto(url);
  await page.locator('#status-dot.live').waitFor();
  return { page, problems };
}

const rowTexts = (page) => page.locator('tr.req-row td.col-path').allTextContents();
const waitRows = (page, n) => page.waitForFunction((c) => document.querySelectorAll('tr.req-row').length === c, n);

describe('Inspector page on the real server', { skip: !FIXTURE && 'FERROWS_INSPECTOR_FIXTURE is not set' }, () => {
  test('bootstrap, live rows, an update in place, state counters, hostile text, then Disconnected', async (t) => {
    const fx = await startFixture(t);
    const [a, b] = [txn(), txn({ method: 'POST', status: 201, path: '/real/<b>bold</b>' })];
    await fx.send({ op: 'ferrows', ferrows: [FERROW] });
    await fx.send({ op: 'status', status: 'online' });
    await fx.send({ op: 'txn', txn: a });
    await fx.send({ op: 'txn', txn: b });

    const { page, problems } = await openPage(t, fx.url);
    assert.deepEqual(await rowTexts(page), [b.path, a.path]);  // newest first, text not markup
    assert.equal(await page.locator('.ferrow-card.own .ferrow-url').first().textContent(), FERROW.PublicUrl);

    // A new transaction arrives over the live feed, then its update replaces
    // the same row without counting it twice.
    const evil = '<img src=x onerror="window.__pwned=1">';
    const c = txn({ path: `/live${evil}`, status: 502, status_text: evil });
    await fx.send({ op: 'txn', txn: c });
    await waitRows(page, 3);
    assert.equal((await rowTexts(page))[0], c.path);
    await page.locator('tr.req-row').first().click();
    await page.locator('tr.detail .detail-item', { hasText: 'Size' }).waitFor();
    await fx.send({ op: 'txn', txn: { ...c, sizes_final: true, resp_size: 2048, status: 504 } });
    await page.locator('tr.detail .detail-label', { hasText: 'Response size' }).waitFor();
    assert.equal(await page.locator('tr.detail .detail-item', { hasText: 'Response size' }).locator('.detail-value').textContent(), '2.0 KB');
    assert.equal(await page.locator('tr.req-row').first().locator('.st').textContent(), '504');
    assert.equal(await page.locator('tr.req-row').count(), 3);
    assert.equal(await page.locator('#metric-requests').textContent(), '3');

    // The state message (every second and on change) carries the counters.
    await fx.send({ op: 'counters', connections: 7, bytes_in: 1024, bytes_out: 4096 });
    await page.locator('#metric-connections', { hasText: '7' }).waitFor();

    // The detail panel of the live row, with its secret masked.
    await page.getByText('hidden - click to reveal').first().waitFor();
    assert.equal(await page.evaluate(() => document.body.innerText.includes('s3cret-token')), false);
    await page.screenshot({ path: path.join(ARTIFACTS, 'inspector-real-server.png'), fullPage: true });

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);

    // The server going away closes the feed.
    await fx.stop();
    await page.locator('#status-text', { hasText: 'Disconnected' }).waitFor();
  });
});
