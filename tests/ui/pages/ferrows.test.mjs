// Ferrow cards (this machine's and the account's others), the Inspector
// button, "Disconnect all", and the saved ferrows list with its dialogs.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import {
  ONLINE, calls, clearLog, config, emit, logLines, openSignedIn, pageState, release, reply, settle, shot, until,
  pauseClock,
  modalOpen,
} from '../support/session.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
// The fake clock belongs to the whole browser context: the next page gets
// flowing time again.
afterEach(() => browser.context.clock.resume().catch(() => {}));

const WEB = { name: 'web', proto: 'https', addr: 'localhost:3000', publicUrl: 'https://web.ferrows.test' };
const SSH = { name: 'ssh', proto: 'tcp', addr: '127.0.0.1:22', publicUrl: 'tcp://edge.ferrows.test:40022' };

const cards = (page, grid = '#ferrows-page-grid') => page.$$eval(`${grid} .ferrow-card`, (els) => els.map((e) => ({
  name: e.querySelector('.card-name').textContent,
  proto: e.querySelector('.card-proto').textContent,
  addr: e.querySelector('.card-addr').textContent,
  url: e.querySelector('.card-url').textContent,
  remote: !e.querySelector('.card-remote').hidden,
})));
// Every toast shown so far, faded ones included.
const toasts = (page) => page.evaluate(() => window.__stub.toasts);
const openFerrowsPage = (page) => page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();

describe('ferrow cards', () => {
  test('other machines\' ferrows join this machine\'s; a ferrow of both is shown once, as this machine\'s', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    await emit(page, 'state-changed', ONLINE([WEB]));
    await reply(page, 'personal_active_ferrows_list', { result: [
      { url: 'https://web.ferrows.test', protocol: 'https', startedAt: '2026-01-01T00:00:00Z' },
      { url: 'https://laptop-app.ferrows.test/x', protocol: 'HTTP', startedAt: '2026-01-01T00:00:00Z' },
      { url: 'not a url', protocol: 'tcp' },
      { url: '::', protocol: '' },
      { url: '', protocol: 'http' },
    ] });
    await page.evaluate(() => refreshRemoteFerrows());
    assert.deepEqual(await cards(page), [
      { name: 'web', proto: 'HTTPS', addr: 'localhost:3000', url: 'https://web.ferrows.test', remote: false },
      { name: 'laptop-app', proto: 'HTTP', addr: 'running on another client', url: 'https://laptop-app.ferrows.test/x', remote: true },
      { name: 'tcp', proto: 'TCP', addr: 'running on another client', url: 'not a url', remote: true },
      { name: 'ferrow', proto: 'HTTP', addr: 'running on another client', url: '::', remote: true },
    ]);
    assert.deepEqual(await page.$$eval('.ferrow-count', (els) => els.map((e) => e.textContent)), ['4', '4']);
    await openFerrowsPage(page);
    await shot(page, 'app-ferrows-cards.png', { fullPage: true });

    // A failing poll keeps the last good list.
    await reply(page, 'personal_active_ferrows_list', { error: 'HTTP 502: Bad Gateway' });
    await clearLog(page);
    await page.evaluate(() => refreshRemoteFerrows());
    assert.deepEqual(await logLines(page), ['WARN Could not load account ferrows: HTTP 502: Bad Gateway']);
    assert.equal((await cards(page)).length, 4);

    // "Disconnect all" only while this machine runs ferrows; it leaves the others.
    const disconnectAll = page.getByRole('button', { name: 'Disconnect all' });
    assert.equal(await disconnectAll.isVisible(), true);
    await reply(page, 'disconnect', { error: 'engine busy' });
    await clearLog(page);
    await disconnectAll.click();
    await until(page, () => state.current === 2);
    assert.deepEqual((await logLines(page)).slice(0, 4), [
      'INFO Disconnecting...', 'WARN Disconnect error: engine busy', 'INFO Ferrow "web" closed', 'INFO State: Authenticated',
    ]);
    assert.equal(await disconnectAll.isVisible(), false);
    assert.deepEqual((await cards(page)).map((c) => c.remote), [true, true, true]);
  });

  test('the account poll runs every 30 s while signed in and stops when signed out', async (t) => {
    const start = Date.parse('2026-03-01T12:00:00Z');
    const { page } = await openSignedIn(browser.context, { clock: start });
    t.after(() => page.close());
    await pauseClock(page);
    const polls = async () => (await calls(page, 'personal_active_ferrows_list')).length;
    const first = await polls();
    await page.clock.runFor(30_000);
    assert.equal(await polls(), first + 1);
    await page.clock.runFor(30_000);
    assert.equal(await polls(), first + 2);
    await page.evaluate(() => transitionTo(1));
    await page.clock.runFor(90_000);
    assert.equal(await polls(), first + 2);
  });

  test('uptime counts whole hours past a day; remote cards tick too', async (t) => {
    const { page } = await openSignedIn(browser.context, { clock: Date.parse('2026-03-01T12:00:00Z') });
    t.after(() => page.close());
    const now = await pauseClock(page);
    await reply(page, 'personal_active_ferrows_list', { result: [
      { url: 'https://old.ferrows.test', protocol: 'http', startedAt: new Date(now - 90_061_000).toISOString() },
    ] });
    await page.evaluate(() => refreshRemoteFerrows());
    const uptime = () => page.$$eval('#ferrows-page-grid .card-uptime', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await uptime(), ['Uptime: 25h 1m 1s']);
    await page.clock.runFor(1000);
    assert.deepEqual(await uptime(), ['Uptime: 25h 1m 2s']);
  });

  test('the Inspector button: disabled with the reason, or enabled with the served address', async (t) => {
    const { page } = await openSignedIn(browser.context);
    t.after(() => page.close());
    await reply(page, 'inspector_status', { result: { url: null, detail: 'Disabled in ~/.ferrows' } });
    await emit(page, 'state-changed', ONLINE([WEB]));
    const button = page.getByRole('button', { name: 'Open traffic inspector' });
    await until(page, () => document.getElementById('inspector-reason').textContent === 'Disabled in ~/.ferrows');
    assert.equal(await button.isDisabled(), true);
    assert.equal(await page.locator('#inspector-reason').isVisible(), true);

    await reply(page, 'inspector_status', { error: 'lock poisoned' });
    await page.evaluate(() => refreshInspectorControl());
    assert.equal(await button.getAttribute('title'), 'lock poisoned');

    await reply(page, 'inspector_status', { result: { url: 'http://127.0.0.1:4041', detail: 'Serving on 127.0.0.1:4041' } });
    await page.evaluate(() => refreshInspectorControl());
    assert.equal(await button.isDisabled(), false);
    assert.equal(await button.getAttribute('title'), 'http://127.0.0.1:4041');
    assert.equal(await page.locator('#inspector-reason').isVisible(), false);
    await clearLog(page);
    await button.click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['http://127.0.0.1:4041']);
    assert.deepEqual(await logLines(page), ['INFO Opened traffic inspector at http://127.0.0.1:4041']);
  });

  test('a card\'s address opens and copies exactly; "Copied!" stands for 1.5 s', async (t) => {
    const start = Date.parse('2026-03-01T12:00:00Z');
    const { page } = await openSignedIn(browser.context, { clock: start });
    t.after(() => page.close());
    await emit(page, 'state-changed', ONLINE([SSH]));
    await pauseClock(page);
    const card = page.locator('#dashboard-ferrow-grid .ferrow-card').first();
    await card.locator('.card-url').click();
    await card.getByRole('button', { name: 'Copy URL' }).click();
    await until(page, () => document.querySelector('#dashboard-ferrow-grid .card-copy').textContent === 'Copied!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'tcp://edge.ferrows.test:40022');
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['tcp://edge.ferrows.test:40022']);
    await page.clock.runFor(1500);
    assert.equal(await card.locator('.card-copy').textContent(), '');
    assert.equal(await card.locator('.card-copy svg').count(), 1);
  });
});

test('a long name or address cut on a card or in the saved list keeps its whole text in its title', async (t) => {
  const long = 'x'.repeat(120);
  const { page, problems } = await openSignedIn(browser.context, {
    viewport: { width: 1024, height: 700 },
    replies: {
      get_config: { result: config({ ferrows: [{ name: long, proto: 'https', addr: 'localhost:3000', subdomain: '', domain: '', hostname: '', auth: '', remotePort: 0 }] }) },
      personal_active_ferrows_list: { result: [{ url: `https://${long}.ferrows.test`, protocol: 'https', startedAt: '2026-01-01T00:00:00Z' }] },
    },
  });
  t.after(() => page.close());
  await emit(page, 'state-changed', ONLINE([{ name: long, proto: 'https', addr: `${long}.local:3000`, publicUrl: 'https://web.ferrows.test' }]));
  await page.evaluate(() => refreshRemoteFerrows());
  await openFerrowsPage(page);
  await until(page, () => document.querySelectorAll('.saved-ferrow').length === 1);
  // [what was cut, its title]
  const cut = await page.$$eval('#ferrows-page-grid *, #saved-ferrows-list *', (els) => els
    .filter((e) => e.children.length === 0 && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1)
    .map((e) => [e.className.split(' ')[0], e.title === e.textContent]));
  assert.ok(cut.length >= 4, JSON.stringify(cut));
  assert.deepEqual(cut.filter(([, titled]) => !titled), []);
  await shot(page, 'app-ferrows-long-names-1024.png', { fullPage: true });
  assert.deepEqual(problems, []);
});

describe('saved ferrows', () => {
  const SAVED = [
    { name: 'web', proto: 'https', addr: 'localhost:3000', subdomain: 'myapp', domain: 'corp.example', hostname: '', auth: 'user:hunter2', remotePort: 0 },
    { name: 'db', proto: '', addr: 'localhost:5432', subdomain: '', domain: '', hostname: 'db.example.com', auth: '', remotePort: 40001 },
  ];
  const withSaved = (over = {}) => openSignedIn(browser.context, {
    replies: { get_config: { result: config({ ferrows: SAVED }) }, save_ferrow: { result: null }, delete_ferrow: { result: null }, ...over },
  });
  const rows = (page) => page.$$eval('#saved-ferrows-list .saved-ferrow', (els) => els.map((e) =>
    `${e.querySelector('.saved-ferrow-name').textContent} | ${e.querySelector('.saved-ferrow-detail').textContent}`));
  const row = (page, name) => page.locator('#saved-ferrows-list .saved-ferrow', { has: page.locator('.saved-ferrow-name', { hasText: name }) });

  test('the list: details without credentials, empty and failing reads', async (t) => {
    const { page } = await withSaved();
    t.after(() => page.close());
    await openFerrowsPage(page);
    await until(page, () => document.querySelectorAll('.saved-ferrow').length === 2);
    assert.deepEqual(await rows(page), [
      'web | https → localhost:3000 · subdomain=myapp · auth set',
      'db | https → localhost:5432 · hostname=db.example.com',
    ]);
    assert.equal((await page.locator('#saved-ferrows-list').textContent()).includes('hunter2'), false);
    await shot(page, 'app-ferrows-saved.png', { fullPage: true });

    await reply(page, 'get_config', { result: config({ ferrows: [] }) });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await until(page, () => document.getElementById('saved-ferrows-list').textContent.startsWith('No saved'));
    assert.equal(await page.locator('#saved-ferrows-list').textContent(), 'No saved ferrows yet. Click + Add ferrow to create one.');
    await reply(page, 'get_config', { error: 'lock failed' });
    await page.getByRole('button', { name: 'Refresh' }).click();
    await until(page, () => document.getElementById('saved-ferrows-list').textContent === 'Failed to load: lock failed');
  });

  test('the dialog\'s checks and the address shorthand', async (t) => {
    const { page } = await withSaved();
    t.after(() => page.close());
    await openFerrowsPage(page);
    await page.getByRole('button', { name: '+ Add ferrow' }).click();
    assert.equal(await page.locator('#add-ferrow-title').textContent(), 'Add ferrow');
    assert.equal(await page.locator('#add-ferrow-proto').inputValue(), 'https');
    await until(page, () => document.activeElement.id === 'add-ferrow-name');
    // [name, address, toast or the saved address]
    const cases = [
      ['', '8080', 'error: Name is required'],
      ['my web', '8080', 'error: Name: letters, numbers, dots, hyphens, underscores only'],
      ['a/b', '8080', 'error: Name: letters, numbers, dots, hyphens, underscores only'],
      ['web.v2_test-1', '   ', 'error: Local port or address is required'],
      ['web.v2_test-1', ' 8080 ', 'localhost:8080'],
      ['web.v2_test-1', '127.0.0.1:3000', '127.0.0.1:3000'],
      ['web.v2_test-1', ':3000', ':3000'],
    ];
    for (const [name, addr, expected] of cases) {
      await page.evaluate(() => { window.__stub.calls.splice(0); document.getElementById('toast-container').replaceChildren(); window.__stub.toasts.length = 0; });
      await page.locator('#add-ferrow-name').fill(name);
      await page.locator('#add-ferrow-addr').fill(addr);
      await page.locator('#add-ferrow-save').click();
      if (expected.startsWith('error: ')) {
        await until(page, () => window.__stub.toasts.length > 0);
        assert.deepEqual(await toasts(page), [expected], `${name} ${addr}`);
        assert.equal((await calls(page, 'save_ferrow')).length, 0);
      } else {
        await until(page, () => document.getElementById('modal-add-ferrow').classList.contains('hidden'));
        assert.deepEqual(await calls(page, 'save_ferrow'), [{ name: 'save_ferrow', args: { ferrow: {
          name: 'web.v2_test-1', proto: 'https', addr: expected, subdomain: '', domain: '', hostname: '', auth: '', remotePort: 0,
        } } }]);
        assert.deepEqual(await toasts(page), ['success: Saved web.v2_test-1']);
        await page.getByRole('button', { name: '+ Add ferrow' }).click();
      }
    }
  });

  test('editing keeps the domain and remote port; a rename writes the new name before removing the old', async (t) => {
    const { page } = await withSaved();
    t.after(() => page.close());
    await openFerrowsPage(page);
    await until(page, () => document.querySelectorAll('.saved-ferrow').length === 2);

    await row(page, 'db').getByRole('button', { name: 'Edit' }).click();
    assert.equal(await page.locator('#add-ferrow-title').textContent(), 'Edit ferrow');
    await until(page, () => document.activeElement.id === 'add-ferrow-addr');
    assert.equal(await page.locator('#add-ferrow-proto').inputValue(), 'https');
    await page.locator('#add-ferrow-save').click();
    await until(page, () => document.getElementById('modal-add-ferrow').classList.contains('hidden'));
    assert.deepEqual((await calls(page)).filter((c) => c.name.endsWith('_ferrow')), [{ name: 'save_ferrow', args: { ferrow: {
      name: 'db', proto: 'https', addr: 'localhost:5432', subdomain: '', domain: '', hostname: 'db.example.com', auth: '', remotePort: 40001,
    } } }]);

    await page.evaluate(() => window.__stub.calls.splice(0));
    await row(page, 'web').getByRole('button', { name: 'Edit' }).click();
    // The credentials field is a password field with a show button.
    const auth = page.locator('#add-ferrow-auth');
    assert.equal(await auth.getAttribute('type'), 'password');
    await page.getByRole('button', { name: 'Show credentials' }).click();
    assert.equal(await auth.getAttribute('type'), 'text');
    await shot(page, 'app-dialog-edit-ferrow.png');
    await page.locator('#add-ferrow-name').fill('api');
    await page.locator('#add-ferrow-save').click();
    await until(page, () => document.getElementById('modal-add-ferrow').classList.contains('hidden'));
    assert.deepEqual((await calls(page)).filter((c) => c.name.endsWith('_ferrow')), [
      { name: 'save_ferrow', args: { ferrow: { name: 'api', proto: 'https', addr: 'localhost:3000', subdomain: 'myapp', domain: 'corp.example', hostname: '', auth: 'user:hunter2', remotePort: 0 } } },
      { name: 'delete_ferrow', args: { name: 'web' } },
    ]);
    assert.ok((await toasts(page)).includes('success: Updated api'));

    // A failed write keeps the dialog open.
    await reply(page, 'save_ferrow', { error: 'Your configuration file could not be read' });
    await row(page, 'web').getByRole('button', { name: 'Edit' }).click();
    await page.locator('#add-ferrow-save').click();
    await until(page, () => document.getElementById('add-ferrow-save').textContent === 'Save' && window.__stub.toasts.length >= 3);
    assert.ok((await toasts(page)).includes('error: Save failed: Your configuration file could not be read'));
    assert.equal(await modalOpen(page, 'modal-add-ferrow'), true);
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await modalOpen(page, 'modal-add-ferrow'), false);
  });

  test('Start, Start all and Save & start; the page state waits for the engine\'s events', async (t) => {
    const { page } = await withSaved({ connect: { hold: true } });
    t.after(() => page.close());
    await openFerrowsPage(page);
    await until(page, () => document.querySelectorAll('.saved-ferrow').length === 2);

    const start = row(page, 'web').getByRole('button', { name: 'Start' });
    await start.click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    assert.equal(await row(page, 'web').locator('.saved-start').textContent(), 'Starting…');
    assert.equal(await row(page, 'web').locator('.saved-start').isDisabled(), true);
    await release(page, 'connect', { result: { ferrows: [{ ...WEB }] } });
    await until(page, () => window.__stub.toasts.length === 1);
    assert.deepEqual(await toasts(page), ['success: Started web → https://web.ferrows.test']);
    assert.equal(await row(page, 'web').locator('.saved-start').textContent(), 'Start');
    assert.equal(await pageState(page), 2);
    assert.deepEqual((await calls(page, 'connect'))[0].args, { ferrows: [SAVED[0]] });

    await emit(page, 'state-changed', ONLINE([WEB]));
    await row(page, 'db').getByRole('button', { name: 'Start' }).click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    await release(page, 'connect', { error: 'Already connected. Disconnect first.' });
    await until(page, () => window.__stub.toasts.length === 2);
    assert.equal((await toasts(page))[1], 'error: Start failed: Already connected. Disconnect first.');
    assert.equal(await pageState(page), 3);

    await page.getByRole('button', { name: 'Start all' }).click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    assert.deepEqual((await calls(page, 'connect'))[2].args, { ferrows: SAVED });
    await release(page, 'connect', { result: { ferrows: [WEB, SSH] } });
    await until(page, () => window.__stub.toasts.length === 3);
    assert.equal((await toasts(page))[2], 'success: Started 2 ferrows');

    await page.getByRole('button', { name: 'Start all' }).click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    await release(page, 'connect', { result: { ferrows: [WEB] } });
    await until(page, () => window.__stub.toasts.length === 4);
    assert.equal((await toasts(page))[3], 'success: Started 1 ferrow');

    await reply(page, 'get_config', { result: config({ ferrows: [] }) });
    await page.getByRole('button', { name: 'Start all' }).click();
    await until(page, () => window.__stub.toasts.includes('info: No saved ferrows to start.'));
    assert.equal((await toasts(page)).length, 5);

    await page.getByRole('button', { name: '+ Add ferrow' }).click();
    await page.locator('#add-ferrow-name').fill('new');
    await page.locator('#add-ferrow-addr').fill('9000');
    await page.locator('#add-ferrow-proto').selectOption('tcp');
    await page.getByRole('button', { name: 'Save & start' }).click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    await release(page, 'connect', { error: 'Connection timed out after 30 seconds' });
    await until(page, () => window.__stub.toasts.length === 6);
    assert.equal((await toasts(page))[5], 'error: Start failed: Connection timed out after 30 seconds');
    assert.equal(await modalOpen(page, 'modal-add-ferrow'), true);
    assert.equal(await page.getByRole('button', { name: 'Save & start' }).textContent(), 'Save & start');
  });

  test('a start the page\'s own sign-out cancelled shows no failure; one cancelled elsewhere does', async (t) => {
    const { page } = await withSaved({ connect: { hold: true } });
    t.after(() => page.close());
    await openFerrowsPage(page);
    await until(page, () => document.querySelectorAll('.saved-ferrow').length === 2);

    await row(page, 'web').getByRole('button', { name: 'Start' }).click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    await release(page, 'connect', { error: 'Connection cancelled.' });
    await until(page, () => window.__stub.toasts.length === 1);
    assert.deepEqual(await toasts(page), ['error: Start failed: Connection cancelled.']);

    await row(page, 'web').getByRole('button', { name: 'Start' }).click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    await page.locator('#nav-desktop .nav-link', { hasText: 'Token' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await until(page, () => state.current === 1);
    assert.equal((await calls(page, 'disconnect')).length, 1);
    await release(page, 'connect', { error: 'Connection cancelled.' });
    await until(page, () => window.__stub.heldCount('connect') === 0);
    await settle(page);
    assert.deepEqual(await toasts(page), ['error: Start failed: Connection cancelled.']);
  });

  test('the delete dialog names the ferrow and deletes it on confirmation only', async (t) => {
    const { page } = await withSaved();
    t.after(() => page.close());
    await openFerrowsPage(page);
    await until(page, () => document.querySelectorAll('.saved-ferrow').length === 2);
    await row(page, 'db').getByRole('button', { name: 'Delete' }).click();
    assert.equal(await page.locator('#delete-ferrow-name').textContent(), 'db');
    await shot(page, 'app-dialog-delete-ferrow.png');
    await page.locator('#delete-ferrow-cancel').click();
    assert.equal((await calls(page, 'delete_ferrow')).length, 0);
    await reply(page, 'delete_ferrow', { error: 'write failed' });
    await row(page, 'db').getByRole('button', { name: 'Delete' }).click();
    await page.locator('#delete-ferrow-confirm').click();
    await until(page, () => window.__stub.toasts.length === 1);
    assert.deepEqual(await toasts(page), ['error: Delete failed: write failed']);
    assert.equal(await modalOpen(page, 'modal-delete-ferrow'), true);
    await reply(page, 'delete_ferrow', { result: null });
    await page.locator('#delete-ferrow-confirm').click();
    await until(page, () => window.__stub.toasts.length === 2);
    assert.equal((await toasts(page))[1], 'success: Deleted db');
    assert.equal(await modalOpen(page, 'modal-delete-ferrow'), false);
    assert.deepEqual((await calls(page, 'delete_ferrow')).map((c) => c.args), [{ name: 'db' }, { name: 'db' }]);
  });
});
