// What the user sees of their own actions and of the engine: the Inspector
// button after a start, the bar at the window's minimum width, token
// problems on the Token page, the browser sign-in wherever its button is,
// sign-out leaving nothing of the account, a reload while ferrows run, toasts
// clear of the bar, and the keyboard in every dialog. In Chromium with a stand-in
// page API.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import {
  HOUR, ONLINE, PRO, calls, config, emit, logLines, modalOpen, openSignedIn, pageState, release, replies, reply, settle, shot, until,
} from '../support/session.mjs';
import { openPage } from '../support/stub-shell.mjs';
import { go, openWorkspace, settle as settleFrames } from '../support/workspace.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const NOT_AUTHENTICATED = 1;
const AUTHENTICATED = 2;
const CONNECTED = 3;

const WEB_DEF = { name: 'web', proto: 'https', addr: 'localhost:3000', subdomain: '', domain: '', hostname: '', auth: '', remotePort: 0 };
const WEB = { name: 'web', proto: 'https', addr: 'localhost:3000', publicUrl: 'https://web.ferrows.test' };
const API = { name: 'api', proto: 'http', addr: '8080', publicUrl: 'https://api.ferrows.test' };
const LONG_EMAIL = 'a.really.long.email.address.for.testing@very-long-company-domain.example.test';
const LONG_TEAM = { id: 't1', name: 'Acme Platform Engineering Workspace', slug: 'acme', role: 'admin', status: 'active' };

const barLink = (page, label) => page.locator('#nav-desktop .nav-link', { hasText: label });
// The storage outlives the pages of a browser context: a page that should
// find no last-active time starts from none.
const noLastActive = () => localStorage.removeItem('ferows_last_active');

describe('the Inspector button', () => {
  test('asks again once connect answers: an engine online before its run registered showed "Not connected"', async (t) => {
    const { page, problems } = await openSignedIn(browser.context, {
      replies: { get_config: { result: config({ ferrows: [WEB_DEF] }) }, connect: { hold: true } },
    });
    t.after(() => page.close());
    await barLink(page, 'Ferrows').click();
    await page.locator('.saved-start').click();
    await until(page, () => window.__stub.heldCount('connect') === 1);
    // "online" comes first; the run is not registered yet, so no Inspector.
    await emit(page, 'state-changed', ONLINE([WEB]));
    await until(page, () => document.getElementById('inspector-reason').textContent === 'Not connected');
    await reply(page, 'inspector_status', { result: { url: null, detail: 'Disabled in ~/.ferrows' } });
    await release(page, 'connect', { result: { ferrows: [WEB] } });
    await until(page, () => document.getElementById('inspector-reason').textContent === 'Disabled in ~/.ferrows');
    assert.equal(await page.locator('#open-inspector-btn').isDisabled(), true);
    assert.equal(await page.locator('#open-inspector-btn').getAttribute('title'), 'Disabled in ~/.ferrows');
    assert.deepEqual(problems, []);
  });
});

describe('the navigation bar at 1024 px', () => {
  // Every shown element of the bar lies inside the window; the brand, the
  // links and the right-hand items keep apart.
  const barProblems = (page) => page.evaluate(() => {
    const out = [];
    const box = (el) => el.getBoundingClientRect();
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const row = document.querySelector('#top-nav > div');
    for (const el of row.querySelectorAll('*')) {
      if (!shown(el)) continue;
      const r = box(el);
      if (r.left < 0 || r.right > window.innerWidth) out.push(`${el.id || el.className} spans ${r.left}..${r.right}`);
    }
    const items = [document.getElementById('brand-link'),
      ...document.querySelectorAll('#nav-desktop .nav-link'),
      document.getElementById('workspace-switcher-btn'),
      document.getElementById('connection-dot'), document.getElementById('plan-badge'),
      document.getElementById('nav-account-chip')].filter((el) => el && shown(el));
    for (let i = 1; i < items.length; i++) {
      const gap = box(items[i]).left - box(items[i - 1]).right;
      if (gap < 8) out.push(`${items[i - 1].textContent.trim()} | ${items[i].textContent.trim()}: ${gap}px apart`);
    }
    return out;
  });

  // [case, e-mail, active workspace]
  const cases = [
    ['a long e-mail, no workspace', LONG_EMAIL, null],
    ['a workspace with a long name', 'dev@example.test', LONG_TEAM],
    ['both', LONG_EMAIL, LONG_TEAM],
  ];
  for (const [name, email, team] of cases) {
    test(`every element fits, nothing overlaps: ${name}`, async (t) => {
      const { page, problems } = await openSignedIn(browser.context, {
        viewport: { width: 1024, height: 700 },
        replies: {
          auth_whoami: { result: { email } },
          team_list: { result: team ? [team] : [] },
          get_config: { result: config({ activeTeamId: team ? team.id : null }) },
          validate_token: { result: { ...PRO, planCode: 'premium', planName: 'Premium' } },
        },
      });
      t.after(() => page.close());
      await page.evaluate(() => window.__teams.loadTeams());
      await until(page, () => !document.getElementById('nav-account-chip').hidden);
      await emit(page, 'state-changed', ONLINE([WEB]));
      assert.deepEqual(await barProblems(page), []);
      // What is cut is there in full as a tooltip.
      assert.equal(await page.locator('#nav-account-email').getAttribute('title'), email);
      assert.equal(await page.locator('#workspace-switcher-label').getAttribute('title'), team ? team.name : 'Personal');
      assert.deepEqual(problems, []);
    });
  }

  test('signed out: only the links, the switcher hidden', async (t) => {
    const { page } = await openPage(browser.context, {
      viewport: { width: 1024, height: 700 }, replies: replies({ get_config: { result: config({ authToken: '' }) } }),
    });
    t.after(() => page.close());
    assert.deepEqual(await barProblems(page), []);
  });
});

describe('token problems on the Token page', () => {
  const statusOf = (page, field) => page.evaluate((f) => {
    const line = document.getElementById(`token-status-${f}`);
    return line.hidden || line.getClientRects().length === 0 ? null : line.textContent;
  }, field);
  const paste = async (page, field, value) => {
    await page.locator(`#token-input-${field}`).fill(value);
    await page.locator(`#token-update-${field}`).click();
  };

  test('each refusal stands under the field it came from until the next check or a sign-in', async (t) => {
    const { page, problems } = await openPage(browser.context, { replies: replies({ get_config: { result: config({ authToken: '' }) } }) });
    t.after(() => page.close());
    await page.locator('#token-manual summary').click();
    // [text pasted, validate_token, save_token, the line afterwards]
    const cases = [
      ['   ', null, null, 'Please enter a token'],
      ['abc_123', null, null, 'Invalid token format. Token must start with frw_'],
      ['frw_refused', { error: 'Token is invalid' }, null,
        'The server refused this token. It is wrong, revoked or expired. It was not saved.'],
      ['frw_unsaved', { result: PRO }, { error: 'Your configuration file could not be read, so saving would overwrite it' },
        'Failed to save token: Your configuration file could not be read, so saving would overwrite it'],
    ];
    for (const [pasted, check, save, line] of cases) {
      if (check) await reply(page, 'validate_token', check);
      if (save) await reply(page, 'save_token', save);
      await paste(page, 'page', pasted);
      await until(page, (l) => document.getElementById('token-status-page').textContent === l, line);
      assert.equal(await statusOf(page, 'page'), line, pasted);
      assert.equal(await statusOf(page, 'dashboard'), null, pasted);
      assert.equal(await pageState(page), NOT_AUTHENTICATED);
    }
    // The next check clears it at once; its sign-in leaves it empty.
    await reply(page, 'validate_token', { hold: true });
    await reply(page, 'save_token', { result: null });
    await paste(page, 'page', 'frw_good');
    assert.equal(await statusOf(page, 'page'), null);
    await release(page, 'validate_token', { result: PRO });
    await until(page, () => state.current === 2);
    assert.equal(await statusOf(page, 'page'), null);
    // The dashboard's own form has its own line.
    await page.evaluate(() => transitionTo(1));
    await barLink(page, 'Dashboard').click();
    await paste(page, 'dashboard', 'nope');
    assert.equal(await statusOf(page, 'dashboard'), 'Invalid token format. Token must start with frw_');
    assert.deepEqual(problems, []);
  });

  // [case, stored last-active, validate_token, the line on the locked Token page]
  const startups = [
    ['an idle session', undefined, { result: PRO }, 'Session idle > 48h — please sign in again'],
    ['a refused saved token', Date.now() - HOUR, { error: 'Token is invalid' },
      'The saved token was refused by the server (wrong, revoked or expired). Please sign in again.'],
  ];
  for (const [name, lastActive, check, line] of startups) {
    test(`a locked start-up says why on the Token page: ${name}`, async (t) => {
      const { page } = await openPage(browser.context, { init: noLastActive, lastActive, replies: replies({ validate_token: check }) });
      t.after(() => page.close());
      assert.equal(await page.evaluate(() => state.authGateLocked), true);
      assert.equal(await statusOf(page, 'page'), line);
    });
  }

  test('a browser sign-in takes away the problem with a pasted token as it starts', async (t) => {
    const { page, problems } = await openPage(browser.context, {
      replies: replies({ get_config: { result: config({ authToken: '' }) }, auth_login_browser: { hold: true } }),
    });
    t.after(() => page.close());
    await barLink(page, 'Token').click();
    await page.locator('#token-manual summary').click();
    await paste(page, 'page', 'abc_123');
    assert.equal(await statusOf(page, 'page'), 'Invalid token format. Token must start with frw_');
    await page.locator('#auth-login-browser-btn').click();
    await until(page, () => window.__stub.heldCount('auth_login_browser') === 1);
    assert.equal(await statusOf(page, 'page'), null);
    assert.deepEqual(problems, []);
  });

  test('a start-up that cannot read the configuration says so on the Token page', async (t) => {
    const { page } = await openPage(browser.context, { replies: replies({ get_config: { error: 'no state' } }) });
    t.after(() => page.close());
    assert.equal(await statusOf(page, 'page'), 'Failed to load config: no state');
  });
});

describe('browser sign-in and sign-out on the Token page', () => {
  test('"Switch account" shows that it waits, and the status lines, where it is', async (t) => {
    const { page, problems } = await openSignedIn(browser.context, { replies: { auth_login_browser: { hold: true } } });
    t.after(() => page.close());
    await barLink(page, 'Token').click();
    const button = page.locator('#switch-account-btn');
    await button.click();
    await until(page, () => window.__stub.heldCount('auth_login_browser') === 1);
    assert.equal(await button.textContent(), 'Signing in…');
    assert.equal(await button.isDisabled(), true);
    await emit(page, 'auth-status', { status: 'waiting' });
    assert.equal(await page.locator('#auth-login-status').isVisible(), true);
    assert.equal(await page.locator('#auth-login-status').textContent(), 'Waiting for browser sign-in (closes when done)…');
    await emit(page, 'auth-status', { status: 'browser_open_failed', url: 'https://ferrows.io/authorize?x=1' });
    assert.equal(await page.locator('#auth-login-manual').isVisible(), true);
    await release(page, 'auth_login_browser', { error: 'timed out' });
    await until(page, () => !document.getElementById('switch-account-btn').disabled);
    assert.equal(await button.textContent(), 'Switch account');
    assert.deepEqual(problems, []);
  });

  test('sign-out leaves neither "✓ Signed in." nor the previous plan', async (t) => {
    const { page } = await openSignedIn(browser.context, { replies: { validate_token: { result: PRO } } });
    t.after(() => page.close());
    await barLink(page, 'Token').click();
    await emit(page, 'auth-status', { status: 'success' });
    assert.equal(await page.locator('#plan-name').textContent(), 'Professional');
    await page.locator('#sign-out-btn').click();
    await until(page, () => state.current === 1);
    assert.equal(await page.locator('#auth-login-status').textContent(), '');
    assert.equal(await page.locator('#token-badge-page').textContent(), 'No Token');
    assert.deepEqual(await page.$$eval('#plan-name, #plan-rps, #plan-bandwidth, #plan-max', (els) => els.map((e) => e.textContent)),
      ['Basic', '10/s', '3 GB/mo', '1']);
    assert.equal(await page.locator('#auth-login-browser-btn').isVisible(), true);
  });
});

describe('a page loaded while an engine runs', () => {
  test('the engine\'s state sent during the start-up check is applied once signed in', async (t) => {
    const { page, problems } = await openPage(browser.context, {
      lastActive: Date.now() - HOUR, replies: replies({ validate_token: { hold: true } }), waitForStartup: false,
    });
    t.after(() => page.close());
    await until(page, () => window.__stub.heldCount('validate_token') === 1);
    await emit(page, 'state-changed', { status: 'connecting', message: null, ferrows: null, stopAlert: null });
    await emit(page, 'state-changed', ONLINE([WEB]));
    assert.equal(await pageState(page), NOT_AUTHENTICATED);
    await release(page, 'validate_token', { result: PRO });
    await page.evaluate(() => startup);
    assert.equal(await pageState(page), CONNECTED);
    assert.deepEqual(await page.$$eval('#ferrows-page-grid .card-url', (els) => els.map((e) => e.textContent)), [WEB.publicUrl]);
    assert.equal(await page.locator('#disconnect-all-btn').evaluate((b) => b.hidden), false);
    assert.equal((await calls(page, 'disconnect')).length, 0);
    assert.deepEqual(problems, []);
  });

  // [the run's ferrows, what the page says]
  for (const [ferrows, said] of [
    [[WEB, API], 'Stopped 2 running ferrows: Session idle > 48h — please sign in again'],
    [[WEB], 'Stopped 1 running ferrow: Session idle > 48h — please sign in again'],
  ]) test(`a start-up that ends locked stops the engine and says so, also when its state comes late: ${ferrows.length}`, async (t) => {
    const { page, problems } = await openPage(browser.context, {
      init: noLastActive, replies: replies({ get_config: { hold: true } }), waitForStartup: false,
    });
    t.after(() => page.close());
    await until(page, () => window.__stub.heldCount('get_config') === 1);
    await emit(page, 'state-changed', ONLINE(ferrows));
    // Idle (no last-active time): locked on the Token page.
    await release(page, 'get_config', { result: config() });
    await page.evaluate(() => startup);
    assert.equal(await page.evaluate(() => state.authGateLocked), true);
    assert.equal((await calls(page, 'disconnect')).length, 1);
    assert.ok((await logLines(page)).includes(`WARN ${said}`), (await logLines(page)).join('\n'));
    assert.deepEqual(await page.evaluate(() => window.__stub.toasts), [`info: ${said}`]);
    assert.equal(await page.locator('#token-status-page').textContent(), said);
    assert.equal(await page.locator('#token-status-page').isVisible(), true);
    await settle(page);
    await page.setViewportSize({ width: 1280, height: 800 });
    await shot(page, `app-token-locked-stopped-${ferrows.length}-1280.png`);
    await page.setViewportSize({ width: 1024, height: 700 });
    await shot(page, `app-token-locked-stopped-${ferrows.length}-1024.png`);
    // A later report of a run still stopping stops it again, without a second word.
    await emit(page, 'state-changed', { status: 'reconnecting', message: 'lost', ferrows: null, stopAlert: null });
    await settle(page);
    assert.equal((await calls(page, 'disconnect')).length, 2);
    assert.equal(await pageState(page), NOT_AUTHENTICATED);
    assert.equal((await page.evaluate(() => window.__stub.toasts)).length, 1);
    assert.deepEqual(problems, []);
  });

  // [case, whether the state comes before the start-up check ends]
  for (const [name, early] of [['during the start-up check', true], ['after start-up', false]]) {
    test(`a page loaded while the run reconnects shows its ferrows reconnecting: ${name}`, async (t) => {
      const { page, problems } = await openPage(browser.context, {
        lastActive: Date.now() - HOUR, replies: replies({ validate_token: { hold: true } }), waitForStartup: false,
      });
      t.after(() => page.close());
      await until(page, () => window.__stub.heldCount('validate_token') === 1);
      const resent = { status: 'reconnecting', message: 'lost', ferrows: [WEB, API], stopAlert: null };
      if (early) await emit(page, 'state-changed', resent);
      await release(page, 'validate_token', { result: PRO });
      await page.evaluate(() => startup);
      if (!early) await emit(page, 'state-changed', resent);
      assert.equal(await pageState(page), CONNECTED);
      assert.equal(await page.locator('#dashboard-subtitle').textContent(), 'Connection lost — reconnecting…');
      await barLink(page, 'Ferrows').click();
      const cards = () => page.$$eval('#ferrows-page-grid .ferrow-card', (els) =>
        els.map((e) => `${e.querySelector('.card-url').textContent} ${e.dataset.status}`));
      assert.deepEqual(await cards(page), [`${WEB.publicUrl} reconnecting`, `${API.publicUrl} reconnecting`]);
      assert.equal(await page.locator('#disconnect-all-btn').isVisible(), true);
      // The run comes back: live, as a run the page started itself.
      await emit(page, 'state-changed', ONLINE([WEB, API]));
      assert.deepEqual(await cards(page), [`${WEB.publicUrl} active`, `${API.publicUrl} active`]);
      assert.equal((await calls(page, 'disconnect')).length, 0);
      assert.deepEqual(problems, []);
    });
  }
});

test('toasts sit below the bar and leave its controls clickable', async (t) => {
  const { page } = await openSignedIn(browser.context, { viewport: { width: 1024, height: 700 } });
  t.after(() => page.close());
  await until(page, () => !document.getElementById('nav-account-chip').hidden);
  await page.evaluate(() => window.showToast('A rather long message that takes the whole width of a toast card', 'error'));
  const [toast, bar] = await page.evaluate(() => [
    document.querySelector('#toast-container .toast').getBoundingClientRect().top,
    document.getElementById('top-nav').getBoundingClientRect().bottom,
  ]);
  assert.ok(toast >= bar, `toast at ${toast}, bar ends at ${bar}`);
  for (const id of ['workspace-switcher-btn', 'nav-account-chip']) {
    const hit = await page.evaluate((i) => {
      const r = document.getElementById(i).getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest(`#${i}`) !== null;
    }, id);
    assert.equal(hit, true, id);
  }
});

describe('dialogs and the keyboard', () => {
  // Where the focus is, as "inside" the open dialog `dialog` or the outside
  // element it is on.
  const focusIn = (page, dialog) => page.evaluate((d) => {
    const el = document.activeElement;
    return document.getElementById(d).contains(el) ? 'inside' : `${el.tagName.toLowerCase()}#${el.id} "${el.textContent.trim().slice(0, 20)}"`;
  }, dialog);

  // With `dialog` open: the focus is inside, and 16 Tabs (more than any
  // dialog has controls), then 16 Shift+Tabs, leave it inside and come round
  // to where they started.
  async function focusStaysIn(page, dialog) {
    assert.equal(await focusIn(page, dialog), 'inside', `${dialog}: focus on opening`);
    for (const key of ['Tab', 'Shift+Tab']) {
      const start = await page.evaluateHandle(() => document.activeElement);
      let cameRound = false;
      for (let i = 0; i < 16; i++) {
        await page.keyboard.press(key);
        assert.equal(await focusIn(page, dialog), 'inside', `${dialog}: ${key} ${i + 1}`);
        cameRound ||= await start.evaluate((el) => document.activeElement === el);
      }
      await start.dispose();
      assert.equal(cameRound, true, `${dialog}: ${key} comes round`);
    }
  }

  // Opens the dialog with a click on `opener` (focused first, as a keyboard
  // user would): the focus stays inside while it is open; Escape closes it
  // and the focus is back on the opener.
  async function escapeCloses(page, opener, dialog) {
    const button = page.locator(opener).first();
    await button.focus();
    await button.click();
    await page.waitForFunction((d) => !document.getElementById(d).classList.contains('hidden'), dialog);
    await settleFrames(page);
    await focusStaysIn(page, dialog);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate((d) => document.getElementById(d).classList.contains('hidden'), dialog), true, dialog);
    assert.equal(await button.evaluate((b) => document.activeElement === b), true, `${dialog}: focus`);
  }

  test('every dialog takes the focus and keeps it; Escape closes it as its Cancel does and gives the focus back', async (t) => {
    const TEAM = { id: 'acme', name: 'Acme', slug: 'acme', role: 'owner', status: 'active' };
    const { page, problems } = await openWorkspace(browser.context, {
      replies: {
        ...replies(),
        get_config: { result: config({ ferrows: [WEB_DEF] }) },
        team_list: { result: [TEAM] }, team_get: { result: TEAM },
        team_members_list: { result: [] }, team_invitations_list: { result: [] }, team_tokens_list: { result: [] },
        team_custom_domains_list: { result: [] }, team_audit_query: { result: [] },
        personal_profile_get: { result: { email: 'dev@example.test' } }, personal_usage_summary: { result: {} },
        personal_tokens_list: { result: [] }, personal_custom_domains_list: { result: [] },
        personal_token_create: { result: { token: 'frw_secret_once' } },
      },
    });
    t.after(() => page.close());
    await barLink(page, 'Ferrows').click();
    await page.waitForSelector('.saved-delete');
    await escapeCloses(page, '#saved-add-btn', 'modal-add-ferrow');
    await escapeCloses(page, '.saved-delete', 'modal-delete-ferrow');
    // [route, opener, dialog]
    const cases = [
      ['#/teams', '#teams-create-btn', 'modal-create-team'],
      ['#/teams/acme/members', '#page-team-members .invite-open-btn', 'modal-invite'],
      ['#/teams/acme/tokens', '#team-token-create-btn', 'modal-create-token'],
      ['#/teams/acme/custom-domains', '#team-cd-add-btn', 'modal-add-custom-domain'],
      ['#/teams/acme/settings', '#team-settings-delete', 'modal-typed-confirm'],
      ['#/personal/tokens', '#personal-token-new-btn', 'modal-personal-token'],
      ['#/personal/custom-domains', '#personal-cd-add-btn', 'modal-personal-cd'],
    ];
    for (const [route, opener, dialog] of cases) {
      await go(page, route);
      await escapeCloses(page, opener, dialog);
    }
    // Once the new token's secret shows, Escape is its Done: closed, secret gone.
    await go(page, '#/personal/tokens');
    await page.locator('#personal-token-new-btn').click();
    await page.locator('#personal-token-name').fill('laptop');
    await page.locator('#personal-token-create').click();
    await page.waitForFunction(() => !document.getElementById('personal-token-result').hidden);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('modal-personal-token').classList.contains('hidden')), true);
    assert.equal(await page.locator('#personal-token-secret').inputValue(), '');
    assert.deepEqual(problems, []);
  });

  test('"Create workspace" opened from the switcher\'s menu gives the focus back to the switcher, by Escape or Cancel', async (t) => {
    const { page, problems } = await openWorkspace(browser.context, {
      replies: { ...replies(), team_list: { result: [{ id: 'acme', name: 'Acme', slug: 'acme', role: 'owner' }] } },
    });
    t.after(() => page.close());
    const switcher = page.locator('#workspace-switcher-btn');
    for (const close of [() => page.keyboard.press('Escape'), () => page.locator('#create-team-cancel').click()]) {
      await switcher.focus();
      await page.keyboard.press('Enter');
      await page.locator('#workspace-switcher-new').click();
      await page.waitForFunction(() => !document.getElementById('modal-create-team').classList.contains('hidden'));
      await focusStaysIn(page, 'modal-create-team');
      await close();
      assert.equal(await modalOpen(page, 'modal-create-team'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'workspace-switcher-btn');
    }
    assert.deepEqual(problems, []);
  });

  test('an invitation and the update dialog keep the focus and give it back too', async (t) => {
    const { page } = await openSignedIn(browser.context, {
      replies: { update_check: { result: { currentVersion: '0.0.77', available: true, version: '1.2.0', notes: null, date: null, unsupported: false } } },
    });
    t.after(() => page.close());
    await barLink(page, 'Settings').click();
    const check = page.locator('#update-check-btn');
    await check.click();
    const install = page.locator('#update-install-btn');
    await install.waitFor({ state: 'visible' });
    await install.focus();
    await install.click();
    await focusStaysIn(page, 'modal-update');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('modal-update').classList.contains('hidden')), true);
    assert.equal(await install.evaluate((b) => document.activeElement === b), true, 'update: focus');

    await check.focus();
    await emit(page, 'deep-link-invite', 'inv_0123456789');
    await page.waitForFunction(() => !document.getElementById('modal-invite-confirm').classList.contains('hidden'));
    await focusStaysIn(page, 'modal-invite-confirm');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.getElementById('modal-invite-confirm').classList.contains('hidden')), true);
    assert.equal(await check.evaluate((b) => document.activeElement === b), true, 'invitation: focus');
  });
});
