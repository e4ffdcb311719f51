// The workspace pages: members, invitations, tokens with the one-time secret,
// audit, active ferrows, subdomains, custom domains and billing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import {
  answerDialog, calls, clearToasts, go, openWorkspace, setReplies, settle, toasts,
} from '../support/workspace.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const BASE = {
  team_list: { result: [] },
  get_config: { result: { activeTeamId: null } },
};

async function openTeam(t, replies, hash) {
  const { page, problems } = await openWorkspace(browser.context, { replies: { ...BASE, ...replies } });
  t.after(() => page.close());
  await page.evaluate(() => {
    window.__answerWith.team_get = ({ teamId }) => ({
      result: { id: teamId, name: `Team ${teamId}`, slug: teamId === 'spaced' ? 'my team' : teamId, status: 'active', seatCount: 4, billingPlanCode: 'team' },
    });
    // The page runs on plain http in these tests, where the browser offers no
    // clipboard; a recorder stands in.
    window.__clipboard = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: async (text) => { window.__clipboard.push(text); } },
    });
  });
  if (hash) await go(page, hash);
  return { page, problems };
}

const clipboard = (page) => page.evaluate(() => window.__clipboard);
const rowTexts = (page, tbody) => page.$$eval(`#${tbody} tr`, (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));

describe('members and invitations', () => {
  test('rows, role changes, remove and revoke sessions, also for a member without e-mail', async (t) => {
    const members = [
      { userId: 'u1', email: 'ann@x.io', role: 'admin', joinedAt: null },
      { userId: 'u2', email: '', role: 'guest', joinedAt: null },
    ];
    const { page } = await openTeam(t, {
      team_members_list: { result: members },
      team_member_role_change: { result: null },
      team_member_remove: { result: null },
      team_member_revoke_sessions: { error: 'HTTP 403 Forbidden: no' },
    }, '#/teams/t1/members');
    assert.deepEqual(await rowTexts(page, 'team-members-body'), [
      'ann@x.io u1 viewer developer admin owner — Revoke sessions Remove',
      '— u2 viewer developer admin owner — Revoke sessions Remove',
    ]);
    const selects = page.locator('#team-members-body select');
    assert.equal(await selects.nth(0).inputValue(), 'admin');
    // An unknown role selects nothing; choosing one sends it.
    assert.equal(await selects.nth(1).evaluate((s) => s.selectedIndex), -1);
    await selects.nth(1).selectOption('viewer');
    await settle(page);
    assert.deepEqual((await calls(page, 'team_member_role_change')).map((c) => c.args), [{ teamId: 't1', userId: 'u2', role: 'viewer' }]);
    assert.deepEqual(await toasts(page), ['Role updated to viewer']);

    await clearToasts(page);
    const seen = answerDialog(page, true);
    await page.locator('#team-members-body tr').nth(1).locator('text=Remove').click();
    await settle(page);
    assert.deepEqual(seen, ['Remove \u2068u2\u2069 from the workspace?']);
    assert.deepEqual((await calls(page, 'team_member_remove')).map((c) => c.args), [{ teamId: 't1', userId: 'u2' }]);
    assert.deepEqual(await toasts(page), ['Member removed']);
    assert.equal((await calls(page, 'team_members_list')).length, 2);

    // Revoke sessions expects the user id when there is no e-mail.
    await clearToasts(page);
    await page.locator('#team-members-body tr').nth(1).locator('text=Revoke sessions').click();
    assert.equal(await page.locator('#modal-typed-confirm-title').textContent(), 'Revoke all sessions');
    await page.locator('#modal-typed-confirm-input').fill('u2');
    await page.locator('#modal-typed-confirm-ok').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_member_revoke_sessions')).map((c) => c.args), [{ teamId: 't1', userId: 'u2' }]);
    assert.deepEqual(await toasts(page), ['Revoke failed: HTTP 403 Forbidden: no']);
  });

  test('a refused role change puts back the role the member has, also after an accepted change and for an unknown role', async (t) => {
    const { page } = await openTeam(t, {
      team_members_list: { result: [
        { userId: 'u1', email: 'ann@x.io', role: 'admin', joinedAt: null },
        { userId: 'u2', email: 'bo@x.io', role: 'guest', joinedAt: null },
      ] },
      team_member_role_change: { error: 'HTTP 403 Forbidden: {"error":"only the owner may do that"}' },
    }, '#/teams/t1/members');
    const selects = page.locator('#team-members-body select');
    const shown = () => selects.evaluateAll((list) => list.map((s) => (s.selectedIndex === -1 ? null : s.value)));
    await selects.nth(0).selectOption('owner');
    await settle(page);
    assert.deepEqual(await toasts(page), ['Role change failed: HTTP 403 Forbidden: only the owner may do that']);
    assert.deepEqual(await shown(), ['admin', null]);
    await selects.nth(1).selectOption('viewer');
    await settle(page);
    assert.deepEqual(await shown(), ['admin', null]);
    // Accepted, then refused: the accepted role stays.
    await setReplies(page, { team_member_role_change: { result: null } });
    await selects.nth(0).selectOption('developer');
    await settle(page);
    await setReplies(page, { team_member_role_change: { error: 'HTTP 409 Conflict: ' } });
    await selects.nth(0).selectOption('viewer');
    await settle(page);
    assert.deepEqual(await shown(), ['developer', null]);
    assert.deepEqual((await calls(page, 'team_member_role_change')).map((c) => c.args.role), ['owner', 'viewer', 'developer', 'viewer']);
  });

  test('invite: checks, role, and the invitations redraw only on their own page', async (t) => {
    const { page } = await openTeam(t, {
      team_members_list: { result: [] },
      team_invitations_list: { result: [{ id: 'i1', email: 'bo@x.io', role: 'viewer', expiresAt: null }] },
      team_invitation_create: { result: { id: 'i2' } },
      team_invitation_revoke: { result: null },
    }, '#/teams/t1/members');
    assert.deepEqual(await rowTexts(page, 'team-members-body'), ['No members yet.']);
    await page.locator('#page-team-members .invite-open-btn').click();
    assert.equal(await page.locator('#invite-role').inputValue(), 'developer');
    await page.locator('#invite-submit').click();
    assert.deepEqual(await toasts(page), ['Email is required']);
    await page.locator('#invite-email').fill(' cy@x.io ');
    await page.locator('#invite-role').selectOption('admin');
    await page.locator('#invite-submit').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_invitation_create')).map((c) => c.args), [{ teamId: 't1', email: 'cy@x.io', role: 'admin' }]);
    assert.deepEqual(await calls(page, 'team_invitations_list'), []);

    await go(page, '#/teams/t1/invitations');
    assert.deepEqual(await rowTexts(page, 'team-invitations-body'), ['bo@x.io viewer — Revoke']);
    await page.locator('#page-team-invitations .invite-open-btn').click();
    assert.equal(await page.locator('#invite-email').inputValue(), '');
    await page.locator('#invite-email').fill('dee@x.io');
    await page.locator('#invite-submit').click();
    await settle(page);
    assert.equal((await calls(page, 'team_invitations_list')).length, 2);

    await page.locator('#team-invitations-body button', { hasText: 'Revoke' }).click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_invitation_revoke')).map((c) => c.args), [{ teamId: 't1', inviteId: 'i1' }]);
    assert.ok((await toasts(page)).includes('Invitation revoked'));
  });
});

describe('tokens', () => {
  test('create, rotate, copy and dismiss the one-time secret; it shows only on its workspace', async (t) => {
    const { page } = await openTeam(t, {
      team_tokens_list: { result: [{ prefix: 'fw_ab12', name: '', createdAt: null, expiresAt: null }] },
      team_token_create: { result: { token: 'secret-one' } },
      team_token_rotate: { result: { token: 'secret-two' } },
    }, '#/teams/t1/tokens');
    const box = page.locator('#team-token-secret');
    assert.deepEqual(await rowTexts(page, 'team-tokens-body'), ['— fw_ab12 — never Rotate Revoke']);
    assert.equal(await box.isHidden(), true);

    await page.locator('#team-token-create-btn').click();
    await page.locator('#create-token-submit').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_token_create')).map((c) => c.args), [{ teamId: 't1', name: 'cli-token' }]);
    assert.equal(await page.locator('#team-token-secret-value').textContent(), 'secret-one');

    answerDialog(page, true);
    await page.locator('#team-tokens-body button', { hasText: 'Rotate' }).click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_token_rotate')).map((c) => c.args), [{ teamId: 't1', prefix: 'fw_ab12' }]);
    assert.equal(await page.locator('#team-token-secret-value').textContent(), 'secret-two');

    // Another workspace's tokens page neither shows nor copies it.
    await go(page, '#/teams/t2/tokens');
    assert.equal(await box.isHidden(), true);
    assert.equal(await page.locator('#team-token-secret-value').textContent(), '');
    await page.evaluate(() => document.getElementById('team-token-secret-copy').click());
    await settle(page);
    assert.deepEqual(await clipboard(page), []);

    // Back on its own workspace (and across other routes) it is still there.
    await go(page, '#/teams/t1/members').catch(() => {});
    await go(page, '#/teams/t1/tokens');
    assert.equal(await box.isVisible(), true);
    await page.locator('#team-token-secret-copy').click();
    await settle(page);
    assert.deepEqual(await clipboard(page), ['secret-two']);
    assert.ok((await toasts(page)).includes('Token copied'));

    await page.locator('#team-token-secret-dismiss').click();
    assert.equal(await box.isHidden(), true);
    await page.evaluate(() => document.getElementById('team-token-secret-copy').click());
    await settle(page);
    assert.deepEqual(await clipboard(page), ['secret-two']);
  });

  test('revoke asks first; a failed redraw is reported as the action failing', async (t) => {
    const { page } = await openTeam(t, {
      team_tokens_list: { result: [{ prefix: 'fw_x', name: 'ci', createdAt: null, expiresAt: '2030-01-01T00:00:00Z' }] },
      team_token_revoke: { result: null },
    }, '#/teams/t1/tokens');
    const seen = answerDialog(page, true);
    await setReplies(page, { team_tokens_list: { error: 'HTTP 500 Internal Server Error: boom' } });
    await page.locator('#team-tokens-body button', { hasText: 'Revoke' }).click();
    await settle(page);
    assert.deepEqual(seen, ['Revoke token \u2068fw_x\u2069? Any CLI/GUI session using it will disconnect.']);
    assert.deepEqual(await toasts(page), ['Token revoked', 'Revoke failed: HTTP 500 Internal Server Error: boom']);
  });
});

test('audit rows: actor and target fall back as they should', async (t) => {
  const { page } = await openTeam(t, {
    team_audit_query: { result: [
      { id: 1, action: 'member.removed', actorUserId: null, actorType: 'system', targetType: 'member', targetId: null, occurredAt: null },
      { id: 2, action: 'token.created', actorUserId: 'u9', actorType: 'user', targetType: null, targetId: null, occurredAt: null },
    ] },
  }, '#/teams/t1/audit');
  const cells = await page.$$eval('#team-audit-body tr', (rows) => rows.map((r) => Array.from(r.cells, (c) => c.textContent.trim())));
  assert.deepEqual(cells, [['—', 'member.removed', 'system', 'member:'], ['—', 'token.created', 'u9', '']]);
  assert.deepEqual((await calls(page, 'team_audit_query')).map((c) => c.args), [{ teamId: 't1', since: null }]);
});

describe('active ferrows, subdomains, custom domains', () => {
  test('active ferrows: who started it, the URL opens in the browser, Inspect leads to the shared Inspector', async (t) => {
    const { page } = await openTeam(t, {
      team_active_ferrows_list: { result: [
        { id: 'f1', url: 'https://a.example', protocol: 'http', createdByName: '', createdByEmail: 'e@x.io', userId: 'u1' },
        { id: '', url: '', protocol: '', createdByName: '', createdByEmail: '', userId: '' },
      ] },
      subscribe_shared_inspector: { result: 'sub-9' },
    }, '#/teams/t1/active-ferrows');
    const rows = await rowTexts(page, 'team-active-ferrows-body');
    assert.deepEqual(rows, ['https://a.example http e@x.io never never Inspect', '— — — never never']);
    await page.locator('#team-active-ferrows-body a').first().click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['https://a.example']);
    await page.locator('#team-active-ferrows-body button', { hasText: 'Inspect' }).click();
    await settle(page);
    assert.equal(await page.evaluate(() => location.hash), '#/teams/t1/ferrows/f1/inspect');

    await setReplies(page, { team_active_ferrows_list: { error: 'HTTP 502 Bad Gateway: ' } });
    await go(page, '#/teams/t1/active-ferrows');
    assert.deepEqual(await rowTexts(page, 'team-active-ferrows-body'), ['Failed to load: HTTP 502 Bad Gateway']);
  });

  test('claiming a subdomain checks the name before sending it', async (t) => {
    const { page } = await openTeam(t, {
      team_subdomains_list: { result: [{ subdomain: 'api', reservedAt: null, reservedBy: null }] },
      team_subdomain_claim: { result: { subdomain: 'my-app' } },
      team_subdomain_release: { result: null },
    }, '#/teams/t1/subdomains');
    assert.deepEqual(await rowTexts(page, 'team-subdomains-body'), ['api.ferrows.app — — Release']);
    for (const bad of ['ab', '-abc', 'a.bc', 'abc-']) {
      await clearToasts(page);
      answerDialog(page, bad);
      await page.locator('#team-subdomain-claim-btn').click();
      await settle(page);
      assert.deepEqual(await toasts(page), ['Invalid subdomain. Use 3-63 lowercase letters / numbers / hyphens.'], bad);
    }
    answerDialog(page, null);
    await page.locator('#team-subdomain-claim-btn').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'team_subdomain_claim'), []);

    await clearToasts(page);
    answerDialog(page, '  MY-APP  ');
    await page.locator('#team-subdomain-claim-btn').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_subdomain_claim')).map((c) => c.args), [{ teamId: 't1', subdomain: 'my-app' }]);
    assert.deepEqual(await toasts(page), ['Reserved my-app.ferrows.app']);

    const seen = answerDialog(page, true);
    await page.locator('#team-subdomains-body button', { hasText: 'Release' }).click();
    await settle(page);
    assert.deepEqual(seen, ['Release \u2068api.ferrows.app\u2069? Anyone can claim it next.']);
    assert.deepEqual((await calls(page, 'team_subdomain_release')).map((c) => c.args), [{ teamId: 't1', subdomain: 'api' }]);
  });

  test('custom domains: pills, verify, copy, remove, and the add dialog checks the domain', async (t) => {
    const { page } = await openTeam(t, {
      team_custom_domains_list: { result: [
        { id: 'd1', domain: 'ok.example.com', verificationStatus: 'verified', status: 'active', cnameTarget: 'edge.ferrows.app', provider: '' },
        { id: 'd2', domain: 'new.example.com', verificationStatus: '', status: 'active', cnameTarget: '', provider: 'acme-dns' },
      ] },
      team_custom_domain_verify: { result: { verificationStatus: '' } },
      team_custom_domain_add: { result: { domain: 'shop.example.com', cnameTarget: '' } },
      team_custom_domain_delete: { result: null },
    }, '#/teams/t1/custom-domains');
    assert.deepEqual(await rowTexts(page, 'team-custom-domains-body'), [
      'ok.example.com dns verified edge.ferrows.app Copy Remove',
      'new.example.com acme-dns active — Verify now Remove',
    ]);
    await page.locator('#team-custom-domains-body button', { hasText: 'Copy' }).click();
    await settle(page);
    assert.deepEqual(await clipboard(page), ['edge.ferrows.app']);

    await clearToasts(page);
    await page.locator('#team-custom-domains-body button', { hasText: 'Verify now' }).click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_custom_domain_verify')).map((c) => c.args), [{ teamId: 't1', domainId: 'd2' }]);
    assert.deepEqual(await toasts(page), ['Status: pending — DNS may take a few minutes to propagate.']);

    await page.locator('#team-cd-add-btn').click();
    for (const bad of ['localhost', '-a.example.com', 'a..b', 'a_b.com']) {
      await clearToasts(page);
      await page.locator('#add-cd-domain').fill(bad);
      await page.locator('#add-cd-submit').click();
      assert.deepEqual(await toasts(page), ['Enter a valid domain like app.example.com'], bad);
    }
    await clearToasts(page);
    await page.locator('#add-cd-domain').fill(' Shop.Example.COM ');
    await page.locator('#add-cd-submit').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_custom_domain_add')).map((c) => c.args), [{ teamId: 't1', domain: 'shop.example.com' }]);
    assert.deepEqual(await toasts(page), ['shop.example.com added — point a CNAME at the target shown']);
    assert.equal(await page.locator('#add-cd-submit').textContent(), 'Add domain');

    await clearToasts(page);
    await page.locator('#team-custom-domains-body button', { hasText: 'Remove' }).first().click();
    assert.equal(await page.locator('#modal-typed-confirm-title').textContent(), 'Remove custom domain');
    await page.locator('#modal-typed-confirm-input').fill('ok.example.com');
    await page.locator('#modal-typed-confirm-ok').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'team_custom_domain_delete')).map((c) => c.args), [{ teamId: 't1', domainId: 'd1' }]);
    assert.deepEqual(await toasts(page), ['ok.example.com removed']);
  });
});

describe('billing', () => {
  test('status, seat input checks and the seat change', async (t) => {
    const { page } = await openTeam(t, {
      team_billing_status: { result: { planCode: 'team-pro', status: 'active', seatCount: 1, seatsUsed: 1 } },
      team_update_seats: { result: { previousCount: 1, seatCount: 7 } },
    }, '#/teams/t1/billing');
    const cards = () => page.evaluate(() => ['plan', 'seats', 'status', 'seats-current'].map((k) => document.getElementById(`team-billing-${k}`).textContent));
    assert.deepEqual(await cards(), ['team-pro', '1 / 1', 'active', 'Currently 1 seat on this workspace.']);
    const input = page.locator('#team-billing-seats-input');
    assert.equal(await input.inputValue(), '1');
    for (const bad of ['0', '101', '']) {
      await clearToasts(page);
      await input.fill(bad);
      await page.locator('#team-billing-update-btn').click();
      assert.deepEqual(await toasts(page), ['Seat count must be between 1 and 100.'], bad);
    }
    await clearToasts(page);
    await input.fill('7.9');
    const seen = answerDialog(page, true);
    await page.locator('#team-billing-update-btn').click();
    await settle(page);
    assert.deepEqual(seen, ['Set seat count to 7? Pro-rata billing applies for the current period.']);
    assert.deepEqual((await calls(page, 'team_update_seats')).map((c) => c.args), [{ teamId: 't1', seatCount: 7 }]);
    assert.deepEqual(await toasts(page), ['Seats: 1 → 7']);

    // The payment link goes to the system browser.
    await page.locator('#team-billing-manage-link').click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['https://ferrows.io/account/billing']);
  });

  test('a billing refusal falls back to the workspace and points at the website', async (t) => {
    const refusal = 'HTTP 403 Forbidden: token does not have the billing:read scope';
    const { page } = await openTeam(t, {
      team_billing_status: { error: refusal },
      team_update_seats: { error: refusal },
    }, '#/teams/spaced/billing');
    const notice = page.locator('#team-billing-web-notice');
    assert.equal(await notice.isVisible(), true);
    assert.deepEqual(await toasts(page), []);
    assert.equal(await page.locator('#team-billing-seats').textContent(), '— / 4');
    assert.equal(await page.locator('#team-billing-plan').textContent(), 'team');
    await page.locator('#team-billing-web-open').click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['https://ferrows.io/account/teams/my%20team/billing']);

    answerDialog(page, true);
    await page.locator('#team-billing-update-btn').click();
    await settle(page);
    assert.deepEqual(await toasts(page), ['Change seats on the website billing page.']);

    // Any other failure is a toast, and the notice goes.
    await clearToasts(page);
    await setReplies(page, { team_billing_status: { error: 'request failed: timeout' } });
    await go(page, '#/teams/spaced/billing');
    assert.equal(await notice.isHidden(), true);
    assert.deepEqual(await toasts(page), ['Billing status unavailable: request failed: timeout']);
  });
});
