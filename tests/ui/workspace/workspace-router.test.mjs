// The workspace router, switcher, list, creation, settings, and what the
// area keeps across route runs and account changes, with a stand-in page API.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import {
  answerDialog, calls, clearToasts, go, openWorkspace, setReplies, settle, toasts,
} from '../support/workspace.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

const ACME = { id: 'acme-id', name: 'Acme', slug: 'acme', role: 'owner', status: 'active', memberCount: 1, seatCount: 0 };
const BETA = { id: 'beta-id', name: 'Beta', slug: '', role: 'viewer', status: 'grace', memberCount: 4, seatCount: 1 };

// Every workspace answers team_get with a record built from its id.
const BASE = {
  team_list: { result: [ACME, BETA] },
  get_config: { result: { activeTeamId: null } },
  team_switch: { result: null },
  team_clear_active: { result: null },
  team_members_list: { result: [] },
  team_audit_query: { result: [] },
  team_tokens_list: { result: [] },
  personal_profile_get: { result: { id: 'u1', email: 'me@x.io', firstName: 'Ann', lastName: 'Lee', currentPlan: 'pro' } },
  personal_usage_summary: { result: { planName: 'Pro', bandwidthUsedGb: 1.25, bandwidthLimitGb: 0, ferrowsActive: 2, ferrowsMax: 0 } },
};

async function openArea(t, extra = {}, hash) {
  const { page, problems } = await openWorkspace(browser.context, { replies: { ...BASE, ...extra } });
  t.after(() => page.close());
  await page.evaluate(() => {
    window.__answerWith.team_get = ({ teamId }) => ({
      result: { id: teamId, name: `Team ${teamId}`, slug: teamId, status: 'active', seatCount: 3 },
    });
  });
  if (hash) await go(page, hash);
  return { page, problems };
}

const shown = (page) => page.$$eval('.page', (els) => els.filter((e) => !e.hidden).map((e) => e.id));
const chrome = (page) => page.evaluate(() => [
  !document.getElementById('team-page-chrome').hidden,
  !document.getElementById('personal-page-chrome').hidden,
]);

describe('routes', () => {
  test('each hash shows its page and header, or leaves the page shown', async (t) => {
    const { page, problems } = await openArea(t, {
      subscribe_shared_inspector: { result: 'sub-1' },
      unsubscribe_shared_inspector: { result: null },
      personal_tokens_list: { result: [] },
    });
    // [hash, page shown afterwards, [team header, personal header]]
    const cases = [
      ['#/teams/', 'page-teams', [false, false]],
      ['#/teams/abc', 'page-team-home', [true, false]],
      ['#/teams/abc/members/extra', 'page-team-members', [true, false]],
      ['#/teams/abc/nope', 'page-team-members', [false, false]],
      ['#/elsewhere', 'page-team-members', [false, false]],
      ['#/teams/abc/ferrows/xyz/inspect', 'page-shared-inspector', [false, false]],
      ['#/teams/abc/ferrows/xyz', 'page-shared-inspector', [false, false]],
      ['#/personal/tokens', 'page-personal-tokens', [false, true]],
      ['#/personal', 'page-personal-home', [false, true]],
    ];
    for (const [hash, pageId, headers] of cases) {
      await go(page, hash);
      assert.deepEqual(await shown(page), [pageId], hash);
      assert.deepEqual(await chrome(page), headers, hash);
    }
    const subscribe = await calls(page, 'subscribe_shared_inspector');
    assert.deepEqual(subscribe.map((c) => c.args), [{ teamId: 'abc', ferrowId: 'xyz' }]);
    // #/teams/abc/members/extra ignores the segment after the page name.
    assert.ok((await calls(page, 'team_members_list')).some((c) => c.args.teamId === 'abc'));

    // Overview is active on home; the tokens page has its tab, named as the page's title, which leads there.
    const activeTabs = () => page.$$eval('.personal-subnav[aria-current]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(await activeTabs(), ['Overview']);
    assert.deepEqual(await page.$$eval('.personal-subnav', (els) => els.map((e) => [e.textContent, e.dataset.route])), [
      ['Overview', '#/personal'], ['Active ferrows', '#/personal/active-ferrows'], ['CLI tokens', '#/personal/tokens'],
      ['Subdomains', '#/personal/subdomains'], ['Custom domains', '#/personal/custom-domains'],
    ]);
    await page.locator('.personal-subnav', { hasText: 'CLI tokens' }).click();
    await settle(page);
    assert.deepEqual(await shown(page), ['page-personal-tokens']);
    assert.deepEqual(await activeTabs(), ['CLI tokens']);
    assert.equal(await page.locator('#page-personal-tokens h2').textContent(), 'CLI tokens');
    // The bar marks Workspaces on every workspace route.
    assert.equal(await page.locator('#nav-desktop .nav-link[aria-current]').textContent(), 'Workspaces');
    assert.deepEqual(problems, []);
  });

  test('Workspaces after Dashboard shows the list again; a tab before any workspace does nothing', async (t) => {
    const { page } = await openArea(t);
    const tab = page.locator('.team-subnav', { hasText: 'Members' });
    await page.evaluate(() => { document.getElementById('team-page-chrome').hidden = false; });
    await tab.click();
    assert.equal(await page.evaluate(() => location.hash), '');

    const workspaces = page.locator('#nav-desktop .nav-link', { hasText: 'Workspaces' });
    await workspaces.click();
    await settle(page);
    assert.deepEqual(await shown(page), ['page-teams']);
    await page.locator('#nav-desktop .nav-link', { hasText: 'Dashboard' }).click();
    assert.deepEqual(await shown(page), ['page-dashboard']);
    await workspaces.click();
    await settle(page);
    assert.deepEqual(await shown(page), ['page-teams']);
  });

  test('the sub-navigation follows the route and the header follows the workspace', async (t) => {
    const { page } = await openArea(t, {}, '#/teams/acme-id/tokens');
    assert.deepEqual(await page.$$eval('.team-subnav[aria-current]', (els) => els.map((e) => e.textContent)), ['Tokens']);
    assert.equal(await page.locator('#team-home-name').textContent(), 'Team acme-id');
    assert.equal(await page.locator('#team-home-plan').textContent(), 'team');
    await page.locator('.team-subnav', { hasText: 'Overview' }).click();
    await settle(page);
    assert.equal(await page.evaluate(() => location.hash), '#/teams/acme-id');
    assert.deepEqual(await page.$$eval('.team-subnav[aria-current]', (els) => els.map((e) => e.textContent)), ['Overview']);
    assert.equal(await page.locator('#team-home-crumb-name').textContent(), 'Team acme-id');
    assert.equal(await page.locator('#team-home-seats').textContent(), '3');
  });

  test('a failing route leaves nothing of the previous workspace: no page, no header, no tab that acts', async (t) => {
    const { page } = await openArea(t, { team_members_list: { result: [{ userId: 'u1', email: 'a@acme.test', role: 'viewer' }] } },
      '#/teams/acme-id/members');
    assert.equal(await page.locator('#page-team-members button', { hasText: 'Remove' }).isVisible(), true);
    await page.evaluate(() => { window.__answerWith.team_get = () => ({ error: 'HTTP 404 Not Found: gone' }); });
    await go(page, '#/teams/nope/members');
    assert.deepEqual(await shown(page), ['page-route-error']);
    assert.equal(await page.locator('#route-error-text').textContent(), 'Failed to load: HTTP 404 Not Found: gone');
    assert.deepEqual(await toasts(page), ['Failed to load: HTTP 404 Not Found: gone']);
    assert.deepEqual(await chrome(page), [false, false]);
    assert.equal(await page.locator('#team-home-name').textContent(), '—');
    assert.equal(await page.locator('#page-team-members button', { hasText: 'Remove' }).isVisible(), false);
    // The sub-navigation has no workspace to lead to.
    await page.evaluate(() => { document.getElementById('team-page-chrome').hidden = false; });
    await page.locator('.team-subnav', { hasText: 'Tokens' }).click();
    assert.equal(await page.evaluate(() => location.hash), '#/teams/nope/members');
    // The next route that loads shows its own page again.
    await page.evaluate(() => { window.__answerWith.team_get = ({ teamId }) => ({ result: { id: teamId, name: `Team ${teamId}`, slug: teamId } }); });
    await go(page, '#/teams/acme-id/members');
    assert.deepEqual(await shown(page), ['page-team-members']);
    assert.equal(await page.locator('#team-home-name').textContent(), 'Team acme-id');
  });
});

describe('answers that arrive after their route was left', () => {
  test('the home page\'s audit failing before its member list answers is shown, not left unhandled', async (t) => {
    const { page, problems } = await openArea(t, { team_audit_query: { error: 'HTTP 500: down' } });
    await page.evaluate(() => window.__hold('team_members_list'));
    await go(page, '#/teams/acme-id');
    await page.evaluate(() => window.__release('team_members_list'));
    await settle(page);
    assert.equal(await page.locator('#team-home-audit').textContent(), 'Failed: HTTP 500: down');
    assert.deepEqual(problems, []);
  });

  test('a late team_get touches neither the header nor the store', async (t) => {
    const { page } = await openArea(t);
    await page.evaluate(() => window.__hold('team_get'));
    await go(page, '#/teams/late-id/members');
    await go(page, '#/personal');
    await page.evaluate(() => window.__release('team_get'));
    await settle(page);
    assert.equal(await page.locator('#team-home-name').textContent(), '—');
    assert.deepEqual(await calls(page, 'team_members_list'), []);
    // The store kept no workspace: a tab still does nothing.
    await page.evaluate(() => { document.getElementById('team-page-chrome').hidden = false; });
    await page.locator('.team-subnav', { hasText: 'Members' }).click();
    assert.equal(await page.evaluate(() => location.hash), '#/personal');
    assert.deepEqual(await toasts(page), []);
  });

  test('a late list answer, or its failure, leaves the newer page alone', async (t) => {
    const { page } = await openArea(t, { team_members_list: { error: 'late failure' } });
    await page.evaluate(() => window.__hold('team_members_list'));
    await go(page, '#/teams/acme-id/members');
    await go(page, '#/teams/acme-id/tokens');
    await page.evaluate(() => window.__release('team_members_list'));
    await settle(page);
    assert.deepEqual(await shown(page), ['page-team-tokens']);
    assert.deepEqual(await toasts(page), []);
    // The members page was left while loading: its table still waits.
    assert.equal(await page.locator('#team-members-body').innerText(), 'Loading…');
  });

  test('leaving through the page navigation also drops the late answer', async (t) => {
    const { page } = await openArea(t, {
      personal_active_ferrows_list: { result: [{ url: 'https://late.example', protocol: 'http' }] },
    });
    await page.evaluate(() => window.__hold('personal_active_ferrows_list'));
    await go(page, '#/personal/active-ferrows');
    await page.locator('#nav-desktop .nav-link', { hasText: 'Dashboard' }).click();
    await page.evaluate(() => window.__release('personal_active_ferrows_list'));
    await settle(page);
    assert.equal(await page.locator('#personal-active-ferrows-body').textContent(), 'Loading…');
  });
});

describe('switcher', () => {
  test('rows, switching, the personal account and the labels', async (t) => {
    const { page } = await openArea(t, { get_config: { result: { activeTeamId: 'beta-id' } } });
    await page.evaluate(() => window.__teams.loadTeams());
    const btn = page.locator('#workspace-switcher-btn');
    assert.equal(await page.locator('#workspace-switcher-label').textContent(), 'Beta');
    assert.equal(await page.locator('#workspace-switcher-role').textContent(), 'VIEWER');
    assert.equal(await page.locator('#workspace-switcher-mobile-label').textContent(), 'Beta');

    const events = [];
    await page.exposeFunction('__seen', (d) => events.push(d));
    await page.evaluate(() => window.addEventListener('workspace-changed', (e) => window.__seen(e.detail.team && e.detail.team.id)));

    await btn.click();
    assert.equal(await btn.getAttribute('aria-expanded'), 'true');
    const rows = page.locator('.workspace-switcher-row');
    assert.deepEqual(await rows.allInnerTexts(), ['Acme\nOWNER', 'Beta\nVIEWER']);
    await rows.first().click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_switch')).map((c) => c.args), [{ teamId: 'acme-id', slug: 'acme' }]);
    assert.equal(await page.evaluate(() => location.hash), '#/teams/acme-id');
    assert.equal(await page.locator('#workspace-switcher-menu').isHidden(), true);
    assert.equal(await page.locator('#workspace-switcher-label').textContent(), 'Acme');
    assert.ok((await toasts(page)).includes('Switched to Acme'));

    // Beta has no slug: the switch sends the empty text.
    await btn.click();
    await rows.nth(1).click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_switch'))[1].args, { teamId: 'beta-id', slug: '' });

    await btn.click();
    await page.locator('#workspace-switcher-personal').click();
    await settle(page);
    assert.equal(await page.evaluate(() => location.hash), '#/personal');
    assert.equal(await page.locator('#workspace-switcher-label').textContent(), 'Personal');
    assert.equal(await page.locator('#workspace-switcher-role').isHidden(), true);
    assert.deepEqual(events, ['acme-id', 'beta-id', null]);

    // An outside click closes the menu.
    await btn.click();
    await page.locator('#main-area').click({ position: { x: 5, y: 400 } });
    assert.equal(await btn.getAttribute('aria-expanded'), 'false');
  });

  test('failures: a failed switch changes nothing; a failed list empties it and keeps the label', async (t) => {
    const { page } = await openArea(t, {
      get_config: { result: { activeTeamId: 'acme-id' } },
      team_switch: { error: 'save refused' },
    });
    await page.evaluate(() => window.__teams.loadTeams());
    await page.locator('#workspace-switcher-btn').click();
    await page.locator('.workspace-switcher-row').nth(1).click();
    await settle(page);
    assert.ok((await toasts(page)).includes('Switch failed: save refused'));
    assert.equal(await page.locator('#workspace-switcher-label').textContent(), 'Acme');

    await setReplies(page, { team_list: { error: 'HTTP 401 Unauthorized: ' } });
    await page.evaluate(() => window.__teams.loadTeams());
    assert.equal(await page.locator('#workspace-switcher-list').innerText(), 'No workspaces yet.');
    assert.equal(await page.locator('#workspace-switcher-label').textContent(), 'Acme');
  });
});

describe('workspace list and creation', () => {
  test('cards with singular and plural counts; the empty box when there are none', async (t) => {
    const { page } = await openArea(t, {}, '#/teams');
    const cards = await page.locator('.team-card').allInnerTexts();
    assert.equal(cards.length, 2);
    assert.match(cards[0], /Acme[\s\S]*acme[\s\S]*1 member\n0 seats/);
    assert.match(cards[1], /Beta[\s\S]*beta-id[\s\S]*4 members\n1 seat$/);
    assert.equal(await page.locator('.team-card').first().getAttribute('href'), '#/teams/acme-id');
    assert.equal(await page.locator('#teams-empty').isHidden(), true);

    await setReplies(page, { team_list: { result: [] } });
    await go(page, '#/teams');
    assert.equal(await page.locator('.team-card').count(), 0);
    assert.match(await page.locator('#teams-empty').innerText(), /You don't belong to any workspaces yet\./);
  });

  test('create: a name is required, the slug goes as typed, then switch and show it', async (t) => {
    const { page } = await openArea(t, {
      team_create: { result: { id: 'new-id', name: 'New Co', slug: null } },
    }, '#/teams');
    await page.locator('#teams-create-btn').click();
    assert.equal(await page.locator('#modal-create-team [role=dialog]').isVisible(), true);
    await page.locator('#create-team-name').fill('   ');
    await page.locator('#create-team-submit').click();
    assert.deepEqual(await toasts(page), ['Name is required']);
    assert.deepEqual(await calls(page, 'team_create'), []);

    await clearToasts(page);
    await page.locator('#create-team-name').fill('  New Co ');
    await page.locator('#create-team-slug').fill('   ');
    await page.locator('#create-team-submit').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_create')).map((c) => c.args), [{ name: 'New Co', slug: '' }]);
    assert.deepEqual((await calls(page, 'team_switch')).map((c) => c.args), [{ teamId: 'new-id', slug: '' }]);
    assert.deepEqual(await toasts(page), ['Workspace "New Co" created', 'Switched to New Co']);
    assert.equal(await page.locator('#modal-create-team [role=dialog]').isVisible(), false);
    assert.equal(await page.evaluate(() => location.hash), '#/teams/new-id');

    // Reopening empties the fields; a refusal keeps the dialog open.
    await setReplies(page, { team_create: { error: 'HTTP 409 Conflict: slug taken' } });
    await page.evaluate(() => window.__teams && document.getElementById('workspace-switcher-new').click());
    assert.equal(await page.locator('#create-team-name').inputValue(), '');
    await page.locator('#create-team-name').fill('X');
    await page.locator('#create-team-submit').click();
    await settle(page);
    assert.ok((await toasts(page)).includes('Create failed: HTTP 409 Conflict: slug taken'));
    assert.equal(await page.locator('#modal-create-team [role=dialog]').isVisible(), true);
  });
});

describe('settings', () => {
  test('grace banner, leave with a plain confirmation, delete with the typed slug', async (t) => {
    const { page } = await openArea(t, { team_leave: { result: null }, team_delete: { result: null } });
    await page.evaluate(() => {
      window.__answerWith.team_get = ({ teamId }) => ({
        result: { id: teamId, name: 'Acme', slug: teamId === 'noslug' ? null : 'acme', status: 'deleted_pending', graceEndsAt: null },
      });
    });
    await go(page, '#/teams/acme-id/settings');
    assert.equal(await page.locator('#team-settings-grace-banner').isVisible(), true);
    assert.equal(await page.locator('#team-settings-grace-msg').textContent(), 'Grace ends at —.');
    assert.equal(await page.locator('#team-settings-slug').inputValue(), 'acme');

    let seen = answerDialog(page, false);
    await page.locator('#team-settings-leave').click();
    await settle(page);
    assert.deepEqual(seen, ['Leave \u2068Acme\u2069? You will lose access to its ferrows and tokens immediately.']);
    assert.deepEqual(await calls(page, 'team_leave'), []);
    seen = answerDialog(page, true);
    await page.locator('#team-settings-leave').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_leave')).map((c) => c.args), [{ teamId: 'acme-id' }]);
    assert.ok((await toasts(page)).includes('Left Acme'));
    assert.equal(await page.evaluate(() => location.hash), '#/teams');

    // Delete of a workspace without a slug expects its id to be typed.
    await go(page, '#/teams/noslug/settings');
    await page.locator('#team-settings-delete').click();
    assert.match(await page.locator('#modal-typed-confirm-message').textContent(), /^Soft-deletes Acme\. The workspace enters a 30-day grace window/);
    const input = page.locator('#modal-typed-confirm-input');
    const ok = page.locator('#modal-typed-confirm-ok');
    await input.fill('NOSLUG');
    assert.equal(await ok.isDisabled(), true);
    await input.fill('noslug');
    // After the delete the workspace is no longer active.
    await setReplies(page, { get_config: { result: { activeTeamId: null } } });
    await ok.click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_delete')).map((c) => c.args), [{ teamId: 'noslug' }]);
    assert.ok((await toasts(page)).includes('Workspace "Acme" deleted (30-day grace started)'));
    assert.equal(await page.evaluate(() => location.hash), '#/teams');
    assert.equal(await page.locator('#workspace-switcher-label').textContent(), 'Personal');
  });
});

describe('account changes', () => {
  test('sign-out, auth-changed and a new account forget the kept secret and the personal caches', async (t) => {
    const { page } = await openArea(t, { team_token_create: { result: { token: 'sk_secret_A' } } });
    const secretShown = () => page.evaluate(() => [
      !document.getElementById('team-token-secret').hidden,
      document.getElementById('team-token-secret-value').textContent,
    ]);
    for (const forget of [
      () => page.evaluate(() => window.__teams.resetState()),
      () => page.evaluate(() => window.__stub.emit('auth-changed', {})),
      () => page.evaluate(() => window.__teams.accountChanged()),
    ]) {
      await go(page, '#/teams/acme-id/tokens');
      await page.locator('#team-token-create-btn').click();
      await page.locator('#create-token-submit').click();
      await settle(page);
      assert.deepEqual(await secretShown(), [true, 'sk_secret_A']);

      // The overview falls back to the cached profile when the read fails.
      await setReplies(page, { personal_profile_get: BASE.personal_profile_get, personal_usage_summary: BASE.personal_usage_summary });
      await go(page, '#/personal');
      await setReplies(page, { personal_profile_get: { error: 'down' }, personal_usage_summary: { error: 'down' } });
      await go(page, '#/personal');
      assert.equal(await page.locator('#personal-profile-email').textContent(), 'me@x.io');

      await forget();
      await settle(page);
      assert.deepEqual(await secretShown(), [false, '']);
      await go(page, '#/personal');
      assert.equal(await page.locator('#personal-profile-email').textContent(), '—');
      assert.equal(await page.locator('#personal-stat-bandwidth').textContent(), '0.0 GB');
      await go(page, '#/teams/acme-id/tokens');
      assert.deepEqual(await secretShown(), [false, '']);
    }
  });
});
