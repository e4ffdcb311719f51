// Helpers for the workspace pages' tests: the page with the stand-in page API,
// canned replies, held replies (answered later by the test), toasts and the
// browser's confirm/prompt boxes.
import { openPage } from './stub-shell.mjs';

// Runs in the page after load: lets a test hold the answer of a command (or of
// listen) and release it later, to play out overlapping route runs.
function installHolds() {
  const shell = window.ferrowsShell;
  const invoke = shell.invoke.bind(shell);
  const listen = shell.listen.bind(shell);
  const held = {};
  const pending = [];
  window.__hold = (name) => { held[name] = true; };
  // Releases every held call of `name`, in order, with its canned answer.
  window.__release = (name) => {
    delete held[name];
    const mine = pending.filter((p) => p.name === name);
    for (const p of mine) pending.splice(pending.indexOf(p), 1);
    for (const p of mine) p.go();
  };
  window.__pendingCount = (name) => pending.filter((p) => p.name === name).length;
  // window.__answerWith[name] = (args) => ({result} or {error}) answers from the arguments.
  window.__answerWith = {};
  shell.invoke = (name, args) => {
    const fn = window.__answerWith[name];
    if (fn && !held[name]) {
      window.__stub.calls.push({ name, args });
      const answer = fn(args);
      return 'error' in answer ? Promise.reject(answer.error) : Promise.resolve(answer.result);
    }
    if (!held[name]) return invoke(name, args);
    window.__stub.calls.push({ name, args, held: true });
    return new Promise((resolve, reject) => {
      pending.push({ name, go: () => {
        const answer = window.__stubReplies[name];
        if (!answer) reject(`no reply for ${name}`);
        else if ('error' in answer) reject(answer.error);
        else resolve(answer.result);
      } });
    });
  };
  shell.listen = (name, fn) => {
    if (!held[`listen:${name}`]) return listen(name, fn);
    return new Promise((resolve) => {
      pending.push({ name: `listen:${name}`, go: () => resolve(listen(name, fn)) });
    });
  };
  // Keep a copy of the replies the holds answer with.
  window.__stubReplies = {};
  const reply = window.__stub.reply.bind(window.__stub);
  window.__stub.reply = (name, answer) => { window.__stubReplies[name] = answer; reply(name, answer); };
}

// Opens the page; `replies` maps a command name to {result} or {error}.
export async function openWorkspace(context, { replies = {}, hash, viewport } = {}) {
  const { page, problems } = await openPage(context, { viewport, replies });
  await page.evaluate(installHolds);
  await setReplies(page, replies);
  // Start-up found no usable token and locked the navigation to the Token
  // page; these tests are about the signed-in area, so sign in.
  await page.evaluate(() => {
    const f = window.__ferows;
    f.state.authGateLocked = false;
    f.updateNavLockState(false);
    f.transitionTo(f.PageState.AUTHENTICATED);
  });
  await page.evaluate(() => window.__teams.loadTeams());
  if (hash) await go(page, hash);
  return { page, problems };
}

export function setReplies(page, replies) {
  return page.evaluate((r) => {
    for (const [name, answer] of Object.entries(r)) window.__stub.reply(name, answer);
  }, replies);
}

// Runs the route of `hash` and waits until its commands have settled.
export async function go(page, hash) {
  await page.evaluate(async (h) => {
    if (location.hash === h) {
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    } else {
      location.hash = h;
    }
  }, hash);
  await settle(page);
}

// Waits for every pending promise job and a frame or two.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(() => requestAnimationFrame(() => setTimeout(resolve, 0)), 0));
  }));
}

export const calls = (page, name) =>
  page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);

export const toasts = (page) =>
  page.$$eval('#toast-container > *', (els) => els.map((e) => e.textContent.trim()));

// Every toast shown since the page opened, text only, kept after it fades
// (a toast leaves the page after 4 s, which a busy machine can outlast).
export const shownToasts = (page) =>
  page.evaluate(() => window.__stub.toasts.map((t) => t.slice(t.indexOf(': ') + 2)));

export async function clearToasts(page) {
  await page.evaluate(() => { document.getElementById('toast-container').textContent = ''; });
}

// Answers the next confirm/prompt box: true/false for confirm, a text or null for prompt.
export function answerDialog(page, answer) {
  const seen = [];
  page.once('dialog', async (d) => {
    seen.push(d.message());
    if (answer === false || answer === null) await d.dismiss();
    else if (d.type() === 'prompt') await d.accept(String(answer));
    else await d.accept();
  });
  return seen;
}

export const text = (page, selector) => page.locator(selector).innerText();
