// Where toasts sit: never over a control. On every page at both sizes, with
// one toast and with three, no control's box meets a toast's; at the window's
// smallest size, with the update banner shown and two long toasts up, every
// button of the banner, of the Ferrows page's head, of the footer and of an
// open dialog still takes its own clicks. In Chromium with a stand-in page
// API (on a stopped clock where the toasts must stay up while the test looks).
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { HOUR, ONLINE, config, emit, openSignedIn, replies, shot } from '../support/session.mjs';
import { openPage } from '../support/stub-shell.mjs';
import { go } from '../support/workspace.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
// The fake clock belongs to the whole browser context: the next page gets
// flowing time again.
afterEach(() => browser.context.clock.resume().catch(() => {}));

const WEB = { name: 'web', proto: 'https', addr: 'localhost:3000', subdomain: '', domain: '', hostname: '', auth: '', remotePort: 0 };
const UPDATE = { currentVersion: '0.0.77', available: true, version: '1.2.0', notes: null, date: null, unsupported: false };

// The selectors among `selectors` whose element does not get a click at its
// centre (something else lies on top of it).
// Waits until `fn` holds in the page; the page's clock is stopped, so the
// polling happens here (a guard limit, not a timing check).
async function until(page, fn) {
  for (let i = 0; i < 1500; i++) {
    if (await page.evaluate(fn)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`never true: ${fn}`);
}

const covered = (page, selectors) => page.evaluate((list) => list.filter((sel) => {
  const el = document.querySelector(sel);
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !(hit && el.contains(hit));
}), selectors);

for (const viewport of [{ width: 1024, height: 700 }, { width: 1280, height: 800 }]) {
  test(`toasts cover no control at ${viewport.width}x${viewport.height}`, async (t) => {
    // Signed in: the page's clock starts at 0, the last activity an hour before.
    const { page, problems } = await openPage(browser.context, {
      viewport,
      clock: true,
      updateChecks: true,
      lastActive: -HOUR,
      replies: replies({ get_config: { result: config({ ferrows: [WEB] }) }, update_check: { result: UPDATE } }),
    });
    t.after(() => page.close());
    await page.clock.runFor(8000);
    await until(page, () => !document.getElementById('update-alert').hidden);
    await page.evaluate(() => {
      window.showToast('A rather long message that takes the whole width of a toast card, and then some more', 'error');
      window.showToast('Saved web', 'success');
    });
    const footer = ['footer [data-page="help"]', 'footer [data-external="/"]'];
    assert.deepEqual(await covered(page, ['#update-alert-install', '#update-alert-later', '#update-alert-dismiss', ...footer]), []);

    await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
    await until(page, () => !document.getElementById('page-ferrows').hidden);
    assert.deepEqual(await covered(page, ['#saved-add-btn', '#saved-refresh-btn', '#saved-start-all-btn']), []);
    await shot(page, `app-toasts-${viewport.width}.png`);

    // The toasts lie inside the window, newest lowest, and let clicks pass
    // beside them.
    const boxes = await page.$$eval('#toast-container .toast', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    assert.equal(boxes.length, 2);
    for (const b of boxes) assert.ok(b.left >= 0 && b.right <= viewport.width && b.top >= 64 && b.bottom <= viewport.height, JSON.stringify(b));
    assert.ok(boxes[0].bottom <= boxes[1].top);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('toast-container')).pointerEvents), 'none');

    // A dialog's buttons too: the add-ferrow dialog refuses an empty name with
    // a toast while it stays open.
    await page.locator('#saved-add-btn').click();
    await page.locator('#add-ferrow-save').click();
    await until(page, () => document.querySelectorAll('#toast-container .toast').length === 3);
    assert.deepEqual(await covered(page, ['#add-ferrow-cancel', '#add-ferrow-save', '#add-ferrow-save-start']), []);
    assert.deepEqual(problems, []);
  });
}

// The enabled controls whose box meets a toast's box, as "tag text": every
// link, button, field and switch that is drawn, cut to what the window and
// its scrolling boxes show. While a dialog is open only its own count: its
// backdrop takes the clicks meant for the rest.
const underToasts = (page) => page.evaluate(() => {
  const toasts = [...document.querySelectorAll('#toast-container .toast')].map((t) => t.getBoundingClientRect());
  const dialog = [...document.querySelectorAll('[id^="modal-"]:not(.hidden)')]
    .filter((el) => !el.parentElement.closest('[id^="modal-"]')).pop();
  const out = [];
  for (const el of (dialog || document.body).querySelectorAll('a[href], button, input, select, textarea, [role="switch"], summary')) {
    if (el.disabled || el.closest('#toast-container') || el.getClientRects().length === 0) continue;
    if (getComputedStyle(el).visibility === 'hidden') continue;
    const r = el.getBoundingClientRect();
    let [left, top, right, bottom] = [Math.max(r.left, 0), Math.max(r.top, 0), Math.min(r.right, innerWidth), Math.min(r.bottom, innerHeight)];
    for (let box = el.parentElement; box; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const c = box.getBoundingClientRect();
      [left, top, right, bottom] = [Math.max(left, c.left), Math.max(top, c.top), Math.min(right, c.right), Math.min(bottom, c.bottom)];
    }
    if (right <= left || bottom <= top) continue;
    if (toasts.some((t) => left < t.right && t.left < right && top < t.bottom && t.top < bottom)) {
      out.push(`${el.tagName.toLowerCase()} "${(el.textContent.trim() || el.getAttribute('aria-label') || el.id).slice(0, 30)}"`);
    }
  }
  return out;
});

const TEAM = { id: 'acme', name: 'Acme', slug: 'acme', role: 'owner', status: 'active', memberCount: 2, seatCount: 5, billingPlanCode: 'team' };
const WHEN = '2026-01-01T00:00:00Z';
// Lists long enough to reach under the toasts once scrolled.
const rows = (make) => Array.from({ length: 12 }, (_, i) => make(i));
const SWEEP_REPLIES = replies({
  get_config: { result: config({ ferrows: [WEB] }) },
  update_check: { result: UPDATE },
  personal_active_ferrows_list: { result: rows((i) => ({ url: `https://other${i}.ferrows.test`, protocol: 'https', startedAt: WHEN })) },
  team_list: { result: [TEAM] },
  team_get: { result: TEAM },
  team_members_list: { result: rows((i) => ({ userId: `u${i}`, email: `member${i}@acme.test`, role: 'developer', joinedAt: WHEN })) },
  team_invitations_list: { result: rows((i) => ({ id: `i${i}`, email: `guest${i}@acme.test`, role: 'viewer', expiresAt: WHEN })) },
  team_tokens_list: { result: rows((i) => ({ name: `ci${i}`, prefix: `fw_ci${i}`, createdAt: WHEN })) },
  team_audit_query: { result: rows((i) => ({ action: 'member.added', actorUserId: 'u1', targetType: 'member', targetId: `u${i}`, occurredAt: WHEN })) },
  team_active_ferrows_list: { result: rows((i) => ({ id: `f${i}`, url: `https://web${i}.acme.ferrows.app`, protocol: 'https', createdByEmail: 'ann@acme.test', startedAt: WHEN })) },
  team_subdomains_list: { result: rows((i) => ({ subdomain: `web${i}`, reservedBy: 'ann@acme.test', reservedAt: WHEN })) },
  team_custom_domains_list: { result: rows((i) => ({ id: `d${i}`, domain: `shop${i}.acme.test`, verificationStatus: 'pending', cnameTarget: 'acme.ferrows.app' })) },
  team_billing_status: { result: { planCode: 'team', seatsUsed: 2, seatCount: 5, status: 'active' } },
  personal_profile_get: { result: { id: 'u1', email: 'dev@example.test', firstName: 'Dev', lastName: '', currentPlan: 'pro' } },
  personal_usage_summary: { result: { planName: 'Pro', ferrowsActive: 1, ferrowsMax: 5 } },
  personal_tokens_list: { result: rows((i) => ({ id: `t${i}`, name: `laptop${i}`, prefix: `frw_lap${i}` })) },
  personal_subdomains_list: { result: rows((i) => ({ id: `s${i}`, subdomain: `web${i}`, baseDomain: 'ferrows.app', status: 'active' })) },
  personal_custom_domains_list: { result: rows((i) => ({ id: `c${i}`, fullDomain: `dev${i}.example.test`, status: 'pending', sslStatus: 'pending', verificationRecord: 'ferrows-verify=1' })) },
});
const PAGES = ['dashboard', 'ferrows', 'token', 'settings', 'logs', 'help'];
const ROUTES = [
  '#/teams', '#/teams/acme', '#/teams/acme/active-ferrows', '#/teams/acme/members', '#/teams/acme/invitations',
  '#/teams/acme/tokens', '#/teams/acme/subdomains', '#/teams/acme/custom-domains', '#/teams/acme/audit',
  '#/teams/acme/billing', '#/teams/acme/settings', '#/personal', '#/personal/active-ferrows', '#/personal/tokens',
  '#/personal/subdomains', '#/personal/custom-domains',
];
const ONE = ['Started web → https://web.ferrows.test'];
const THREE = [...ONE, 'Started api → https://api.ferrows.test', 'A rather long message that takes the whole width of a toast card, and then some more'];

for (const viewport of [{ width: 1024, height: 700 }, { width: 1280, height: 800 }]) {
  test(`no toast meets a control on any page at ${viewport.width}x${viewport.height}, with one toast or three`, async (t) => {
    const { page, problems } = await openSignedIn(browser.context, { viewport, replies: SWEEP_REPLIES, updateChecks: true });
    t.after(() => page.close());
    // Two ferrows of this machine, cards side by side on the dashboard.
    await emit(page, 'state-changed', ONLINE([
      { name: 'web', proto: 'https', addr: 'localhost:3000', publicUrl: 'https://web.ferrows.test' },
      { name: 'api', proto: 'http', addr: '8080', publicUrl: 'https://api.ferrows.test' },
    ]));
    await page.evaluate(() => window.__teams.loadTeams());
    const places = [
      ...PAGES.map((name) => [name, () => page.evaluate((n) => window.__ferows.navigateTo(n), name)]),
      ...ROUTES.map((hash) => [hash, () => go(page, hash)]),
      ['the add-ferrow dialog', async () => {
        await page.evaluate(() => window.__ferows.navigateTo('ferrows'));
        await page.locator('#saved-add-btn').click();
      }],
    ];
    const met = {};
    for (const [place, open] of places) {
      await open();
      for (const texts of [ONE, THREE]) {
        await page.evaluate((list) => {
          document.getElementById('toast-container').replaceChildren();
          for (const text of list) window.showToast(text, 'success', 1e9);
        }, texts);
        // Wherever the page is scrolled to, half a window at a time.
        const under = new Set();
        for (let at = 0; ; at += 1) {
          const more = await page.evaluate((step) => new Promise((resolve) => {
            const main = document.getElementById('main-area');
            main.scrollTop = (step * main.clientHeight) / 2;
            const last = main.scrollTop + main.clientHeight >= main.scrollHeight - 1;
            requestAnimationFrame(() => requestAnimationFrame(() => resolve(!last)));
          }), at);
          for (const control of await underToasts(page)) under.add(control);
          if (!more) break;
        }
        if (under.size > 0) met[`${place} with ${texts.length}`] = [...under];
        if (texts === THREE && ['dashboard', 'settings', '#/teams/acme/members', 'the add-ferrow dialog'].includes(place)) {
          await shot(page, `app-toast-strip-${place.replace(/[^a-z]+/g, '-')}-${viewport.width}.png`);
        }
      }
    }
    assert.deepEqual(met, {});
    assert.deepEqual(problems, []);
  });
}

// The strip is bounded: ten toasts at once leave the three newest, ten long
// ones are cut to three lines each (their whole text in their titles), so
// the page area keeps a usable height and the footer stays in the window.
// The open workspace switcher lies over the toasts, and beside the add-ferrow
// dialog a toast with an unbroken e-mail wraps within the margin.
const LONG = `Start failed: ${'the service refused the request because the account is over its limit, '.repeat(6)}`;
const WORKSPACES = Array.from({ length: 8 }, (_, i) => ({ ...TEAM, id: `w${i}`, name: `Workspace ${i}`, slug: `w${i}` }));

for (const viewport of [{ width: 1024, height: 700 }, { width: 1280, height: 800 }]) {
  test(`a bounded toast strip at ${viewport.width}x${viewport.height}: ten toasts, ten long ones, the switcher open, an unbroken e-mail beside a dialog`, async (t) => {
    const { page, problems } = await openSignedIn(browser.context, {
      viewport,
      replies: { get_config: { result: config({ ferrows: [WEB] }) }, team_list: { result: WORKSPACES } },
    });
    t.after(() => page.close());
    await page.evaluate(() => window.__teams.loadTeams());
    // Shows the toasts and waits for their entrance to end.
    const show = async (list, kind) => {
      await page.evaluate(([texts, k]) => {
        document.getElementById('toast-container').replaceChildren();
        for (const text of texts) window.showToast(text, k, 1e9);
      }, [list, kind]);
      await until(page, () => !document.querySelector('#toast-container .stop-alert-enter'));
    };
    const layout = () => page.evaluate(() => ({
      main: document.getElementById('main-area').getBoundingClientRect().height,
      footer: document.querySelector('footer').getBoundingClientRect().toJSON(),
      toasts: [...document.querySelectorAll('#toast-container .toast')].map((e) => ({
        text: e.textContent,
        title: e.title,
        box: e.getBoundingClientRect().toJSON(),
        lines: (e.clientHeight - parseFloat(getComputedStyle(e).paddingTop) - parseFloat(getComputedStyle(e).paddingBottom))
          / parseFloat(getComputedStyle(e).lineHeight),
      })),
    }));

    for (const [what, text, kind] of [['short', 'Saved web', 'success'], ['long', LONG, 'error']]) {
      const ten = Array.from({ length: 10 }, (_, i) => `${text} #${i}`);
      await show(ten, kind);
      const { main, footer, toasts } = await layout();
      assert.deepEqual(toasts.map((x) => x.text), ten.slice(7), what);
      assert.ok(main >= 300, `${what}: the page area is ${main} px high`);
      assert.ok(footer.bottom <= viewport.height + 0.5 && footer.top >= 64, `${what}: ${JSON.stringify(footer)}`);
      for (const x of toasts) {
        assert.ok(x.lines <= 3.5, `${what}: ${x.lines} lines`);
        assert.ok(x.box.left >= 0 && x.box.right <= viewport.width, JSON.stringify(x.box));
        // Cut or whole, the whole text can be read.
        assert.equal(x.title, what === 'long' ? x.text : '', what);
      }
      await shot(page, `app-toasts-ten-${what}-${viewport.width}.png`);
    }

    // The switcher's menu, opened under three long toasts, takes its own clicks.
    await page.evaluate(() => window.__ferows.navigateTo('dashboard'));
    await show([LONG, LONG, LONG], 'error');
    await page.locator('#workspace-switcher-btn').click();
    await until(page, () => !document.getElementById('workspace-switcher-menu').hidden);
    assert.deepEqual(await covered(page, ['#workspace-switcher-personal', '#workspace-switcher-new', '.workspace-switcher-row[data-index="7"]']), []);
    await shot(page, `app-toasts-switcher-${viewport.width}.png`);
    await page.locator('#workspace-switcher-personal').evaluate((b) => b.blur());
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 300);
    await until(page, () => document.getElementById('workspace-switcher-menu').hidden);

    // The add-ferrow dialog: the toast with an unbroken e-mail stays in the
    // margin right of the card and covers none of its fields.
    await page.evaluate(() => window.__ferows.navigateTo('ferrows'));
    await page.locator('#saved-add-btn').click();
    await show([`Invitation sent to ${'averyveryverylongname'.repeat(3)}@example.test`], 'success');
    const { card, toast } = await page.evaluate(() => ({
      card: document.querySelector('#modal-add-ferrow [role="dialog"]').getBoundingClientRect().toJSON(),
      toast: document.querySelector('#toast-container .toast').getBoundingClientRect().toJSON(),
    }));
    assert.ok(toast.left >= card.right && toast.right <= viewport.width, `${JSON.stringify(toast)} beside ${JSON.stringify(card)}`);
    assert.deepEqual(await covered(page, ['#add-ferrow-name', '#add-ferrow-addr', '#add-ferrow-proto', '#add-ferrow-subdomain', '#add-ferrow-save']), []);
    await shot(page, `app-toasts-dialog-email-${viewport.width}.png`);
    assert.deepEqual(problems, []);
  });
}

// A toast of two lines that the strip cuts only once a dialog opens beside
// it (the strip narrows to the margin) has its whole text in its title from
// then on, and takes the focus, which shows it whole. A toast under the
// pointer, or holding the focus, stays past its time until they leave it.
test('a toast cut once a dialog opens can be read whole, and stays while pointed at or focused', async (t) => {
  const { page, problems } = await openPage(browser.context, {
    viewport: { width: 1024, height: 700 },
    clock: true,
    lastActive: -HOUR,
    replies: replies({ get_config: { result: config({ ferrows: [WEB] }) } }),
  });
  t.after(() => page.close());
  await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
  await until(page, () => !document.getElementById('page-ferrows').hidden);
  const TEXT = 'Start failed: the service refused the request because the account is over the number of ferrows its plan allows';
  const look = () => page.evaluate(() => [...document.querySelectorAll('#toast-container .toast:not([data-leaving])')].map((e) => {
    const text = e.querySelector('.toast-text');
    return { text: text.textContent, title: e.title, focusable: e.tabIndex === 0, cut: text.scrollHeight - text.clientHeight > 2 };
  }));

  await page.evaluate((text) => window.showToast(text, 'error'), TEXT);
  assert.deepEqual(await look(), [{ text: TEXT, title: '', focusable: false, cut: false }]);
  await page.locator('#saved-add-btn').click();
  await until(page, () => document.querySelector('#toast-container .toast')?.title !== '');
  assert.deepEqual(await look(), [{ text: TEXT, title: TEXT, focusable: true, cut: true }]);
  await until(page, () => !document.querySelector('#toast-container .stop-alert-enter'));
  await shot(page, 'app-toast-cut-beside-dialog-1024.png');

  // Pointed at: it stays; the pointer leaves: it goes.
  await page.locator('#toast-container .toast').hover();
  await page.clock.runFor(10_000);
  assert.equal((await look()).length, 1);
  await page.mouse.move(5, 300);
  await page.clock.runFor(1000);
  assert.deepEqual(await look(), []);

  // Focused: it shows whole and stays; the focus leaves: it goes.
  await page.evaluate((text) => window.showToast(text, 'error'), TEXT);
  await until(page, () => document.querySelector('#toast-container .toast:not([data-leaving])')?.title !== '');
  await until(page, () => !document.querySelector('#toast-container .stop-alert-enter'));
  await page.locator('#toast-container .toast:not([data-leaving])').focus();
  await page.clock.runFor(10_000);
  assert.deepEqual(await look(), [{ text: TEXT, title: TEXT, focusable: true, cut: false }]);
  await shot(page, 'app-toast-focused-beside-dialog-1024.png');
  await page.locator('#add-ferrow-name').focus();
  await page.clock.runFor(1000);
  assert.deepEqual(await look(), []);
  assert.deepEqual(problems, []);
});
