// Where toasts sit: never over a control. At the window's smallest size, with
// the update banner shown and two long toasts up, every button of the banner,
// of the Ferrows page's head, of the footer and of an open dialog still takes
// its own clicks. In Chromium with a stand-in page API on a stopped clock (the
// toasts stay up while the test looks).
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { HOUR, config, replies, shot } from '../support/session.mjs';
import { openPage } from '../support/stub-shell.mjs';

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
