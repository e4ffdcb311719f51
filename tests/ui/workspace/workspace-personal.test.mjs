// The personal account pages: header, overview, live ferrows, tokens with the
// new-token dialog, subdomains and custom domains.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import {
  answerDialog, calls, clearToasts, go, openWorkspace, setReplies, settle, toasts,
} from '../support/workspace.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const PROFILE = { id: 'u1', email: 'me@x.io', firstName: '', lastName: 'Lee', currentPlan: 'pro' };

async function openPersonal(t, replies, hash) {
  const { page } = await openWorkspace(browser.context, {
    replies: { team_list: { result: [] }, get_config: { result: {} }, personal_profile_get: { result: PROFILE }, ...replies },
  });
  t.after(() => page.close());
  if (hash) await go(page, hash);
  return page;
}

const rowTexts = (page, tbody) => page.$$eval(`#${tbody} tr`, (rows) => rows.map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
const texts = (page, ids) => page.evaluate((list) => list.map((id) => document.getElementById(id).textContent), ids);

describe('header and overview', () => {
  test('the name falls back to the last name, the e-mail, then "Personal account"', async (t) => {
    const page = await openPersonal(t, { personal_usage_summary: { error: 'down' } }, '#/personal');
    const header = ['personal-name', 'personal-email', 'personal-plan'];
    const box = ['personal-profile-email', 'personal-profile-name', 'personal-profile-plan', 'personal-profile-id'];
    assert.deepEqual(await texts(page, header), ['Lee', 'me@x.io', 'pro']);
    for (const [profile, name] of [[{ email: 'me@x.io' }, 'me@x.io'], [{}, 'Personal account']]) {
      await setReplies(page, { personal_profile_get: { result: profile } });
      await go(page, '#/personal');
      assert.equal(await page.locator('#personal-name').textContent(), name);
    }
    assert.deepEqual(await texts(page, box), ['—', '—', '—', '—']);
    assert.deepEqual(await texts(page, header), ['Personal account', '', '—']);
  });

  test('usage cards, and a failed usage read keeps the earlier usage', async (t) => {
    const page = await openPersonal(t, {
      personal_usage_summary: { result: { planName: '', bandwidthUsedGb: 1.25, bandwidthLimitGb: 0, ferrowsActive: 2, ferrowsMax: 0 } },
    }, '#/personal');
    const cards = ['personal-stat-plan', 'personal-stat-bandwidth', 'personal-stat-bandwidth-sub', 'personal-stat-ferrows'];
    assert.deepEqual(await texts(page, cards), ['pro', '1.3 GB', '', '2']);
    await setReplies(page, { personal_usage_summary: { result: { planName: 'Team', bandwidthUsedGb: 3, bandwidthLimitGb: 50, ferrowsActive: 1, ferrowsMax: 5 } } });
    await go(page, '#/personal/');
    assert.deepEqual(await texts(page, cards), ['Team', '3.0 GB', 'of 50 GB / mo', '1 / 5']);
    await setReplies(page, { personal_usage_summary: { error: 'HTTP 503 Service Unavailable: ' } });
    await go(page, '#/personal');
    assert.deepEqual(await texts(page, cards), ['Team', '3.0 GB', 'of 50 GB / mo', '1 / 5']);
    assert.deepEqual(await toasts(page), []);
  });
});

describe('lists', () => {
  test('live ferrows, subdomains and custom domains: rows, empty lists, failures', async (t) => {
    const page = await openPersonal(t, {
      personal_active_ferrows_list: { result: [{ url: 'https://me.example', protocol: 'https', startedAt: null, lastHeartbeat: null }] },
      personal_subdomains_list: { result: [{ id: 's1', subdomain: 'bare', baseDomain: null, status: 'ACTIVE' }, { id: 's2', subdomain: 'app', baseDomain: 'ferrows.app', status: '' }] },
      personal_custom_domains_list: { result: [{ id: 'c1', domain: 'x.example', fullDomain: '', status: 'pending', sslStatus: '', verificationRecord: '', verificationToken: 'tok-123' }] },
    });
    await go(page, '#/personal/active-ferrows');
    assert.deepEqual(await rowTexts(page, 'personal-active-ferrows-body'), ['https://me.example https never never']);
    await page.locator('#personal-active-ferrows-body a').click();
    assert.deepEqual(await page.evaluate(() => window.__stub.opened), ['https://me.example']);
    await go(page, '#/personal/subdomains');
    assert.deepEqual(await rowTexts(page, 'personal-subdomains-body'), ['bare active never — Release', 'app.ferrows.app unknown never — Release']);
    await go(page, '#/personal/custom-domains');
    assert.deepEqual(await rowTexts(page, 'personal-custom-domains-body'), ['x.example pending — tok-123 Verify Delete']);

    await setReplies(page, {
      personal_active_ferrows_list: { result: [] },
      personal_subdomains_list: { error: 'HTTP 500 Internal Server Error: x' },
      personal_custom_domains_list: { result: [] },
    });
    const cases = [
      ['#/personal/active-ferrows', 'personal-active-ferrows-body', 'No active ferrows right now.'],
      ['#/personal/subdomains', 'personal-subdomains-body', 'Failed to load: HTTP 500 Internal Server Error: x'],
      ['#/personal/custom-domains', 'personal-custom-domains-body', 'No custom domains. Click + Add domain to bring your own.'],
    ];
    for (const [hash, body, row] of cases) {
      await go(page, hash);
      assert.deepEqual(await rowTexts(page, body), [row], hash);
    }
  });

  test('row actions: release, verify, delete; a failure gives the button back', async (t) => {
    const page = await openPersonal(t, {
      personal_subdomains_list: { result: [{ id: 's1', subdomain: 'bare', status: 'active' }] },
      personal_subdomain_release: { error: 'HTTP 409 Conflict: in use' },
      personal_custom_domains_list: { result: [{ id: 'c1', domain: 'x.example', fullDomain: 'www.x.example', status: 'pending' }] },
      personal_custom_domain_verify: { result: { status: 'active' } },
      personal_custom_domain_delete: { result: null },
    }, '#/personal/subdomains');
    const seen = answerDialog(page, true);
    const release = page.locator('#personal-subdomains-body button');
    await release.click();
    await settle(page);
    assert.deepEqual(seen, ['Release "\u2068bare\u2069"? Anyone else can claim it after.']);
    assert.deepEqual((await calls(page, 'personal_subdomain_release')).map((c) => c.args), [{ subdomainId: 's1' }]);
    assert.deepEqual(await toasts(page), ['Release failed: HTTP 409 Conflict: in use']);
    assert.equal(await release.isEnabled(), true);

    await clearToasts(page);
    await go(page, '#/personal/custom-domains');
    await page.locator('#personal-custom-domains-body button', { hasText: 'Verify' }).click();
    await settle(page);
    assert.deepEqual((await calls(page, 'personal_custom_domain_verify')).map((c) => c.args), [{ domainId: 'c1' }]);
    assert.deepEqual(await toasts(page), ['Status: active']);
    const asked = answerDialog(page, true);
    await page.locator('#personal-custom-domains-body button', { hasText: 'Delete' }).click();
    await settle(page);
    assert.deepEqual(asked, ['Delete custom domain "\u2068www.x.example\u2069"?']);
    assert.deepEqual((await calls(page, 'personal_custom_domain_delete')).map((c) => c.args), [{ domainId: 'c1' }]);
  });

  test('adding a custom domain: required, sent unchanged, dialog closes on success', async (t) => {
    const page = await openPersonal(t, {
      personal_custom_domains_list: { result: [] },
      personal_custom_domain_add: { result: { id: 'c2' } },
    }, '#/personal/custom-domains');
    await page.locator('#personal-cd-add-btn').click();
    await page.locator('#personal-cd-submit').click();
    assert.deepEqual(await toasts(page), ['Domain is required']);
    await page.locator('#personal-cd-domain').fill(' localhost ');
    await page.locator('#personal-cd-submit').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'personal_custom_domain_add')).map((c) => c.args), [{ domain: 'localhost' }]);
    assert.ok((await toasts(page)).includes('Domain added — see verification record'));
    assert.equal(await page.locator('#modal-personal-cd').evaluate((e) => e.classList.contains('hidden')), true);
  });
});

describe('personal tokens', () => {
  test('rows, the new-token dialog, and closing it forgets the secret', async (t) => {
    const page = await openPersonal(t, {
      personal_tokens_list: { result: [{ id: 'p1', name: 'laptop', prefix: 'fwp_1', lastUsedAt: null, expiresAt: null, createdAt: null }] },
      personal_token_create: { result: { token: 'fwp_secret' } },
      personal_token_revoke: { result: null },
    }, '#/personal/tokens');
    assert.deepEqual(await rowTexts(page, 'personal-tokens-body'), ['laptop fwp_1 never — — Revoke']);

    await page.locator('#personal-token-new-btn').click();
    assert.equal(await page.locator('#personal-token-expiry').inputValue(), '');
    await page.locator('#personal-token-create').click();
    assert.deepEqual(await toasts(page), ['Name is required']);
    await page.locator('#personal-token-name').fill(' ci ');
    await page.locator('#personal-token-create').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'personal_token_create')).map((c) => c.args), [{ name: 'ci', scopes: [], expiresIn: null }]);
    assert.equal(await page.locator('#personal-token-secret').inputValue(), 'fwp_secret');
    assert.equal(await page.locator('#personal-token-done').isVisible(), true);
    assert.equal(await page.locator('#personal-token-create').isVisible(), false);

    await page.locator('#personal-token-done').click();
    await settle(page);
    assert.equal(await page.locator('#personal-token-secret').inputValue(), '');
    assert.equal((await calls(page, 'personal_tokens_list')).length, 2);

    // Another expiry is sent as chosen; Cancel also leaves no secret behind.
    await page.locator('#personal-token-new-btn').click();
    await page.locator('#personal-token-name').fill('ci2');
    await page.locator('#personal-token-expiry').selectOption('90d');
    await page.locator('#personal-token-create').click();
    await settle(page);
    assert.equal((await calls(page, 'personal_token_create'))[1].args.expiresIn, '90d');
    await page.evaluate(() => document.getElementById('personal-token-cancel').click());
    assert.equal(await page.locator('#personal-token-secret').inputValue(), '');

    const seen = answerDialog(page, true);
    await page.locator('#personal-tokens-body button', { hasText: 'Revoke' }).click();
    await settle(page);
    assert.deepEqual(seen, ['Revoke token "\u2068laptop\u2069"? This cannot be undone.']);
    assert.deepEqual((await calls(page, 'personal_token_revoke')).map((c) => c.args), [{ tokenId: 'p1' }]);
  });
});
