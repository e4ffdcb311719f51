// The workspace area while it loads and when the service refuses: a refused
// list stays in its tab under the workspace's header, the workspace list tells
// signed out, failed and empty apart, and nothing of another workspace can be
// clicked while a route loads. With a stand-in page API.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { calls, go, openWorkspace, setReplies, settle, toasts } from '../support/workspace.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const ACME = { id: 'acme-id', name: 'Acme', slug: 'acme', role: 'developer', status: 'active', memberCount: 2, seatCount: 3 };

const BASE = {
  team_list: { result: [ACME] },
  get_config: { result: { activeTeamId: null } },
  team_members_list: { result: [] },
  team_audit_query: { result: [] },
};

async function openArea(t, extra = {}) {
  const { page, problems } = await openWorkspace(browser.context, { replies: { ...BASE, ...extra } });
  t.after(() => page.close());
  await page.evaluate(() => {
    window.__answerWith.team_get = ({ teamId }) => ({ result: { id: teamId, name: `Team ${teamId}`, slug: teamId, status: 'active' } });
  });
  return { page, problems };
}

const shown = (page) => page.$$eval('.page', (els) => els.filter((e) => !e.hidden).map((e) => e.id));
const visible = (page, selector) => page.locator(selector).isVisible();

describe('a refused list', () => {
  test('stays in its tab, once, in the service\'s words, under the workspace\'s header and tabs', async (t) => {
    const { page, problems } = await openArea(t);
    // [the refusal as it arrives, what the tab shows]
    const cases = [
      ['HTTP 403 Forbidden: {"error":"insufficient role: developer"}', 'HTTP 403 Forbidden: insufficient role: developer'],
      ['HTTP 500 Internal Server Error: {"message":"database down"}', 'HTTP 500 Internal Server Error: database down'],
      ['HTTP 403 Forbidden: {"error":{"message":"nested words"}}', 'HTTP 403 Forbidden: nested words'],
      ['HTTP 502 Bad Gateway: <html>bad gateway</html>', 'HTTP 502 Bad Gateway'],
      ['HTTP 403 Forbidden: {"code":7}', 'HTTP 403 Forbidden: {"code":7}'],
      ['request failed: connection refused', 'request failed: connection refused'],
    ];
    for (const [refusal, words] of cases) {
      await setReplies(page, { team_audit_query: { error: refusal } });
      await go(page, '#/teams/acme-id/audit');
      assert.deepEqual(await shown(page), ['page-team-audit'], refusal);
      assert.equal(await visible(page, '#team-page-chrome'), true, refusal);
      assert.equal(await page.locator('#team-home-name').textContent(), 'Team acme-id');
      assert.equal(await page.locator('#page-team-audit .team-crumb-home').textContent(), 'Team acme-id');
      assert.equal(await page.locator('.team-subnav[aria-current]').textContent(), 'Audit log');
      assert.equal(await page.locator('#team-audit-body .page-error-text').textContent(), `Failed to load: ${words}`, refusal);
      assert.deepEqual(await toasts(page), [], refusal);
    }
    // The way back to the workspace list.
    await page.locator('#team-audit-body a', { hasText: 'Back to workspaces' }).click();
    await settle(page);
    assert.equal(await page.evaluate(() => location.hash), '#/teams');
    assert.deepEqual(await shown(page), ['page-teams']);
    assert.deepEqual(problems, []);
  });
});

describe('a refusal in the service\'s words', () => {
  test('in every list, the overview\'s audit box and a failed route\'s toast', async (t) => {
    const refusal = 'HTTP 403 Forbidden: {"error":{"message":"no access"}}';
    const words = 'HTTP 403 Forbidden: no access';
    // [route, the command refused, where its words show, the text shown]
    const places = [
      ['#/teams/acme-id', 'team_audit_query', '#team-home-audit', `Failed: ${words}`],
      ['#/teams/acme-id/active-ferrows', 'team_active_ferrows_list', '#team-active-ferrows-body', `Failed to load: ${words}`],
      ['#/teams/acme-id/subdomains', 'team_subdomains_list', '#team-subdomains-body', `Failed to load: ${words}`],
      ['#/teams/acme-id/custom-domains', 'team_custom_domains_list', '#team-custom-domains-body', `Failed to load: ${words}`],
      ['#/personal/active-ferrows', 'personal_active_ferrows_list', '#personal-active-ferrows-body', `Failed to load: ${words}`],
      ['#/personal/tokens', 'personal_tokens_list', '#personal-tokens-body', `Failed to load: ${words}`],
      ['#/personal/subdomains', 'personal_subdomains_list', '#personal-subdomains-body', `Failed to load: ${words}`],
      ['#/personal/custom-domains', 'personal_custom_domains_list', '#personal-custom-domains-body', `Failed to load: ${words}`],
    ];
    const { page, problems } = await openArea(t, { personal_profile_get: { result: { email: 'dev@example.test' } } });
    const said = {};
    for (const [route, command, where] of places) {
      await setReplies(page, { [command]: { error: refusal } });
      await go(page, route);
      said[route] = (await page.locator(where).textContent()).trim();
    }
    assert.deepEqual(said, Object.fromEntries(places.map(([route, , , text]) => [route, text])));
    // A workspace that cannot be loaded: its toast too.
    await page.evaluate((r) => { window.__answerWith.team_get = () => ({ error: r }); }, refusal);
    await go(page, '#/teams/gone');
    assert.equal(await page.locator('#route-error-text').textContent(), `Failed to load: ${words}`);
    assert.deepEqual(await toasts(page), [`Failed to load: ${words}`]);
    assert.deepEqual(problems, []);
  });
});

describe('an error page or another error shape', () => {
  // [the failure text as the native side makes it, the words shown after
  // "Failed to load: " or "Could not load workspaces: "]
  const PROXY_PAGE = '<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>proxy</center>\r\n</body>\r\n</html>\r\n';
  const CASES = [
    [`HTTP 502 Bad Gateway: ${PROXY_PAGE}`, 'HTTP 502 Bad Gateway'],
    ['HTTP 503 Service Unavailable: \n<!DOCTYPE html><html><head><title>Down for\n maintenance &amp; more</title><script>window.__ran = 1</script></head><body><h1>Back soon</h1></body></html>',
      'HTTP 503 Service Unavailable: Down for maintenance & more'],
    ['HTTP 504 Gateway Timeout: <html><body><h1>504 Gateway Time-out</h1></body></html>', 'HTTP 504 Gateway Timeout'],
    ['HTTP 422 Unprocessable Entity: {"errors":[{"message":"slug is taken"},{"message":"name is too long"}]}',
      'HTTP 422 Unprocessable Entity: slug is taken; name is too long'],
    ['HTTP 403 Forbidden: {"error":{"code":"team_suspended"}}', 'HTTP 403 Forbidden: team_suspended'],
    ['HTTP 403 Forbidden: {"error":{"code":"team_suspended","message":"The workspace is suspended"}}', 'HTTP 403 Forbidden: The workspace is suspended'],
    ['HTTP 404 Not Found: {"detail":"No such workspace."}', 'HTTP 404 Not Found: No such workspace.'],
    ['HTTP 503 Service Unavailable: down for "maintenance"', 'HTTP 503 Service Unavailable: down for "maintenance"'],
    // An empty body: the status line alone, no dangling colon.
    ['HTTP 500 Internal Server Error: ', 'HTTP 500 Internal Server Error'],
    ['HTTP 500 Internal Server Error: \r\n', 'HTTP 500 Internal Server Error'],
    // A framework's validation errors: a list of `detail` records.
    ['HTTP 422 Unprocessable Entity: {"detail":[{"loc":["body","slug"],"msg":"field required","type":"value_error.missing"},'
      + '{"loc":["body","name"],"msg":"ensure this value has at most 40 characters","type":"value_error"}]}',
    'HTTP 422 Unprocessable Entity: field required; ensure this value has at most 40 characters'],
    // An error page of megabytes: its title, read from its start.
    [`HTTP 502 Bad Gateway: <html><head><title>Upstream unreachable</title></head><body>${'<p>trace line</p>\n'.repeat(250_000)}</body></html>`,
      'HTTP 502 Bad Gateway: Upstream unreachable'],
  ];

  test('shows words, never markup or raw JSON: the workspace list, the route error and its toast, a table\'s error row', async (t) => {
    const { page, problems } = await openArea(t);
    // The longest text the page gives the markup parser: an error page is
    // read from its start only, however long it is.
    await page.evaluate(() => {
      window.__parsed = 0;
      const parse = DOMParser.prototype.parseFromString;
      DOMParser.prototype.parseFromString = function (text, type) {
        window.__parsed = Math.max(window.__parsed, String(text).length);
        return parse.call(this, text, type);
      };
    });
    const said = [];
    for (const [failure] of CASES) {
      await setReplies(page, { team_list: { error: failure }, team_members_list: { error: failure } });
      await go(page, '#/teams');
      const list = await page.locator('#teams-error-text').innerText();
      await page.evaluate((f) => { window.__answerWith.team_get = () => ({ error: f }); }, failure);
      await go(page, '#/teams/gone');
      const route = await page.locator('#route-error-text').innerText();
      const toast = await toasts(page);
      await page.evaluate(() => { document.getElementById('toast-container').replaceChildren(); });
      await page.evaluate(() => {
        window.__answerWith.team_get = ({ teamId }) => ({ result: { id: teamId, name: 'Acme', slug: teamId, status: 'active' } });
      });
      await go(page, '#/teams/acme-id/members');
      const row = await page.locator('#team-members-body .page-error-text').innerText();
      said.push([list, route, toast, row]);
    }
    assert.deepEqual(said, CASES.map(([, words]) => [
      `Could not load workspaces: ${words}`, `Failed to load: ${words}`, [`Failed to load: ${words}`], `Failed to load: ${words}`,
    ]));
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    const parsed = await page.evaluate(() => window.__parsed);
    assert.ok(parsed > 0 && parsed <= 64 * 1024, `the parser was given ${parsed} characters`);
    assert.deepEqual(problems, []);
  });
});

describe('the workspace list', () => {
  test('signed out: a sign-in prompt and no call, on every workspace route; failed: the error and Retry; empty only when it loads empty', async (t) => {
    const { page, problems } = await openArea(t);
    await page.evaluate(() => window.__ferows.transitionTo(window.__ferows.PageState.NOT_AUTHENTICATED));
    const before = (await calls(page, 'team_list')).length;
    await page.locator('#nav-desktop .nav-link', { hasText: 'Workspaces' }).click();
    await settle(page);
    assert.equal((await calls(page, 'team_list')).length, before);
    assert.equal(await visible(page, '#teams-signin'), true);
    assert.equal(await visible(page, '#teams-empty'), false);
    assert.equal(await visible(page, '#teams-create-btn'), false);
    await page.locator('#teams-signin-btn').click();
    assert.deepEqual(await shown(page), ['page-token']);
    // Any other workspace route opened directly shows the same prompt and
    // sends nothing either.
    const sent = (await calls(page)).length;
    for (const route of ['#/teams/acme-id', '#/teams/acme-id/members', '#/teams/acme-id/ferrows/f1/inspect', '#/personal', '#/personal/tokens']) {
      await go(page, route);
      assert.deepEqual(await shown(page), ['page-teams'], route);
      assert.equal(await visible(page, '#teams-signin'), true, route);
      assert.equal(await visible(page, '#team-page-chrome'), false, route);
      assert.equal(await visible(page, '#personal-page-chrome'), false, route);
    }
    assert.deepEqual((await calls(page)).slice(sent).map((c) => c.name), []);

    await page.evaluate(() => window.__ferows.transitionTo(window.__ferows.PageState.AUTHENTICATED));
    for (const [refusal, words] of [
      ['request failed: connection refused', 'request failed: connection refused'],
      ['HTTP 500 Internal Server Error: {"error":"boom"}', 'HTTP 500 Internal Server Error: boom'],
    ]) {
      await setReplies(page, { team_list: { error: refusal } });
      await go(page, '#/teams');
      assert.equal(await page.locator('#teams-error-text').textContent(), `Could not load workspaces: ${words}`);
      assert.equal(await visible(page, '#teams-error'), true);
      assert.equal(await visible(page, '#teams-empty'), false);
      assert.equal(await visible(page, '#teams-signin'), false);
    }
    await setReplies(page, { team_list: { result: [ACME] } });
    await page.locator('#teams-retry-btn').click();
    await settle(page);
    assert.equal(await visible(page, '#teams-error'), false);
    assert.equal(await page.locator('.team-card').count(), 1);
    assert.equal(await visible(page, '#teams-create-btn'), true);

    await setReplies(page, { team_list: { result: [] } });
    await go(page, '#/teams');
    assert.equal(await visible(page, '#teams-empty'), true);
    assert.equal(await page.locator('.team-card').count(), 0);
    assert.deepEqual(problems, []);
  });
});

describe('while a route loads', () => {
  test('nothing of the previous workspace can be clicked: neither its header nor its rows', async (t) => {
    const { page, problems } = await openArea(t, {
      team_members_list: { result: [{ userId: 'u1', email: 'a@acme.test', role: 'viewer' }] },
      team_subdomains_list: { result: [{ subdomain: 'acme-app', reservedBy: 'u1' }] },
    });
    await go(page, '#/teams/team-a/members');
    assert.equal(await visible(page, '#page-team-members .member-remove'), true);

    // Another workspace: until team_get answers only a loading box shows.
    await page.evaluate(() => window.__hold('team_get'));
    await go(page, '#/teams/team-b/members');
    assert.equal(await page.locator('.member-remove').count(), 0);
    assert.equal(await visible(page, '#team-page-chrome'), false);
    assert.deepEqual(await shown(page), ['page-route-loading']);
    // The tabs have no workspace to act on.
    await page.evaluate(() => { document.getElementById('team-page-chrome').hidden = false; });
    await page.locator('.team-subnav', { hasText: 'Tokens' }).click();
    assert.equal(await page.evaluate(() => location.hash), '#/teams/team-b/members');
    await setReplies(page, { team_get: { result: { id: 'team-b', name: 'Team team-b', slug: 'team-b' } } });
    await page.evaluate(() => window.__release('team_get'));
    await settle(page);
    assert.deepEqual(await shown(page), ['page-team-members']);
    assert.equal(await page.locator('#team-home-name').textContent(), 'Team team-b');

    // The same workspace keeps its header, but rows drawn for another one go
    // at once, before the list answers.
    await go(page, '#/teams/team-a/subdomains');
    assert.equal(await visible(page, '#page-team-subdomains .subdomain-release'), true);
    await go(page, '#/teams/team-b');
    await page.evaluate(() => window.__hold('team_subdomains_list'));
    await go(page, '#/teams/team-b/subdomains');
    assert.deepEqual(await shown(page), ['page-team-subdomains']);
    assert.equal(await page.locator('#team-home-name').textContent(), 'Team team-b');
    assert.equal(await page.locator('.subdomain-release').count(), 0);
    assert.equal(await page.locator('#team-subdomains-body').innerText(), 'Loading…');
    await page.evaluate(() => window.__release('team_subdomains_list'));
    await settle(page);
    assert.deepEqual((await calls(page, 'team_subdomains_list')).map((c) => c.args.teamId), ['team-a', 'team-b']);
    assert.deepEqual(problems, []);
  });
});
