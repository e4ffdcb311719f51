// A hostile text in every field that the service, the engine, a deep link or
// the configuration feeds the page runs no script, adds no element and never
// lands in an href, src, style or event attribute.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from '../support/browser.mjs';
import { ONLINE, config, emit, openSignedIn, reply, settle, until } from '../support/session.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Breaks out of text, of double- and single-quoted attributes and of a
// javascript: link, each time trying to run script and to add elements.
const H = (field) => `X${field}"><img src=x onerror="window.__xss='${field}'"><script>window.__xss='${field}'</script>' onmouseover='window.__xss=1' style='x'<b>`;

test('hostile texts from every source stay text', async (t) => {
  const ferrow = (f) => ({ name: H(`name${f}`), proto: H(`proto${f}`), addr: H(`addr${f}`), subdomain: H(`sub${f}`), domain: '', hostname: H(`host${f}`), auth: H(`auth${f}`), remotePort: 0 });
  const { page, problems } = await openSignedIn(browser.context, {
    replies: {
      get_config: { result: config({ configError: H('configError'), ferrows: [ferrow(1)] }) },
      validate_token: { result: { valid: true, planCode: H('planCode'), planName: H('planName'), bandwidthGbMonth: 1 } },
      auth_whoami: { result: { email: H('email') } },
      inspector_status: { result: { url: null, detail: H('detail') } },
      personal_active_ferrows_list: { result: [{ url: `https://remote.test/${H('remoteUrl')}`, protocol: H('remoteProto'), startedAt: H('startedAt') }] },
      connect: { result: { ferrows: [{ name: 'x', publicUrl: H('connectUrl') }] } },
      save_ferrow: { error: H('saveError') },
      delete_ferrow: { result: null },
      auth_login_browser: { error: H('signInError') },
      team_accept_invitation_by_token: { result: { id: H('teamId'), name: H('teamName') } },
    },
  });
  t.after(() => page.close());
  const before = await page.evaluate(() => ({
    img: document.querySelectorAll('img').length,
    script: document.querySelectorAll('script').length,
    b: document.querySelectorAll('b').length,
  }));

  // The engine's events.
  await emit(page, 'state-changed', ONLINE([
    { name: H('cardName'), proto: H('cardProto'), addr: H('cardAddr'), publicUrl: H('publicUrl') },
    { name: 'n', proto: 'tcp', addr: H('pill:addr'), publicUrl: `javascript:window.__xss='href'//${H('js')}` },
  ], { url: H('alertUrl'), reasonCode: H('reason'), display: H('display') }));
  await page.evaluate(() => refreshRemoteFerrows());
  await emit(page, 'state-changed', { status: 'error', message: H('engineMessage'), ferrows: null, stopAlert: null });
  await emit(page, 'state-changed', ONLINE([{ name: H('cardName2'), proto: 'http', addr: '1', publicUrl: H('publicUrl2') }]));
  await emit(page, 'auth-status', { status: 'browser_open_failed', url: H('authUrl') });
  await emit(page, 'auth-status', { status: H('status') });

  // The saved ferrows list, its dialogs and the failures they report.
  await page.locator('#nav-desktop .nav-link', { hasText: 'Ferrows' }).click();
  await until(page, () => document.querySelectorAll('.saved-ferrow').length === 1);
  await page.locator('.saved-ferrow .saved-edit').click();
  await page.locator('#add-ferrow-save').click(); // the name is refused by the form's check
  await page.locator('#add-ferrow-name').fill('ok');
  await page.locator('#add-ferrow-save').click(); // save_ferrow fails with the hostile text
  await page.locator('#add-ferrow-cancel').click();
  await page.locator('.saved-ferrow .saved-delete').click();
  await page.locator('#delete-ferrow-confirm').click();
  await page.locator('.saved-ferrow .saved-start').click();
  await page.locator('#saved-start-all-btn').click();

  // A deep link, a typed confirmation and the sign-in failure.
  await emit(page, 'deep-link-invite', H('invite'));
  await page.getByRole('button', { name: 'Join workspace' }).click();
  await page.evaluate(([title, message, expected, label]) => pageServices.openTypedConfirm({ title, message, expected, dangerLabel: label }),
    [H('title'), H('message'), H('expected'), H('label')]);
  const badge = await page.evaluate((s) => pageServices.statusBadge(s), H('pill'));
  await page.evaluate((markup) => document.getElementById('toast-container').insertAdjacentHTML('beforeend', markup.replace('status-pill', 'status-pill xss-probe')), badge);
  // The typed confirmation stays open over the page meanwhile.
  await page.evaluate(() => {
    navigateTo('token');
    transitionTo(1);
    document.getElementById('auth-login-browser-btn').click();
  });
  await until(page, () => window.__stub.toasts.some((t) => t.startsWith('error: Sign-in failed')));
  await settle(page);

  const found = await page.evaluate(() => {
    const bad = [];
    for (const el of document.querySelectorAll('*')) {
      for (const attr of el.attributes) {
        const risky = ['href', 'src', 'style'].includes(attr.name) || attr.name.startsWith('on');
        if (risky && attr.value.includes('X')) bad.push(`${el.tagName}.${attr.name}=${attr.value.slice(0, 40)}`);
        if (attr.name.startsWith('on') || attr.name === "'") bad.push(`${el.tagName} has ${attr.name}`);
      }
    }
    return {
      xss: window.__xss,
      img: document.querySelectorAll('img').length,
      script: document.querySelectorAll('script').length,
      b: document.querySelectorAll('b').length,
      bad,
      text: document.body.textContent,
    };
  });
  assert.equal(found.xss, undefined);
  assert.deepEqual(found.bad, []);
  assert.equal(found.img, before.img);
  assert.equal(found.script, before.script);
  // The bold "+ Add ferrow" and the typed confirmation's expected text are the page's own.
  assert.ok(found.b <= before.b + 1, `${found.b} b elements`);
  // The texts are shown as they came.
  for (const field of ['configError', 'display', 'alertUrl', 'email', 'cardName2', 'publicUrl2', 'detail', 'name1', 'authUrl', 'expected', 'message', 'pill', 'planName']) {
    assert.ok(found.text.includes(`X${field}`) || found.text.toLowerCase().includes(`x${field}`.toLowerCase()), field);
  }
  assert.deepEqual(problems, []);
});

test('a public address with markup opens and copies exactly', async (t) => {
  const { page } = await openSignedIn(browser.context);
  t.after(() => page.close());
  const url = `https://a.test/?q="><img src=x onerror=alert(1)>&x='y'`;
  await emit(page, 'state-changed', ONLINE([{ name: 'web', proto: 'http', addr: '3000', publicUrl: url }]));
  const card = page.locator('#dashboard-ferrow-grid .ferrow-card').first();
  assert.equal(await card.locator('.card-url').textContent(), url);
  await card.locator('.card-url').click();
  await card.getByRole('button', { name: 'Copy URL' }).click();
  await until(page, () => document.querySelector('#dashboard-ferrow-grid .card-copy').textContent === 'Copied!');
  assert.deepEqual(await page.evaluate(() => window.__stub.opened), [url]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
  assert.equal(await page.locator('#publish-list .publish-url').textContent(), url);
});
