// The Inspector page in a real browser: the page and its bootstrap come from
// the C++ handlers; the feed and the peers are stand-ins driven by the tests.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './support/browser.mjs';
import { freeInspectorPorts, startPeer, startStubInspector } from './support/stub-inspector.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

const FERROW = { PublicUrl: 'https://demo.ferrows.example', LocalAddr: 'localhost:3000', Protocol: 'https' };
const TCP_FERROW = { PublicUrl: 'tcp://1.tcp.ferrows.example:20001', LocalAddr: 'localhost:22', Protocol: 'tcp' };

let seq = 0;
function txn(over = {}) {
  seq += 1;
  return {
    id: `t${String(seq).padStart(15, '0')}`,
    method: 'GET',
    path: `/items/${seq}`,
    host: 'demo.ferrows.example',
    status: 200,
    status_text: 'OK',
    duration_ms: 12.5,
    req_headers: [['Host', 'demo.ferrows.example'], ['Accept', '*/*']],
    resp_headers: [['Content-Type', 'application/json']],
    req_size: 0,
    resp_size: 512,
    sizes_final: true,
    start: Date.UTC(2026, 0, 2, 3, 4, 5),
    ferrow_url: FERROW.PublicUrl,
    client_addr: '198.51.100.4:51234',
    ...over,
  };
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Opens the page from a fresh stand-in server and waits for its feed. Peer
// probes are refused unless the test is about peers, so an Inspector that
// happens to run on this machine cannot change what the page shows.
async function openInspector(t, { bootstrap, port, peers = false, viewport } = {}) {
  const stub = await startStubInspector({ bootstrap, port });
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  if (!peers) await page.route(/\/api\/self$/, (route) => route.abort());
  t.after(async () => {
    await page.close();
    await stub.close();
  });
  await page.goto(stub.url);
  await stub.waitForFeed();
  await page.locator('#status-dot.live').waitFor();
  return { stub, page, problems, consoleErrors };
}

const rowTexts = (page) => page.locator('tr.req-row td.col-path').allTextContents();
const counter = (page, id) => page.locator(`#metric-${id}`).textContent();

// Waits until the page shows `count` rows (messages are handled in order, so
// once the last one is drawn every earlier one is too).
async function waitRows(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('tr.req-row').length === n, count);
}

describe('Inspector page', () => {
  test('bootstrap transactions are drawn newest first and counted, with the own ferrows', async (t) => {
    const [a, b, c] = [txn(), txn({ method: 'POST', status: 201 }), txn({ method: 'DELETE', status: 404 })];
    const { page, problems } = await openInspector(t, {
      bootstrap: { Txns: [a, b, c], UiState: { Ferrows: [FERROW, TCP_FERROW] } },
    });
    assert.equal(await page.title(), 'Ferrows Inspector');
    assert.deepEqual(await rowTexts(page), [c.path, b.path, a.path]);
    assert.equal(await counter(page, 'requests'), '3');
    assert.deepEqual(await page.locator('.ferrow-card.own .ferrow-url').allTextContents(),
      [FERROW.PublicUrl, TCP_FERROW.PublicUrl]);
    assert.deepEqual(await page.locator('.ferrow-card.own .ferrow-local').allTextContents(),
      ['→ localhost:3000', '→ localhost:22']);
    assert.deepEqual(await page.locator('.ferrow-card.own .proto').allTextContents(), ['https', 'tcp']);
    assert.equal(await page.locator('#empty-state').count(), 0);
    assert.equal(await page.locator('#status-text').textContent(), 'Connected');
    // The font is served by the static handler and used.
    await page.evaluate(() => document.fonts.ready);
    assert.ok(await page.evaluate(() => document.fonts.check('16px "Styrene B"')));
    assert.deepEqual(problems, []);
  });

  test('empty states, then the first state message and the first row', async (t) => {
    const { stub, page } = await openInspector(t, { bootstrap: { Txns: [], UiState: { Ferrows: [] } } });
    assert.deepEqual(await page.locator('.ferrow-card').allTextContents(), ['No active ferrows']);
    assert.equal(await page.locator('#empty-state .empty-title').textContent(), 'No ferrow running');
    assert.equal(await page.locator('#empty-state .empty-text').textContent(),
      'Start a ferrow, then make a request to it');
    for (const id of ['requests', 'connections', 'bytes-in', 'bytes-out']) assert.equal(await counter(page, id), '0');

    stub.send({ type: 'state', ferrows: [{ PublicUrl: '', LocalAddr: 'x', Protocol: 'tcp' }, FERROW],
      connections: 7, bytes_in: 2048, bytes_out: 3 * 1048576 + 104858 });
    await page.locator('#empty-state .empty-code').waitFor();
    assert.equal(await page.locator('#empty-state .empty-title').textContent(), 'Waiting for requests');
    assert.equal(await page.locator('#empty-state .empty-code').textContent(), `curl ${FERROW.PublicUrl}`);
    assert.equal(await counter(page, 'connections'), '7');
    assert.equal(await counter(page, 'bytes-in'), '2.0 KB');
    assert.equal(await counter(page, 'bytes-out'), '3.1 MB');

    // A state message without counters keeps them; the empty box goes for good
    // with the first row.
    stub.sendTxn(txn());
    stub.send({ type: 'state', ferrows: [] });
    await page.locator('.ferrow-card.placeholder').waitFor();
    assert.equal(await page.locator('#empty-state').count(), 0);
    assert.equal(await counter(page, 'connections'), '7');
  });

  test('live rows arrive over the feed; an update replaces its row without counting twice', async (t) => {
    const { stub, page, consoleErrors } = await openInspector(t, { bootstrap: { Txns: [], UiState: { Ferrows: [FERROW] } } });
    const first = txn({ sizes_final: false, resp_size: 0 });
    const second = txn({ method: 'POST', path: '/second', status: 502 });
    stub.sendTxn(first);
    stub.sendRaw('{not json');
    stub.send({ type: 'hello' });
    stub.sendTxn(second);
    await waitRows(page, 2);
    assert.deepEqual(await rowTexts(page), ['/second', first.path]);
    assert.ok(consoleErrors.some((e) => e.startsWith('ws message error:')), consoleErrors.join('\n'));

    const firstRow = page.locator('tr.req-row').nth(1);
    await firstRow.click();
    const size = page.locator('tr.detail .detail-item', { hasText: 'Size' });
    assert.equal(await size.locator('.detail-value').textContent(), 'measuring…');
    assert.equal(await size.locator('.detail-value').getAttribute('title'),
      'The body is still transferring; the size is not known yet.');

    stub.sendTxn({ ...first, sizes_final: true, req_size: 10, resp_size: 1536, status: 304 });
    await page.locator('tr.detail .detail-label', { hasText: 'Response size' }).waitFor();
    assert.deepEqual(await rowTexts(page), ['/second', first.path]);
    assert.equal(await counter(page, 'requests'), '2');
    assert.equal(await page.locator('tr.req-row').nth(1).locator('.st').textContent(), '304');
    const labels = await page.locator('tr.detail .detail-label').allTextContents();
    assert.ok(!labels.includes('Size'), labels.join());
    assert.equal(await page.locator('tr.detail .detail-item', { hasText: 'Request size' }).locator('.detail-value').textContent(), '10 B');
    assert.equal(await page.locator('tr.detail .detail-item', { hasText: 'Response size' }).locator('.detail-value').textContent(), '1.5 KB');
    // The panel sits under its row and belongs to the new row.
    assert.ok(await page.evaluate(() => document.querySelectorAll('tr')[3].classList.contains('detail')));
    await page.locator('tr.req-row').nth(1).click();
    assert.equal(await page.locator('tr.detail').count(), 0);
  });

  test('the 51st row removes the bottom row and its open panel; the counter goes on', async (t) => {
    const { stub, page } = await openInspector(t, { bootstrap: { Txns: [], UiState: { Ferrows: [FERROW] } } });
    const sent = Array.from({ length: 50 }, () => txn());
    for (const x of sent) stub.sendTxn(x);
    await waitRows(page, 50);
    await page.locator('tr.req-row').last().click();
    assert.equal(await page.locator('tr.detail').count(), 1);

    stub.sendTxn(txn({ path: '/fifty-first' }));
    await page.locator('tr.req-row td.col-path', { hasText: '/fifty-first' }).waitFor();
    const paths = await rowTexts(page);
    assert.equal(paths.length, 50);
    assert.equal(paths[0], '/fifty-first');
    assert.equal(paths[49], sent[1].path);
    assert.equal(await page.locator('tr.detail').count(), 0);
    assert.equal(await counter(page, 'requests'), '51');
  });

  test('rows: badges, status colours, client IP rules, durations and byte sizes', async (t) => {
    const cases = [
      { txn: txn({ method: '', path: '', host: '', status: 0, duration_ms: 0, start: 0, client_addr: '', ferrow_url: '' }),
        cells: ['REQ', '—', '—', '', '—', ''], badge: '', status: '' },
      { txn: txn({ method: 'patch', status: 302, duration_ms: 3.5,
        req_headers: [['x-forwarded-for', ' 203.0.113.7 , 10.0.0.1'], ['X-Real-IP', '192.0.2.1']] }),
        ip: '203.0.113.7', badge: 'patch', status: 's3', duration: '4ms' },
      { txn: txn({ method: 'OPTIONS', status: 503, req_headers: [['True-Client-IP', ''], ['CF-Connecting-IP', ' 192.0.2.9 ']] }),
        ip: '192.0.2.9', badge: '', status: 's5' },
      { txn: txn({ status: 101, client_addr: '[2001:db8::1]:443' }), ip: '2001:db8::1', badge: 'get', status: '' },
      { txn: txn({ status: 404, client_addr: '192.0.2.44:8080', req_headers: [['X-Real-IP', '  ']] }), ip: '192.0.2.44', badge: 'get', status: 's4' },
      { txn: txn({ status: 200, client_addr: 'nohost' }), ip: 'nohost', badge: 'get', status: 's2' },
    ];
    const { page } = await openInspector(t, { bootstrap: { Txns: cases.map((c) => c.txn).reverse(), UiState: { Ferrows: [FERROW] } } });
    const rows = page.locator('tr.req-row');
    for (const [i, c] of cases.entries()) {
      const row = rows.nth(i);
      if (c.cells) assert.deepEqual(await row.locator('td').allTextContents(), c.cells);
      if (c.ip) {
        assert.equal(await row.locator('td.col-ip').textContent(), c.ip);
        assert.equal(await row.locator('td.col-ip').getAttribute('title'), c.ip);
      }
      if (c.duration) assert.equal(await row.locator('td.col-duration').textContent(), c.duration);
      assert.equal(await row.locator('.method').getAttribute('class'), `method${c.badge ? ` ${c.badge}` : ''}`);
      assert.equal(await row.locator('.st').getAttribute('class'), `st${c.status ? ` ${c.status}` : ''}`);
    }

    // Detail items appear under their conditions.
    await rows.nth(0).click();
    assert.deepEqual(await page.locator('tr.detail .detail-label').allTextContents(),
      ['Request size', 'Response size', 'ID']);
    await rows.nth(0).click();
    await rows.nth(1).click();
    const items = await page.locator('tr.detail .detail-item').evaluateAll((nodes) =>
      nodes.map((n) => [n.children[0].textContent, n.children[1].textContent]));
    assert.deepEqual(items, [
      ['URL', `https://demo.ferrows.example${cases[1].txn.path}`],
      ['Status', '302 OK'],
      ['Time to first byte', '3.5 ms'],
      ['Client IP', '203.0.113.7'],
      ['Via', '198.51.100.4'],
      ['Ferrow', FERROW.PublicUrl],
      ['Request size', '0'],
      ['Response size', '512 B'],
      ['ID', cases[1].txn.id],
    ]);
  });

  test('secret headers are masked until clicked; Copy as curl gives the same words to a shell', async (t) => {
    const method = "GET$(touch pwned-method)";
    const pathText = "/a'b;$(touch pwned-path)`touch pwned-tick` \"q\"";
    const headers = [
      ['Host', 'demo.ferrows.example'],
      ['Authorization', 'Bearer sekrit-token'],
      ['X-Quote', "it's \"quoted\" $HOME\nsecond line"],
      ["X-Evil'$(touch pwned-name)", 'v'],
      ['cookie', 'session=abc'],
      ['X-Api-Key', 'k-123'],
      ['Accept', '*/*'],
    ];
    const x = txn({ method, path: pathText, req_headers: headers, resp_headers: [['Set-Cookie', 'id=9; HttpOnly']] });
    const { page } = await openInspector(t, { bootstrap: { Txns: [x], UiState: { Ferrows: [FERROW] } } });
    await page.locator('tr.req-row').first().click();

    const requestValues = page.locator('tr.detail table.headers').first().locator('td.hvalue');
    assert.deepEqual(await requestValues.allTextContents(), [
      'demo.ferrows.example', 'hidden - click to reveal', headers[2][1], 'v',
      'hidden - click to reveal', 'hidden - click to reveal', '*/*',
    ]);
    assert.equal(await page.locator('tr.detail table.headers').nth(1).locator('td.hvalue').textContent(),
      'hidden - click to reveal');
    assert.ok(!(await page.locator('tr.detail').textContent()).includes('sekrit-token'));
    await requestValues.nth(1).locator('.masked').click();
    assert.equal(await requestValues.nth(1).textContent(), 'Bearer sekrit-token');
    assert.equal(await requestValues.nth(4).textContent(), 'hidden - click to reveal');

    await page.screenshot({ path: path.join(ARTIFACTS, 'inspector-detail.png'), fullPage: true });

    await page.bringToFront();
    await page.locator('button.copy').click();
    await page.locator('button.copy', { hasText: 'Copied' }).waitFor();
    const text = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(text.startsWith('curl -X '), text);
    assert.ok(!text.includes('sekrit') && !text.includes('session=abc') && !text.includes('k-123'), text);

    // The shell reads the command back word by word; nothing in it runs.
    const dir = mkdtempSync(path.join(tmpdir(), 'ferrows-curl-'));
    try {
      const script = `printf '%s\\0' ${text.slice('curl '.length)}`;
      const out = spawnSync('bash', ['-c', script], { cwd: dir, encoding: 'utf8' });
      assert.equal(out.status, 0, out.stderr);
      const words = out.stdout.split('\0').slice(0, -1);
      assert.deepEqual(words, [
        '-X', method, `https://demo.ferrows.example${pathText}`,
        '-H', `X-Quote: ${headers[2][1]}`,
        '-H', "X-Evil'$(touch pwned-name): v",
        '-H', 'Accept: */*',
      ]);
      for (const f of ['pwned-method', 'pwned-path', 'pwned-tick', 'pwned-name']) {
        assert.ok(!existsSync(path.join(dir, f)), f);
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('hostile text from traffic and ferrows is shown as text, never run', async (t) => {
    const evil = (n) => `<img src=x onerror="window.__pwned=${n}"><script>window.__pwned=${n}</script>`;
    const x = txn({
      id: 'x" onmouseover="window.__pwned=1',
      method: evil(1),
      path: `/</script><script>window.__pwned=2</script>${evil(3)}&amp;`,
      host: evil(4),
      status_text: evil(5),
      req_headers: [[evil(6), evil(7)], ['X-Forwarded-For', evil(8)]],
      ferrow_url: evil(9),
      client_addr: evil(10),
    });
    const { stub, page, problems } = await openInspector(t, {
      bootstrap: { Txns: [x], UiState: { Ferrows: [{ PublicUrl: evil(11), LocalAddr: evil(12), Protocol: evil(13) }] } },
    });
    stub.sendTxn({ ...x, id: 'second', path: evil(14) });
    stub.send({ type: 'state', ferrows: [{ PublicUrl: evil(15), LocalAddr: evil(16), Protocol: 'https' }], connections: evil(17) });
    await waitRows(page, 2);
    await page.locator('.ferrow-card .ferrow-url', { hasText: 'window.__pwned=15' }).waitFor();
    await page.locator('tr.req-row').nth(1).click();
    await page.locator('tr.req-row').nth(1).hover();

    assert.equal(await page.locator('tr.req-row').nth(1).locator('td.col-path').textContent(), x.path);
    assert.equal(await page.locator('tr.req-row').nth(1).locator('.method').textContent(), x.method);
    assert.equal(await page.locator('tr.detail td.hname').first().textContent(), evil(6));
    assert.equal(await page.locator('tr.detail td.hvalue').first().textContent(), evil(7));
    assert.equal(await page.locator('tr.req-row').nth(1).locator('td.col-ip').textContent(), evil(8).trim());
    assert.equal(await counter(page, 'connections'), evil(17));
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.locator('body script').count(), 2);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
  });

  test('the feed closing leaves the page showing "Disconnected" and its last state', async (t) => {
    const { stub, page } = await openInspector(t, { bootstrap: { Txns: [txn()], UiState: { Ferrows: [FERROW] } } });
    stub.closeFeeds();
    await page.locator('#status-text', { hasText: 'Disconnected' }).waitFor();
    assert.equal(await page.locator('#status-dot').getAttribute('class'), 'dot down');
    assert.equal(await page.locator('tr.req-row').count(), 1);
    assert.equal(await page.locator('.ferrow-card.own').count(), 1);
  });

  test('up to 768 px wide the cards form one column and Duration and Time are hidden', async (t) => {
    const bootstrap = { Txns: [txn(), txn({ method: 'POST' })], UiState: { Ferrows: [FERROW, TCP_FERROW] } };
    const layout = (page) => page.evaluate(() => ({
      columns: getComputedStyle(document.getElementById('ferrow-cards')).gridTemplateColumns.split(' ').length,
      hidden: [...document.querySelectorAll('.col-duration, .col-time')].map((n) => getComputedStyle(n).display),
    }));

    const wide = await openInspector(t, { bootstrap });
    const w = await layout(wide.page);
    assert.ok(w.columns > 1);
    assert.ok(w.hidden.every((d) => d !== 'none'));
    await wide.page.screenshot({ path: path.join(ARTIFACTS, 'inspector-traffic.png'), fullPage: true });

    const narrow = await openInspector(t, { bootstrap, viewport: { width: 768, height: 900 } });
    const n = await layout(narrow.page);
    assert.equal(n.columns, 1);
    assert.equal(n.hidden.length, 6);
    assert.ok(n.hidden.every((d) => d === 'none'));
    await narrow.page.screenshot({ path: path.join(ARTIFACTS, 'inspector-narrow.png'), fullPage: true });
  });

  test('an opened request fills the table at 600 px and 1280 px; methods, the ferrow URL and lower-case texts fit', async (t) => {
    const methods = ['GET', 'POST', 'PUT', 'DELETE', 'PATCH', 'OPTIONS'];
    // A ferrow URL with a hyphen, which a narrow grid cell would break at.
    const ferrowUrl = 'https://demo-5f3a9c.ferrows.example';
    const txns = methods.map((method) => txn({ method, ferrow_url: ferrowUrl, path: `/api/v1/orders/1234567890/items?expand=all&m=${method}` }));
    const bootstrap = { Txns: txns, UiState: { Ferrows: [FERROW, { ...TCP_FERROW, Protocol: 'TCP' }] } };
    const { page, problems } = await openInspector(t, { bootstrap, viewport: { width: 600, height: 900 } });
    await page.locator('tr.req-row').first().click();
    await page.locator('tr.detail').waitFor();

    const layout = () => page.evaluate(() => {
      const table = document.getElementById('requests-table');
      const visible = [...table.tHead.rows[0].cells].filter((th) => getComputedStyle(th).display !== 'none');
      const right = (n) => n.getBoundingClientRect().right;
      const ferrow = [...document.querySelectorAll('tr.detail .detail-item')]
        .find((n) => n.querySelector('.detail-label').textContent === 'Ferrow').querySelector('.detail-value');
      const range = document.createRange();
      range.selectNodeContents(ferrow);
      return {
        visible: visible.length,
        span: document.querySelector('tr.detail > td').colSpan,
        // Every row ends at the table's right edge: no empty columns beside it.
        gaps: [...document.querySelectorAll('tr.req-row')].map((row) => {
          const cells = [...row.cells].filter((td) => getComputedStyle(td).display !== 'none');
          return Math.round(right(table) - right(cells[cells.length - 1]));
        }),
        headerGap: Math.round(right(table) - right(visible[visible.length - 1])),
        ferrowText: ferrow.textContent,
        ferrowLines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
        // A badge cut short still lays out its whole text; compare that with the room it has.
        cutBadges: [...document.querySelectorAll('.method')].filter((b) => {
          const text = document.createRange();
          text.selectNodeContents(b);
          const style = getComputedStyle(b);
          const room = b.getBoundingClientRect().width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return text.getBoundingClientRect().width > room + 0.01;
        }).map((b) => b.textContent),
        transformed: [...document.querySelectorAll('body *')].filter((n) => getComputedStyle(n).textTransform !== 'none').length,
        labels: [...document.querySelectorAll('.proto')].map((n) => n.innerText),
      };
    });

    const narrow = await layout();
    assert.equal(narrow.visible, 4);
    assert.equal(narrow.span, 4);
    assert.deepEqual(narrow.gaps, methods.map(() => 0));
    assert.equal(narrow.headerGap, 0);
    assert.equal(narrow.ferrowText, ferrowUrl);
    assert.equal(narrow.ferrowLines, 1, 'the ferrow URL stays on one line');
    assert.equal(narrow.transformed, 0);
    assert.deepEqual(narrow.labels, ['https', 'tcp']);
    await page.screenshot({ path: path.join(ARTIFACTS, 'inspector-narrow-open.png'), fullPage: true });

    // The open panel follows the window across the narrow-layout boundary.
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.waitForFunction(() => document.querySelector('tr.detail > td').colSpan === 6);
    const wide = await layout();
    assert.equal(wide.visible, 6);
    assert.deepEqual(wide.gaps, methods.map(() => 0));
    assert.equal(wide.ferrowLines, 1);
    assert.deepEqual(wide.cutBadges, [], 'every method badge shows its whole method');
    await page.screenshot({ path: path.join(ARTIFACTS, 'inspector-wide-open.png'), fullPage: true });

    await page.setViewportSize({ width: 600, height: 900 });
    await page.waitForFunction(() => document.querySelector('tr.detail > td').colSpan === 4);
    assert.deepEqual(problems, []);
  });

  test('peers on other ports of the range are found, shown and linked; others are ignored', async (t) => {
    const free = await freeInspectorPorts(5);
    if (!free) return t.skip('fewer than 5 ports of 127.0.0.1:4040-4049 are free');
    // Chromium never connects to 4045 (a port it deems unsafe).
    const [own, peerA, peerB, other] = free.filter((p) => p !== 4045);
    const evil = '<img src=x onerror="window.__pwned=1">';
    const peers = [
      await startPeer(peerB, { body: { service: 'ferrows-inspector', workspace: evil,
        ferrows: [{ PublicUrl: evil, LocalAddr: 'localhost:9', Protocol: 'TCP' }] } }),
      await startPeer(peerA, { body: { service: 'ferrows-inspector', workspace: null,
        ferrows: [FERROW, { PublicUrl: 'https://two.ferrows.example', LocalAddr: 'localhost:8080' }] } }),
      await startPeer(other, { body: { service: 'something-else', ferrows: [TCP_FERROW] } }),
    ];
    t.after(() => Promise.all(peers.map((p) => p.close())));

    const { page, problems } = await openInspector(t, {
      bootstrap: { Txns: [], UiState: { Ferrows: [] } }, port: own, peers: true,
    });
    await page.locator('#peer-strip:not([hidden])').waitFor();

    const links = page.locator('#peer-strip a.peer-link');
    const shown = await links.evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
    const ours = shown.filter(([href]) => [peerA, peerB].some((p) => href.endsWith(`:${p}/http/in`)));
    assert.deepEqual(ours, [
      [`http://127.0.0.1:${peerA}/http/in`, `:${peerA}2 ferrows`],
      [`http://127.0.0.1:${peerB}/http/in`, `:${peerB}1 ferrow · ${evil}`],
    ].sort((a, b) => (a[0] < b[0] ? -1 : 1)));
    assert.ok(!shown.some(([href]) => href.includes(`:${other}/`)));
    assert.equal(await page.locator('#peer-strip .peers-label').textContent(), 'Also running:');

    const peerCards = await page.locator('.ferrow-card.peer').evaluateAll((cards) =>
      cards.map((c) => [c.querySelector('.proto').textContent, c.querySelector('.ferrow-url').textContent,
        c.querySelector('.ferrow-local').textContent]));
    assert.deepEqual(peerCards.filter(([, , local]) => local.endsWith(`:${peerA}`) || local.endsWith(`:${peerB}`)).sort(), [
      ['https', FERROW.PublicUrl, `→ localhost:3000  ·  :${peerA}`],
      ['https', 'https://two.ferrows.example', `→ localhost:8080  ·  :${peerA}`],
      ['tcp', evil, `→ localhost:9  ·  :${peerB}`],
    ].sort());
    // Peer cards stand in for the placeholder; the empty box still says why.
    assert.equal(await page.locator('.ferrow-card.placeholder').count(), 0);
    assert.equal(await page.locator('#empty-state .empty-title').textContent(), 'No ferrow running');
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
  });

  test('a port of the range that never answers holds up no poll', async (t) => {
    // Real listeners on ports of their own stand in for two ports of the
    // range: one accepts and says nothing, one sends its head and never its
    // body. A third port of the range answers as an Inspector.
    const held = new Set();
    const silent = net.createServer((socket) => { held.add(socket); socket.on('error', () => {}); });
    const stalled = http.createServer((req, res) => {
      held.add(res.socket);
      res.writeHead(200, { 'Access-Control-Allow-Origin': req.headers.origin ?? '*', 'Content-Type': 'application/json' });
      res.write('{"service": "ferrows-inspector", ');
    });
    for (const s of [silent, stalled]) await new Promise((ok) => s.listen(0, '127.0.0.1', ok));
    t.after(async () => {
      for (const socket of held) socket.destroy();
      await Promise.all([silent, stalled].map((s) => new Promise((ok) => s.close(ok))));
    });
    const reached = { silent: 0, stalled: 0 };
    silent.on('connection', () => { reached.silent += 1; });
    stalled.on('request', () => { reached.stalled += 1; });

    const stub = await startStubInspector({ bootstrap: { Txns: [], UiState: { Ferrows: [] } } });
    const page = await browser.context.newPage();
    t.after(async () => { await page.close(); await stub.close(); });
    await page.route(/\/api\/self$/, (route) => {
      const port = Number(new URL(route.request().url()).port);
      if (port === 4041) return route.continue({ url: `http://127.0.0.1:${silent.address().port}/api/self` });
      if (port === 4043) return route.continue({ url: `http://127.0.0.1:${stalled.address().port}/api/self` });
      if (port === 4046) {
        return route.fulfill({ status: 200, contentType: 'application/json',
          headers: { 'Access-Control-Allow-Origin': route.request().headers().origin },
          body: JSON.stringify({ service: 'ferrows-inspector', workspace: null, ferrows: [FERROW] }) });
      }
      return route.abort();
    });
    await page.goto(stub.url);
    // The page probes again every 15 s: a round that a busy machine makes miss
    // the answer is followed by another, so the wait (the default, 120 s)
    // spans several rounds.
    await page.locator('#peer-strip:not([hidden])').waitFor();
    assert.deepEqual(await page.locator('#peer-strip .peer-port').allTextContents(), [':4046']);
    assert.ok(reached.silent >= 1 && reached.stalled >= 1, JSON.stringify(reached));
  });

  test('a page probes every other port of the range; outside the range, all ten', async (t) => {
    const free = await freeInspectorPorts(1);
    if (!free) return t.skip('no port of 127.0.0.1:4040-4049 is free');
    const [own] = free;
    for (const [port, expected] of [
      [own, [...Array(10).keys()].map((i) => 4040 + i).filter((p) => p !== own)],
      [0, [...Array(10).keys()].map((i) => 4040 + i)],
    ]) {
      const stub = await startStubInspector({ port, bootstrap: {} });
      const page = await browser.context.newPage();
      const want = expected;
      const probed = new Set();
      let allProbed;
      const done = new Promise((resolve) => { allProbed = resolve; });
      await page.route(/\/api\/self$/, (route) => {
        probed.add(Number(new URL(route.request().url()).port));
        if (want.every((p) => probed.has(p))) allProbed();
        route.abort();
      });
      await page.goto(stub.url);
      await done;
      assert.deepEqual([...probed].sort(), [...want].sort());
      assert.equal([...probed].every((p) => p !== stub.port), true);
      await page.close();
      await stub.close();
    }
  });
});
