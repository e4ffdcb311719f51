// Names from the service that would break the layout or spoof text: very
// long unbroken names, slugs, e-mails, domains and addresses keep every
// control in view at the window's smallest width (cut with an ellipsis, the
// whole text in the title); a right-to-left override inside a name reorders
// nothing around it; a dialog with a long text fits the window. With a
// stand-in page API.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { ARTIFACTS } from '../support/session.mjs';
import { answerDialog, go, openWorkspace, setReplies, settle } from '../support/workspace.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SMALLEST = { width: 1024, height: 700 };
const NAME = 'N'.repeat(500);
const SLUG = 's'.repeat(120);
const EMAIL = `${'very.long.name'.repeat(8)}@${'sub'.repeat(20)}.example.com`;
const DOMAIN = `${'long'.repeat(40)}.example.com`;
const URL = `https://${'d'.repeat(150)}.ferrows.app`;
const TEAM = { id: 'acme-id', name: NAME, slug: SLUG, role: 'owner', status: 'active', memberCount: 12, seatCount: 40 };
const WHEN = '2026-01-01T00:00:00Z';

const REPLIES = {
  team_list: { result: [TEAM] },
  get_config: { result: { activeTeamId: 'acme-id' } },
  team_get: { result: TEAM },
  team_members_list: { result: [{ userId: 'u'.repeat(80), email: EMAIL, role: 'admin', joinedAt: WHEN }] },
  team_invitations_list: { result: [{ id: 'i1', email: EMAIL, role: 'r'.repeat(60), expiresAt: WHEN }] },
  team_tokens_list: { result: [{ name: 'n'.repeat(200), prefix: 'p'.repeat(60), createdAt: WHEN }] },
  team_audit_query: { result: [{ action: 'a'.repeat(150), actorUserId: EMAIL, targetType: 'member', targetId: 't'.repeat(90), occurredAt: WHEN }] },
  team_active_ferrows_list: { result: [{ id: 'f1', url: URL, protocol: 'x'.repeat(40), createdByEmail: EMAIL, startedAt: WHEN }] },
  team_subdomains_list: { result: [{ subdomain: 'q'.repeat(63), reservedBy: EMAIL, reservedAt: WHEN }] },
  team_custom_domains_list: { result: [{ id: 'd1', domain: DOMAIN, provider: 'p'.repeat(80), cnameTarget: `${'c'.repeat(120)}.ferrows.app` }] },
  team_billing_status: { result: { planCode: 'team', seatsUsed: 3, seatCount: 40, status: 'active' } },
  personal_profile_get: { result: { id: 'u1', email: EMAIL, firstName: NAME, lastName: '', currentPlan: 'pro' } },
  personal_usage_summary: { result: { planName: 'Pro' } },
  personal_active_ferrows_list: { result: [{ url: URL, protocol: 'https', startedAt: WHEN }] },
  personal_tokens_list: { result: [{ id: 't1', name: 'n'.repeat(200), prefix: 'p'.repeat(60) }] },
  personal_subdomains_list: { result: [{ id: 's1', subdomain: 'q'.repeat(63), baseDomain: DOMAIN, status: 'active' }] },
  personal_custom_domains_list: { result: [{ id: 'c1', fullDomain: DOMAIN, status: 'pending', sslStatus: 'x'.repeat(40), verificationRecord: 'v'.repeat(200) }] },
};

// What of the shown page lies outside the window's width: the controls (and
// the header, breadcrumb and table boxes) whose right edge passes it, and the
// boxes that scroll sideways.
const outOfView = (page) => page.evaluate(() => {
  const width = document.documentElement.clientWidth;
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const roots = ['#team-page-chrome', '#personal-page-chrome', '.page:not([hidden])'].flatMap((s) => [...document.querySelectorAll(s)]);
  const out = [];
  for (const root of roots.filter(shown)) {
    for (const el of root.querySelectorAll('button, select, input, a, h1, nav, table')) {
      if (!shown(el)) continue;
      const r = el.getBoundingClientRect();
      if (r.right > width + 0.5) out.push(`${el.tagName.toLowerCase()} "${el.textContent.trim().slice(0, 20)}" ends at ${Math.round(r.right)}`);
    }
    for (const el of root.querySelectorAll('.overflow-x-auto')) {
      if (shown(el) && el.scrollWidth > el.clientWidth + 1) out.push(`a table box scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
    }
  }
  const main = document.getElementById('main-area');
  if (main.scrollWidth > main.clientWidth + 1) out.push(`the main area scrolls sideways (${main.scrollWidth})`);
  return out;
});

// The texts of the page that are cut with an ellipsis but lack their whole
// text in a title.
const cutWithoutTitle = (page) => page.evaluate(() => [...document.querySelectorAll('.svc-clip')]
  .filter((el) => el.getClientRects().length > 0 && el.scrollWidth > el.clientWidth + 1)
  .filter((el) => el.title !== el.textContent)
  .map((el) => el.textContent.slice(0, 20)));

describe('long service names at 1024 px', () => {
  test('every control of every workspace and personal page stays in view', async (t) => {
    const { page, problems } = await openWorkspace(browser.context, { replies: REPLIES, viewport: SMALLEST });
    t.after(() => page.close());
    const hashes = [
      '#/teams', '#/teams/acme-id', '#/teams/acme-id/members', '#/teams/acme-id/invitations',
      '#/teams/acme-id/tokens', '#/teams/acme-id/audit', '#/teams/acme-id/active-ferrows',
      '#/teams/acme-id/subdomains', '#/teams/acme-id/custom-domains', '#/teams/acme-id/billing',
      '#/teams/acme-id/settings', '#/personal', '#/personal/active-ferrows', '#/personal/tokens',
      '#/personal/subdomains', '#/personal/custom-domains',
    ];
    for (const hash of hashes) {
      await go(page, hash);
      assert.deepEqual(await outOfView(page), [], hash);
      assert.deepEqual(await cutWithoutTitle(page), [], hash);
    }
    // The whole texts are in the titles of what was cut.
    await go(page, '#/teams/acme-id/members');
    assert.equal(await page.locator('#team-home-name').getAttribute('title'), NAME);
    assert.equal(await page.locator('#team-home-slug').getAttribute('title'), SLUG);
    assert.equal(await page.locator('#page-team-members .team-crumb-home').getAttribute('title'), NAME);
    assert.equal(await page.locator('#team-members-body [title]').first().getAttribute('title'), EMAIL);
    await page.screenshot({ path: `${ARTIFACTS}/workspace-long-names-members-1024.png` });
    assert.deepEqual(problems, []);
  });

  test('the status diagram keeps its nodes\' widths with long addresses, which show whole in their titles', async (t) => {
    const { page } = await openWorkspace(browser.context, { replies: REPLIES, viewport: SMALLEST });
    t.after(() => page.close());
    const addr = `${'h'.repeat(51)}:3000`;
    await page.evaluate(([a, u]) => window.__stub.emit('state-changed', {
      status: 'online', message: null, stopAlert: null, ferrows: [{ name: 'web', proto: 'http', addr: a, publicUrl: u }],
    }), [addr, URL]);
    await page.locator('#nav-desktop .nav-link', { hasText: 'Dashboard' }).click();
    await settle(page);
    const widths = await page.$$eval('#diagram .diagram-node', (els) => els.map((e) => Math.round(e.getBoundingClientRect().width)));
    assert.ok(Math.max(...widths) - Math.min(...widths) <= 2, `node widths ${widths}`);
    assert.equal(await page.locator('#dev-service-pills .dev-pill').getAttribute('title'), `${addr} HTTP`);
    assert.equal(await page.locator('#publish-list .publish-url').getAttribute('title'), URL);
    // While the link is lost the address stays whole in the title, said unreachable.
    await page.evaluate(() => window.__stub.emit('state-changed', { status: 'reconnecting', message: 'lost', ferrows: null, stopAlert: null }));
    await settle(page);
    assert.equal(await page.locator('#publish-list .publish-url').getAttribute('title'), `${URL} (unreachable while reconnecting)`);
  });
});

describe('text that spoofs', () => {
  test('a right-to-left override in a name reorders nothing after it', async (t) => {
    const RLO = 'evil\u202Eexe.live';
    const { page } = await openWorkspace(browser.context, {
      replies: {
        ...REPLIES,
        team_get: { result: { ...TEAM, name: RLO } },
        team_subdomains_list: { result: [{ subdomain: `app\u202Eppa`, reservedBy: 'u1' }] },
        personal_subdomains_list: { result: [{ id: 's1', subdomain: `app\u202Eppa`, baseDomain: 'ferrows.app', status: 'active' }] },
      },
    });
    t.after(() => page.close());
    // Left edges of the pieces, in the order they are written.
    const lefts = (selectors) => page.evaluate((list) => list.map((s) => {
      const range = document.createRange();
      const el = document.querySelector(s);
      range.selectNodeContents(el.lastChild || el);
      return Math.round(range.getBoundingClientRect().left);
    }), selectors);
    await go(page, '#/teams/acme-id/subdomains');
    const crumbs = await lefts(['#page-team-subdomains nav a[data-route="#/teams"]', '#page-team-subdomains .team-crumb-home', '#page-team-subdomains nav > span:last-child']);
    assert.ok(crumbs[0] < crumbs[1] && crumbs[1] < crumbs[2], `breadcrumb pieces at ${crumbs}`);
    const cell = '#team-subdomains-body td:first-child';
    const team = await lefts([`${cell} .svc`, `${cell} .svc + span`]);
    assert.ok(team[0] < team[1], `subdomain at ${team[0]}, its suffix at ${team[1]}`);
    await go(page, '#/personal/subdomains');
    const personal = await page.evaluate(() => {
      const parts = [...document.querySelectorAll('#personal-subdomains-body td:first-child .svc')];
      return parts.map((p) => Math.round(p.getBoundingClientRect().left));
    });
    assert.equal(personal.length, 2);
    assert.ok(personal[0] < personal[1], `subdomain at ${personal[0]}, base domain at ${personal[1]}`);
  });
});

// What a reader sees of the page's own words around a name it joins in:
// `text` (or, with null, the text of `selector`) drawn in the page, and the
// order on screen of its characters, box by box. The words before the name
// and those after it each read left to right, the name lies after the first
// and before the second; the problems found, as text.
function readingOrderProblems(page, { selector = null, text = null }, before, after) {
  return page.evaluate(([sel, txt, b, a]) => {
    let el = sel && document.querySelector(sel);
    if (txt !== null) {
      el = document.createElement('div');
      el.style.cssText = 'position:fixed;left:0;top:0;width:900px;background:white;z-index:9999';
      el.textContent = txt;
      document.body.append(el);
    }
    const chars = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getBoundingClientRect();
        chars.push({ ch: node.data[i], left: box.left, right: box.right, line: Math.round(box.top + box.height / 2), width: box.width });
      }
    }
    const full = chars.map((c) => c.ch).join('');
    const start = full.indexOf(b);
    const end = full.lastIndexOf(a);
    if (start < 0 || end < start + b.length) return [`"${b}" … "${a}" not found in ${JSON.stringify(full)}`];
    const seen = (from, to) => chars.slice(from, to).filter((c) => c.width > 0 && c.ch.trim() !== '');
    const [mine1, name, mine2] = [seen(start, start + b.length), seen(start + b.length, end), seen(end, end + a.length)];
    const problems = [];
    for (const part of [mine1, mine2]) {
      for (let i = 1; i < part.length; i++) {
        const [p, c] = [part[i - 1], part[i]];
        if (p.line === c.line && c.left < p.left) problems.push(`"${c.ch}" drawn before "${p.ch}"`);
      }
    }
    for (const n of name) {
      for (const c of mine1) if (c.line === n.line && c.left > n.left) problems.push(`"${c.ch}" drawn after the name`);
      for (const c of mine2) if (c.line === n.line && c.left < n.left) problems.push(`"${c.ch}" drawn before the name`);
    }
    if (txt !== null) el.remove();
    return [...new Set(problems)];
  }, [selector, text, before, after]);
}

describe('names joined into the page\'s sentences', () => {
  // Every toast's drawing is kept (a toast fades after 4 s, which a busy
  // machine can outlast), in a box of a toast's width.
  function keepToasts() {
    const kept = document.createElement('div');
    kept.id = 'kept-toasts';
    kept.style.cssText = 'position:fixed;left:0;top:0;width:24rem;z-index:9999;background:white';
    document.body.append(kept);
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) kept.append(node.cloneNode(true));
    }).observe(document.getElementById('toast-container'), { childList: true });
  }
  // The kept toast whose text ends with `end`, once it is there.
  async function keptToast(page, end) {
    await page.waitForFunction((e) => [...document.querySelectorAll('#kept-toasts > *')].some((k) => k.textContent.endsWith(e)), end);
    await page.evaluate((e) => { [...document.querySelectorAll('#kept-toasts > *')].find((k) => k.textContent.endsWith(e)).id = 'read-me'; }, end);
    return { selector: '#read-me' };
  }
  const typedConfirm = { selector: '#modal-typed-confirm-message' };
  async function confirmText(page, opener) {
    const seen = answerDialog(page, false);
    await page.locator(opener).click();
    await settle(page);
    return { text: seen[0] };
  }

  // [place, how to get there (answers where to read: an element, or a confirm
  // box's text), the page's words just before the name, just after it]
  const places = [
    ['the "Delete workspace" dialog', async (page) => {
      await go(page, '#/teams/ops/settings');
      await page.locator('#team-settings-delete').click();
      return typedConfirm;
    }, 'Soft-deletes ', '. The workspace enters a 30-day grace window'],
    ['the "Revoke all sessions" dialog', async (page) => {
      await go(page, '#/teams/ops/members');
      await page.locator('#team-members-body .member-revoke').click();
      return typedConfirm;
    }, 'Sign ', ' out of every active device.'],
    ['the "Remove custom domain" dialog', async (page) => {
      await go(page, '#/teams/ops/custom-domains');
      await page.locator('#team-custom-domains-body .cd-remove').click();
      return typedConfirm;
    }, 'Detach ', ' from this workspace.'],
    ['the domain\'s "removed" toast', async (page, name) => {
      await go(page, '#/teams/ops/custom-domains');
      await page.locator('#team-custom-domains-body .cd-remove').click();
      await page.locator('#modal-typed-confirm-input').fill(name);
      await page.locator('#modal-typed-confirm-ok').click();
      return keptToast(page, ' removed');
    }, '', ' removed'],
    ['the "Leave" confirmation', async (page) => {
      await go(page, '#/teams/ops/settings');
      return confirmText(page, '#team-settings-leave');
    }, 'Leave ', '? You will lose access to its ferrows and tokens immediately.'],
    ['the "Remove member" confirmation', async (page) => {
      await go(page, '#/teams/ops/members');
      return confirmText(page, '#team-members-body .member-remove');
    }, 'Remove ', ' from the workspace?'],
    ['the "Revoke token" confirmation', async (page) => {
      await go(page, '#/teams/ops/tokens');
      return confirmText(page, '#team-tokens-body .token-revoke');
    }, 'Revoke token ', '? Any CLI/GUI session using it will disconnect.'],
    ['the "created" toast', async (page) => {
      await go(page, '#/teams');
      await page.locator('#teams-create-btn').click();
      await page.locator('#create-team-name').fill('anything');
      await page.locator('#create-team-submit').click();
      return keptToast(page, '" created');
    }, 'Workspace "', '" created'],
    ['the grace line of Settings', async (page) => {
      await go(page, '#/teams/ops/settings');
      return { selector: '#team-settings-grace-msg' };
    }, 'Grace ends at ', '.'],
    ['the members table\'s error cell', async (page, name) => {
      await setReplies(page, { team_members_list: { error: `HTTP 403 Forbidden: ${JSON.stringify({ error: name })}` } });
      await go(page, '#/teams/ops/members');
      return { selector: '#team-members-body td' };
    }, 'Failed to load: ', 'Back to workspaces'],
  ];

  // [case, the name]
  const names = [
    ['a right-to-left override', 'Ops \u202Eexe.live'],
    ['a pop of its own before the override', 'Ops \u2069\u202Eexe.live'],
  ];

  names.forEach(([nameCase, name], n) => {
    test(`the page's words keep their order around a name with ${nameCase}`, async (t) => {
      const team = { id: 'ops', name, slug: 'ops', role: 'owner', status: 'grace', graceEndsAt: name, seatCount: 2 };
      const { page, problems } = await openWorkspace(browser.context, {
        viewport: SMALLEST,
        replies: {
          ...REPLIES,
          team_list: { result: [team] },
          team_get: { result: team },
          team_members_list: { result: [{ userId: 'u1', email: name, role: 'admin', joinedAt: WHEN }] },
          team_tokens_list: { result: [{ name: 'ci', prefix: name, createdAt: WHEN }] },
          team_custom_domains_list: { result: [{ id: 'd1', domain: name, cnameTarget: 'x.ferrows.app' }] },
          team_custom_domain_delete: { result: null },
          team_create: { result: { id: 'new', name, slug: 'new' } },
          team_switch: { result: null },
        },
      });
      t.after(() => page.close());
      await page.evaluate(keepToasts);
      const misread = {};
      for (const [i, [place, reach, before, after]] of places.entries()) {
        const where = await reach(page, name);
        await settle(page);
        if (where.selector === typedConfirm.selector) await page.screenshot({ path: `${ARTIFACTS}/workspace-joined-name-${n}-${i}-1024.png` });
        const found = await readingOrderProblems(page, where, before, after);
        if (found.length > 0) misread[place] = found.slice(0, 3);
        await page.evaluate(() => document.getElementById('read-me')?.removeAttribute('id'));
        if (await page.locator('#modal-typed-confirm').evaluate((m) => !m.classList.contains('hidden'))) await page.keyboard.press('Escape');
      }
      assert.deepEqual(misread, {});
      assert.deepEqual(problems, []);
    });
  });
});

describe('dialogs and small things', () => {
  test('a typed confirmation with a long text fits the window and scrolls inside; a short ferrow id is not marked as cut', async (t) => {
    const { page } = await openWorkspace(browser.context, {
      replies: { ...REPLIES, subscribe_shared_inspector: { result: 'sub-1' }, unsubscribe_shared_inspector: { result: null } },
      viewport: SMALLEST,
    });
    t.after(() => page.close());
    await page.evaluate((s) => window.pageServices.openTypedConfirm({
      title: 'Delete workspace', message: `Soft-deletes ${s}.`, expected: s, dangerLabel: 'Delete workspace',
    }), 'x'.repeat(1500));
    await settle(page);
    const card = page.locator('#modal-typed-confirm [role=dialog]');
    const box = await card.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= SMALLEST.height, JSON.stringify(box));
    assert.ok(await card.evaluate((e) => e.scrollHeight > e.clientHeight));
    await page.locator('#modal-typed-confirm-ok').scrollIntoViewIfNeeded();
    assert.equal(await page.locator('#modal-typed-confirm-ok').isVisible(), true);
    await page.keyboard.press('Escape');

    // [ferrow id, shown in the Inspector's list]
    for (const [id, shown] of [['xyz', 'xyz'], ['abcdefghijkl', 'abcdefghijkl'], ['abcdefghijklm', 'abcdefghijkl…']]) {
      await go(page, `#/teams/acme-id/ferrows/${id}/inspect`);
      assert.equal(await page.locator('.inspector-ferrow-id').textContent(), shown, id);
    }
  });
});
