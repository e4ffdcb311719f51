// Every workspace and personal page drawn with realistic data (screenshots
// kept as artifacts), then with hostile text in every field the service or
// the traffic feeds: no script runs and no element is added.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../support/browser.mjs';
import { go, openWorkspace, setReplies, settle } from '../support/workspace.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = process.env.FERROWS_UI_ARTIFACTS || path.join(here, '..', 'artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const ago = (minutes) => new Date(Date.now() - minutes * 60000).toISOString();

function replies(v) {
  const team = { id: v.id, name: v.name, slug: v.slug, description: v.text, billingPlanCode: v.plan, seatCount: 5, status: v.status, graceEndsAt: v.time };
  return {
    team_list: { result: [
      { id: v.id, name: v.name, slug: v.slug, role: v.role, status: v.status, memberCount: 3, seatCount: 5 },
      { id: `${v.id}2`, name: v.name2, slug: v.slug, role: v.role, status: 'trialing', memberCount: 1, seatCount: 1 },
    ] },
    get_config: { result: { activeTeamId: v.id } },
    team_get: { result: team },
    team_members_list: { result: [
      { userId: v.user, email: v.email, role: v.role, joinedAt: v.time },
      { userId: `${v.user}2`, email: v.email2, role: 'developer', joinedAt: v.time },
    ] },
    team_invitations_list: { result: [{ id: v.id, email: v.email, role: v.role, expiresAt: v.time }] },
    team_tokens_list: { result: [{ id: v.id, prefix: v.prefix, name: v.name, createdAt: v.time, expiresAt: null }] },
    team_token_create: { result: { token: v.secret } },
    team_audit_query: { result: [
      { id: 1, action: v.action, actorUserId: v.user, actorType: v.text, targetType: v.text, targetId: v.id, occurredAt: v.time },
      { id: 2, action: 'token.created', actorUserId: null, actorType: 'system', targetType: 'token', targetId: v.prefix, occurredAt: v.time },
    ] },
    team_active_ferrows_list: { result: [
      { id: v.id, url: v.url, protocol: v.proto, startedAt: v.time, lastHeartbeat: v.time, userId: v.user, createdByEmail: v.email, createdByName: v.person },
    ] },
    team_subdomains_list: { result: [{ subdomain: v.sub, reservedAt: v.time, reservedBy: v.email }] },
    team_custom_domains_list: { result: [
      { id: v.id, domain: v.domain, status: v.text, verificationStatus: v.verification, cnameTarget: v.cname, provider: v.text },
      { id: `${v.id}2`, domain: v.domain2, status: 'active', verificationStatus: 'verified', cnameTarget: v.cname, provider: '' },
    ] },
    team_billing_status: { result: { planCode: v.plan, status: v.status, seatCount: 5, seatsUsed: 3 } },
    personal_profile_get: { result: { id: v.user, email: v.email, firstName: v.person, lastName: v.last, currentPlan: v.plan } },
    personal_usage_summary: { result: { planName: v.plan, bandwidthUsedGb: 12.34, bandwidthLimitGb: 100, ferrowsActive: 2, ferrowsMax: 5 } },
    personal_active_ferrows_list: { result: [{ id: v.id, url: v.url, protocol: v.proto, startedAt: v.time, lastHeartbeat: v.time }] },
    personal_tokens_list: { result: [{ id: v.id, name: v.name, prefix: v.prefix, lastUsedAt: v.time, expiresAt: v.time, createdAt: v.time }] },
    personal_subdomains_list: { result: [{ id: v.id, subdomain: v.sub, baseDomain: v.base, status: v.status, lastActiveAt: v.time, createdAt: v.time }] },
    personal_custom_domains_list: { result: [{ id: v.id, domain: v.domain, fullDomain: v.domain, status: v.status, sslStatus: v.text, verificationRecord: v.text }] },
    subscribe_shared_inspector: { result: 'sub-1' },
    unsubscribe_shared_inspector: { result: null },
  };
}

const REALISTIC = {
  id: 'team_8f2c', name: 'Acme Engineering', name2: 'Side Project', slug: 'acme-eng', text: 'member', plan: 'team-pro',
  status: 'active', role: 'owner', user: 'usr_41d9', email: 'ana@acme.dev', email2: 'bo@acme.dev', prefix: 'fw_live_3k9a',
  secret: 'fw_live_3k9a7Q2mXcT0pLr8vNwZyB4e', action: 'member.invited', url: 'https://demo.ferrows.app', proto: 'https',
  person: 'Ana', last: 'Ruiz', sub: 'acme-api', base: 'ferrows.app', domain: 'api.acme.dev', domain2: 'www.acme.dev',
  verification: 'pending', cname: 'edge-eu1.ferrows.app', time: ago(90),
};

const ROUTES = [
  'teams', 'teams/{id}', 'teams/{id}/active-ferrows', 'teams/{id}/members', 'teams/{id}/invitations',
  'teams/{id}/tokens', 'teams/{id}/subdomains', 'teams/{id}/custom-domains', 'teams/{id}/audit',
  'teams/{id}/billing', 'teams/{id}/settings', 'teams/{id}/ferrows/{ferrow}/inspect',
  'personal', 'personal/active-ferrows', 'personal/tokens', 'personal/subdomains', 'personal/custom-domains',
];

const EVENTS = (v) => [
  { method: 'get', path: '/api/orders?page=2', status_code: 200, duration_ms: 18.4, req_headers: { Host: 'demo.ferrows.app', Accept: 'application/json' }, res_headers: { 'Content-Type': 'application/json' }, body: '{"orders":[]}' },
  { method: 'post', path: '/api/orders', status_code: 201, duration_ms: 42, req_headers: { 'Content-Type': 'application/json' }, body: { item: 'book', qty: 1 } },
  { method: v.method, path: v.path, url: v.path, status_code: v.statusText, status: v.statusText, duration_ms: v.duration, req_headers: v.headers, res_headers: v.headers, body: v.body, ts: v.ts, id: v.eventId },
];

async function visitAll(page, v, shoot) {
  for (const route of ROUTES) {
    const hash = `#/${route.replace('{id}', v.hashId).replace('{ferrow}', 'ferrow-7d1e9b')}`;
    await go(page, hash);
    if (route.endsWith('/inspect')) {
      await page.evaluate((list) => { for (const e of list) window.__stub.emit('inspector-event', JSON.stringify(e)); }, EVENTS(v));
      await settle(page);
      await page.locator('.inspector-row').last().click();
      await page.locator('#inspector-detail-pane button', { hasText: 'Copy cURL' }).click();
    }
    if (route.endsWith('/tokens') && route.startsWith('teams')) {
      await page.locator('#team-token-create-btn').click();
      await page.locator('#create-token-submit').click();
      await settle(page);
      // A refused creation leaves its dialog open.
      await page.evaluate(() => document.getElementById('modal-create-token').classList.add('hidden'));
    }
    if (shoot) await page.screenshot({ path: path.join(ARTIFACTS, `workspace-${route.replace(/[{}]/g, '').replace(/\//g, '-')}.png`), fullPage: true, animations: 'disabled' });
  }
}

test('screenshots of every page and dialog', async (t) => {
  const { page, problems } = await openWorkspace(browser.context, { replies: replies(REALISTIC) });
  t.after(() => page.close());
  // Plain http offers no clipboard; a recorder keeps "Copy cURL" quiet.
  await page.evaluate(() => Object.defineProperty(navigator, 'clipboard', {
    configurable: true, value: { writeText: async () => {} },
  }));
  await visitAll(page, { ...REALISTIC, hashId: REALISTIC.id, method: 'delete', path: '/api/orders/17', statusText: 500, duration: 7.25, headers: { Authorization: 'Bearer …' }, body: '', ts: undefined, eventId: undefined }, true);

  const dialogs = [
    ['teams/{id}/members', '#page-team-members .invite-open-btn', 'invite'],
    ['teams', '#teams-create-btn', 'create-team'],
    ['teams/{id}/custom-domains', '#team-cd-add-btn', 'add-custom-domain'],
    ['teams/{id}/settings', '#team-settings-delete', 'delete-confirm'],
    ['personal/tokens', '#personal-token-new-btn', 'personal-token'],
    ['personal/custom-domains', '#personal-cd-add-btn', 'personal-custom-domain'],
  ];
  for (const [route, button, name] of dialogs) {
    await go(page, `#/${route.replace('{id}', REALISTIC.id)}`);
    await page.locator(button).click();
    await settle(page);
    // A dialog's first frames can be painted before its text; the picture
    // waits for the page to settle (nothing is asserted on timing).
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(ARTIFACTS, `workspace-dialog-${name}.png`), animations: 'disabled' });
    await page.keyboard.press('Escape');
    await page.evaluate(() => document.querySelectorAll('[id^="modal-"]').forEach((m) => m.classList.add('hidden')));
  }
  await page.locator('#workspace-switcher-btn').click();
  await page.screenshot({ path: path.join(ARTIFACTS, 'workspace-switcher.png'), animations: 'disabled' });
  assert.deepEqual(problems, []);
});

const H = `<img src=x onerror="window.__xss=1">"'><b class=xss>x</b><script>window.__xss=2</script>`;
const HOSTILE = Object.fromEntries(Object.keys(REALISTIC).map((k) => [k, k === 'time' ? H : H]));

test('hostile text in every service-fed and traffic-fed field stays text', async (t) => {
  const { page, problems } = await openWorkspace(browser.context, { replies: replies(HOSTILE) });
  t.after(() => page.close());
  page.on('dialog', (d) => d.dismiss());
  const clean = () => page.evaluate(() => ({
    ran: window.__xss,
    added: document.querySelectorAll('img, b.xss, [onerror], script:not([src])').length,
  }));
  const traffic = { hashId: 'hostile-id', method: H, path: H, statusText: H, duration: H, headers: { [H]: H }, body: H, ts: H, eventId: H };
  await visitAll(page, { ...HOSTILE, ...traffic }, false);
  // The dialogs and boxes that quote service data.
  await page.locator('#workspace-switcher-btn').click();
  await go(page, '#/teams/hostile-id/members');
  await page.locator('#team-members-body .member-revoke').first().click();
  await page.locator('#modal-typed-confirm-cancel').click();
  await go(page, '#/teams/hostile-id/custom-domains');
  await page.locator('#team-custom-domains-body .cd-remove').first().click();
  await page.locator('#modal-typed-confirm-cancel').click();
  await go(page, '#/teams/hostile-id/settings');
  await page.locator('#team-settings-delete').click();
  await page.locator('#modal-typed-confirm-cancel').click();
  assert.deepEqual(await clean(), { ran: undefined, added: 0 });
  // The hostile text is on the page, as text.
  assert.ok((await page.locator('#team-page-chrome').innerText()).includes('<img src=x'));

  // The same through every failure text.
  const failing = Object.fromEntries(Object.keys(replies(REALISTIC)).map((name) => [name, { error: H }]));
  delete failing.subscribe_shared_inspector;
  delete failing.unsubscribe_shared_inspector;
  // A route whose list fails shows only its error; the tokens page loads, so
  // that the creation's failure text is seen too.
  failing.team_tokens_list = { result: [] };
  await setReplies(page, { ...failing, team_get: { result: { id: 'hostile-id', name: H } } });
  await visitAll(page, { ...HOSTILE, ...traffic }, false);
  await setReplies(page, { subscribe_shared_inspector: { error: H } });
  await go(page, '#/teams/hostile-id/ferrows/x/inspect');
  await settle(page);
  assert.deepEqual(await clean(), { ran: undefined, added: 0 });
  assert.deepEqual(problems, []);
});
