// The workspace script: the page services (toasts, dialogs, typed
// confirmations, the account chip and sign-in panel, formatters), the saved
// ferrows page, the workspace router and its team and personal pages, and the
// shared Inspector view. One closure; what app.js and updater.js need is
// exported on window at the end. Loaded after app.js.
(() => {
  'use strict';

  // ---- page services ---------------------------------------------------------

  // Helpers every section of this script uses.
  const byId = (id) => document.getElementById(id);

  // A native command by name; rejects with the command's error text.
  function invoke(name, args = {}) {
    return invokeCommand(name, args);
  }

  // Subscribes to a native event; nothing happens outside the desktop shell.
  function listen(name, handler) {
    const shell = window.ferrowsShell;
    if (!shell) return;
    Promise.resolve(shell.listen(name, handler)).catch((e) => addLog('WARN', `Could not listen to ${name}: ${e}`));
  }

  // The workspace list, reloaded through the workspace script's bridge when it
  // is there.
  async function reloadTeams() {
    const teams = window.__teams;
    if (teams && typeof teams.loadTeams === 'function') await teams.loadTeams();
  }

  // Toasts: text only (a words`...` text with its service strings isolated),
  // newest at the bottom of their strip. At most MAX_TOASTS stand at once (a
  // new one ends the oldest), and a long text is cut to three lines (the
  // style sheet's .toast rule), so the strip never squeezes the page away.
  // Whenever a toast's text is cut (also later, when its strip narrows beside
  // an open dialog), its whole text is in its title and the toast takes the
  // focus, which shows it whole. A toast under the pointer or holding the
  // focus stays until they leave it.
  const MAX_TOASTS = 3;
  const TOAST_LOOKS = {
    success: 'bg-success/90 text-white ring-1 ring-success/30',
    error: 'bg-coral/90 text-white ring-1 ring-coral/30',
    info: 'bg-neutral-900/95 text-ivory ring-1 ring-white/10',
  };

  function showToast(msg, kind = 'info', durationMs = 4000) {
    const container = byId('toast-container');
    if (!container) return;
    const look = Object.hasOwn(TOAST_LOOKS, kind) ? kind : 'info';
    const toast = document.createElement('div');
    toast.className = `toast stop-alert-enter pointer-events-auto max-w-sm rounded-lg px-4 py-2.5 text-[13px] shadow-lg ${TOAST_LOOKS[look]}`;
    toast.dataset.kind = look;
    toast.setAttribute('role', look === 'error' ? 'alert' : 'status');
    const text = document.createElement('div');
    text.className = 'toast-text';
    putText(text, msg);
    toast.appendChild(text);
    // The entrance holds its end values; it must let go before the fade.
    toast.addEventListener('animationend', () => toast.classList.remove('stop-alert-enter'), { once: true });
    const standing = Array.from(container.querySelectorAll('.toast:not([data-leaving])'));
    for (const old of standing.slice(0, Math.max(0, standing.length - MAX_TOASTS + 1))) old.remove();
    container.appendChild(toast);

    const whole = String(msg);
    const fit = () => {
      if (!toast.isConnected) return cuts.disconnect();
      // (while focused it shows whole: it stays reachable as it was)
      if (toast.contains(document.activeElement)) return;
      if (text.scrollHeight - text.clientHeight > 2) {
        toast.title = whole;
        toast.tabIndex = 0;
      } else {
        toast.removeAttribute('title');
        toast.removeAttribute('tabindex');
      }
    };
    const cuts = new ResizeObserver(fit);
    cuts.observe(text);
    fit();

    let due = false;
    const held = () => toast.matches(':hover') || toast.contains(document.activeElement);
    const leave = () => {
      if (!due || toast.dataset.leaving || held()) return;
      cuts.disconnect();
      toast.dataset.leaving = 'true';
      toast.classList.remove('stop-alert-enter');
      toast.style.transition = 'opacity 0.3s ease, transform 0.3s ease';
      toast.style.opacity = '0';
      toast.style.transform = 'translateY(-8px)';
      setTimeout(() => toast.remove(), 320);
    };
    toast.addEventListener('mouseleave', leave);
    // The focus has left once focusout is over; where it went is known then.
    toast.addEventListener('focusout', () => setTimeout(() => { leave(); fit(); }));
    setTimeout(() => {
      due = true;
      leave();
    }, durationMs);
  }

  // Dialogs are the elements whose id begins with "modal-"; the hidden class
  // alone says whether one is open. The focus moves into a dialog as it opens
  // and stays inside while it is open (Tab and Shift+Tab go round its
  // controls); closing gives the focus back to where it was when the dialog
  // opened.
  const focusBeforeModal = new Map();
  const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])';
  const FIELDS = 'input:not([type="hidden"]), select, textarea';

  function topModal() {
    const open = Array.from(document.querySelectorAll('[id^="modal-"]:not(.hidden)'))
      .filter((el) => !el.parentElement?.closest('[id^="modal-"]'));
    return open[open.length - 1] || null;
  }

  function focusablesOf(modal) {
    return Array.from(modal.querySelectorAll(FOCUSABLE))
      .filter((el) => !el.disabled && el.getClientRects().length > 0);
  }

  function openModal(id) {
    const modal = byId(id);
    if (!modal) return;
    if (modal.classList.contains('hidden')) focusBeforeModal.set(id, document.activeElement);
    modal.classList.remove('hidden');
    if (modal.contains(document.activeElement)) return;
    // Its first field, or else its first button (the safe one: every
    // dialog's first button is its Cancel).
    const controls = focusablesOf(modal);
    (controls.find((el) => el.matches(FIELDS)) || controls[0])?.focus();
  }

  // The one keyboard trap for every dialog, this script's and the update
  // script's alike.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
    const modal = topModal();
    if (!modal) return;
    const controls = focusablesOf(modal);
    const at = controls.indexOf(document.activeElement);
    const wraps = event.shiftKey ? at <= 0 : at === -1 || at === controls.length - 1;
    if (!wraps) return;
    event.preventDefault();
    controls[event.shiftKey ? controls.length - 1 : 0]?.focus();
  });

  function closeModal(id) {
    const modal = byId(id);
    if (!modal) return;
    modal.classList.add('hidden');
    const back = focusBeforeModal.get(id);
    focusBeforeModal.delete(id);
    if (back && back !== document.body && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  // Escape closes the topmost open dialog as its Cancel does (or, once a new
  // token's secret is shown, as its Done). The typed confirmation and the
  // invitation handle their own keys.
  const ESCAPE_BUTTONS = {
    'modal-add-ferrow': ['add-ferrow-cancel'],
    'modal-delete-ferrow': ['delete-ferrow-cancel'],
    'modal-create-team': ['create-team-cancel'],
    'modal-invite': ['invite-cancel'],
    'modal-create-token': ['create-token-cancel'],
    'modal-add-custom-domain': ['add-cd-cancel'],
    'modal-personal-token': ['personal-token-cancel', 'personal-token-done'],
    'modal-personal-cd': ['personal-cd-cancel'],
  };

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    const top = topModal();
    if (!top || !Object.hasOwn(ESCAPE_BUTTONS, top.id)) return;
    const button = ESCAPE_BUTTONS[top.id].map(byId).find((b) => b && !b.hidden && !b.disabled);
    if (!button) return;
    event.preventDefault();
    button.click();
  });

  // Typed confirmation: one dialog serves every request and only the latest
  // request can run; typedConfirmCleanup detaches the live request's handlers.
  let typedConfirmCleanup = null;

  function openTypedConfirm({ title, message, expected, dangerLabel, onConfirm } = {}) {
    if (typedConfirmCleanup) typedConfirmCleanup();
    const input = byId('modal-typed-confirm-input');
    const ok = byId('modal-typed-confirm-ok');
    const cancel = byId('modal-typed-confirm-cancel');
    if (!input || !ok || !cancel) return;
    const want = String(expected ?? '');
    byId('modal-typed-confirm-title').textContent = title || 'Confirm';
    putText(byId('modal-typed-confirm-message'), message || '');
    byId('modal-typed-confirm-expected').textContent = isolatable(want);
    ok.textContent = dangerLabel || 'Confirm';
    input.value = '';
    ok.disabled = true;

    const onInput = () => { ok.disabled = input.value !== want; };
    const close = () => {
      closeModal('modal-typed-confirm');
      cleanup();
    };
    const onOk = async () => {
      if (ok.disabled) return;
      ok.disabled = true;
      close();
      try {
        await onConfirm?.();
      } catch {
        // the action reports its own failure
      }
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
      } else if (event.key === 'Enter' && !ok.disabled) {
        event.preventDefault();
        onOk();
      }
    };
    const cleanup = () => {
      input.removeEventListener('input', onInput);
      cancel.removeEventListener('click', close);
      ok.removeEventListener('click', onOk);
      document.removeEventListener('keydown', onKey);
      if (typedConfirmCleanup === cleanup) typedConfirmCleanup = null;
    };
    input.addEventListener('input', onInput);
    cancel.addEventListener('click', close);
    ok.addEventListener('click', onOk);
    document.addEventListener('keydown', onKey);
    typedConfirmCleanup = cleanup;

    openModal('modal-typed-confirm');
    setTimeout(() => input.focus(), 30);
  }

  // Workspace invitations from deep links: at most one dialog is pending; a
  // newer invitation settles the older one as ignored.
  let inviteConfirmResolve = null;

  function settleInviteConfirm(answer) {
    const resolve = inviteConfirmResolve;
    inviteConfirmResolve = null;
    closeModal('modal-invite-confirm');
    if (resolve) resolve(answer);
  }

  function confirmInvite(token) {
    if (inviteConfirmResolve) settleInviteConfirm(false);
    const chars = Array.from(String(token));
    byId('modal-invite-confirm-token').textContent = chars.length <= 10 ? chars.join('') : `${chars.slice(0, 10).join('')}...`;
    const pending = new Promise((resolve) => { inviteConfirmResolve = resolve; });
    openModal('modal-invite-confirm');
    byId('modal-invite-confirm-ignore')?.focus();
    return pending;
  }

  async function onDeepLinkInvite(event) {
    const token = event ? event.payload : undefined;
    if (typeof token !== 'string' || token === '') return;
    const join = await confirmInvite(token);
    if (!join) {
      showToast('Invitation ignored', 'info');
      return;
    }
    try {
      const team = await invoke('team_accept_invitation_by_token', { token });
      showToast(words`Joined ${team?.name ?? ''}`, 'success');
      await reloadTeams();
      location.hash = `#/teams/${team?.id ?? ''}`;
    } catch (e) {
      showToast(`Invitation failed: ${serviceMessage(e)}`, 'error');
    }
  }

  function setUpInviteDialog() {
    byId('modal-invite-confirm-join')?.addEventListener('click', () => settleInviteConfirm(true));
    byId('modal-invite-confirm-ignore')?.addEventListener('click', () => settleInviteConfirm(false));
    const backdrop = byId('modal-invite-confirm-backdrop');
    backdrop?.addEventListener('click', (event) => {
      if (event.target === backdrop) settleInviteConfirm(false);
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && inviteConfirmResolve) settleInviteConfirm(false);
    });
  }

  // The account chip in the navigation bar. An answer is dropped when the
  // account changed meanwhile or the page is signed out by then.
  function signedInWith(token) {
    const f = window.__ferows;
    if (!f) return true;
    return f.state.current !== f.PageState.NOT_AUTHENTICATED && f.state.token === token;
  }

  async function renderAccountChip() {
    const chip = byId('nav-account-chip');
    const email = byId('nav-account-email');
    if (!chip || !email) return;
    const token = window.__ferows?.state.token;
    try {
      const profile = await invoke('auth_whoami');
      if (!signedInWith(token)) return;
      email.textContent = profile?.email || '—';
      email.title = email.textContent;
      chip.hidden = false;
    } catch {
      chip.hidden = true;
    }
  }

  // The native side's answer to a browser sign-in that was cancelled.
  const SIGN_IN_CANCELLED = 'Sign-in cancelled.';

  // Browser sign-in from the Token page: "Sign in with browser" while signed
  // out, "Switch account" (which clicks it) while signed in. Both show that
  // it runs, whichever is on screen.
  async function startBrowserSignIn() {
    const button = byId('auth-login-browser-btn');
    if (!button || button.disabled) return;
    const buttons = [button, byId('switch-account-btn')].filter((b) => b);
    const labels = buttons.map((b) => b.textContent);
    for (const b of buttons) {
      b.disabled = true;
      b.textContent = 'Signing in…';
      b.classList.add('opacity-60', 'cursor-not-allowed');
    }
    try {
      const profile = await invoke('auth_login_browser');
      showToast(profile?.email ? words`Signed in as ${profile.email}` : 'Signed in as your account', 'success');
      window.__teams?.accountChanged?.();
      await renderAccountChip();
      await reloadTeams();
      const config = await invoke('get_config');
      const f = window.__ferows;
      if (config && config.authToken && f) {
        f.state.token = config.authToken;
        f.state.plan = await f.resolvePlan(config.authToken);
        if (f.state.current === f.PageState.NOT_AUTHENTICATED) {
          f.transitionTo(f.PageState.AUTHENTICATED);
        } else {
          f.updatePlanBadge(f.state.current);
          f.updatePlanDetails();
        }
      }
      if (f && f.state.authGateLocked) {
        f.state.authGateLocked = false;
        f.updateNavLockState(false);
        f.navigateTo('dashboard');
      } else if (f && byId('page-token') && !byId('page-token').hidden) {
        f.navigateTo('dashboard');
      }
    } catch (e) {
      // A sign-in cancelled (by the user, or by a sign-out) failed at nothing:
      // the native side's own words say what happened.
      if (String(e) === SIGN_IN_CANCELLED) showToast(SIGN_IN_CANCELLED, 'info');
      else showToast(`Sign-in failed: ${serviceMessage(e)}`, 'error');
    } finally {
      buttons.forEach((b, i) => {
        b.disabled = false;
        b.textContent = labels[i];
        b.classList.remove('opacity-60', 'cursor-not-allowed');
      });
    }
  }

  // The sign-in status line, fed by "auth-status". When the browser could not
  // be opened the flow keeps waiting, so the address is offered to copy.
  const AUTH_STATUS_LINES = {
    opening_browser: ['Opening browser…', 'text-neutral-500'],
    waiting: ['Waiting for browser sign-in (closes when done)…', 'text-neutral-500'],
    exchanging: ['Exchanging code for token…', 'text-neutral-500'],
    success: ['✓ Signed in.', 'text-success'],
    failed: ['', 'text-coral'],
  };
  let manualSignInUrl = '';

  function onAuthStatus(event) {
    const payload = event ? event.payload : undefined;
    const status = payload && typeof payload === 'object' ? payload.status : undefined;
    const line = byId('auth-login-status');
    const manual = byId('auth-login-manual');
    if (!line) return;
    if (status === 'browser_open_failed') {
      manualSignInUrl = typeof payload.url === 'string' ? payload.url : '';
      byId('auth-login-manual-url').textContent = manualSignInUrl;
      if (manual) manual.hidden = false;
      return;
    }
    if (manual && (status === 'opening_browser' || status === 'success' || status === 'failed')) manual.hidden = true;
    const [text, colour] = Object.hasOwn(AUTH_STATUS_LINES, status) ? AUTH_STATUS_LINES[status] : ['', 'text-neutral-500'];
    line.textContent = text;
    line.classList.remove('text-neutral-500', 'text-success', 'text-coral');
    line.classList.add(colour);
  }

  // Sign-out: the previous account's sign-in progress goes with it.
  function clearSignInStatus() {
    const line = byId('auth-login-status');
    if (line) line.textContent = '';
    const manual = byId('auth-login-manual');
    if (manual) manual.hidden = true;
    manualSignInUrl = '';
  }

  function setUpSignIn() {
    byId('auth-login-browser-btn')?.addEventListener('click', startBrowserSignIn);
    const copy = byId('auth-login-manual-copy');
    copy?.addEventListener('click', () => copyToClipboard(manualSignInUrl, copy));
  }

  // Status pills of workspaces and domains.
  const STATUS_PILLS = {
    active: ['active', 'bg-success/15 text-success ring-success/40'],
    trialing: ['trial', 'bg-sky/20 text-sky-700 ring-sky/50'],
    grace: ['grace', 'bg-warning/15 text-warning ring-warning/40'],
    suspended: ['suspended', 'bg-coral/10 text-coral ring-coral/40'],
    deleted_pending: ['pending delete', 'bg-coral/10 text-coral ring-coral/40'],
    deleted: ['deleted', 'bg-neutral-200 text-neutral-600 ring-neutral-400'],
  };

  function statusBadge(status) {
    const key = String(status ?? '').toLowerCase();
    const [label, look] = Object.hasOwn(STATUS_PILLS, key)
      ? STATUS_PILLS[key]
      : [key || 'unknown', 'bg-neutral-100 text-neutral-500 ring-neutral-300'];
    return `<span class="status-pill inline-flex items-center rounded-full px-2 py-0.5 text-[11px] font-medium ring-1 ring-inset ${look}">${escapeHtml(label)}</span>`;
  }

  // Safe inside markup and inside double-quoted attribute values alike.
  const escapeAttr = escapeHtml;

  // Times from the service, shown in the user's locale.
  const isEmpty = (v) => v === null || v === undefined || v === '';

  function parseTime(value) {
    const date = new Date(value);
    return Number.isNaN(date.getTime()) ? null : date;
  }

  function formatTime(ts) {
    if (isEmpty(ts)) return '—';
    const date = parseTime(ts);
    return date ? date.toLocaleString() : String(ts);
  }

  function formatDateOrDash(iso) {
    if (isEmpty(iso)) return '—';
    const date = parseTime(iso);
    return date ? date.toLocaleDateString() : '—';
  }

  function formatRelativeOrDash(iso) {
    if (isEmpty(iso)) return 'never';
    const date = parseTime(iso);
    if (!date) return '—';
    const s = Math.floor((Date.now() - date.getTime()) / 1000);
    if (s < 60) return `${s}s ago`;
    const m = Math.floor(s / 60);
    if (m < 60) return `${m}m ago`;
    const h = Math.floor(m / 60);
    if (h < 24) return `${h}h ago`;
    return `${Math.floor(h / 24)}d ago`;
  }

  function formatHms(ts) {
    const date = isEmpty(ts) ? new Date() : parseTime(ts);
    if (!date) return '—';
    const two = (n) => String(n).padStart(2, '0');
    return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
  }

  function truncate(text, max) {
    const chars = Array.from(String(text ?? ''));
    if (chars.length <= max) return chars.join('');
    return `${chars.slice(0, Math.max(0, max - 1)).join('')}…`;
  }

  listen('deep-link-invite', onDeepLinkInvite);
  listen('auth-status', onAuthStatus);
  window.addEventListener('workspace-changed', () => { renderAccountChip(); });
  setUpInviteDialog();
  setUpSignIn();
  document.addEventListener('DOMContentLoaded', () => { renderAccountChip(); });

  // ---- saved ferrows ---------------------------------------------------------

  // The definitions of the last draw; Start uses them.
  let savedFerrows = [];
  // The definition being edited (as read from get_config), or null when adding.
  let addFerrowEditing = null;
  // The name the delete dialog is about, or null.
  let deleteFerrowName = null;

  const FERROW_NAME = /^[A-Za-z0-9._-]+$/;

  // Runs a command behind a button that shows `busy` meanwhile.
  async function withBusyButton(button, busy, work) {
    const label = button ? button.textContent : '';
    if (button) {
      button.disabled = true;
      button.textContent = busy;
      button.classList.add('opacity-60');
    }
    try {
      return await work();
    } finally {
      if (button) {
        button.disabled = false;
        button.textContent = label;
        button.classList.remove('opacity-60');
      }
    }
  }

  // connect; once it answers, the Inspector button asks again: the engine
  // can announce "online" (which repaints the page) before its run is
  // registered, while the Inspector is still unknown.
  async function connectFerrows(ferrows) {
    try {
      return await invoke('connect', { ferrows });
    } finally {
      refreshInspectorControl();
    }
  }

  function startedToast(name, answer) {
    const url = answer && Array.isArray(answer.ferrows) && answer.ferrows[0] ? answer.ferrows[0].publicUrl : '';
    showToast(url ? words`Started ${name} → ${url}` : words`Started ${name}`, 'success');
  }

  function savedFerrowRow(ferrow) {
    const details = [`${ferrow.proto || 'https'} → ${ferrow.addr ?? ''}`];
    if (ferrow.subdomain) details.push(` · subdomain=${ferrow.subdomain}`);
    if (ferrow.hostname) details.push(` · hostname=${ferrow.hostname}`);
    if (ferrow.auth) details.push(' · auth set');
    const name = escapeHtml(ferrow.name ?? '');
    return `<div class="saved-ferrow flex flex-wrap items-center justify-between gap-3 py-3">
      <div class="min-w-0">
        <div class="saved-ferrow-name truncate font-medium text-neutral-900" title="${escapeHtml(ferrow.name || '—')}">${escapeHtml(ferrow.name || '—')}</div>
        <div class="saved-ferrow-detail mt-0.5 break-all font-mono text-xs text-neutral-500">${escapeHtml(details.join(''))}</div>
      </div>
      <div class="flex shrink-0 gap-2">
        <button type="button" class="saved-edit rounded-lg border border-neutral-300 bg-white px-3 py-1 text-sm text-neutral-800 hover:bg-neutral-100" data-name="${name}">Edit</button>
        <button type="button" class="saved-delete rounded-lg border border-coral/60 px-3 py-1 text-sm text-coral hover:bg-coral/10" data-name="${name}">Delete</button>
        <button type="button" class="saved-start rounded-lg bg-neutral-900 px-3 py-1 text-sm font-medium text-white hover:bg-neutral-800" data-name="${name}">Start</button>
      </div>
    </div>`;
  }

  async function renderSavedFerrows() {
    const list = byId('saved-ferrows-list');
    if (!list) return;
    let config;
    try {
      config = await invoke('get_config');
    } catch (e) {
      list.innerHTML = `<div class="text-coral">${escapeHtml(`Failed to load: ${e}`)}</div>`;
      return;
    }
    savedFerrows = Array.isArray(config?.ferrows) ? config.ferrows : [];
    if (savedFerrows.length === 0) {
      list.innerHTML = '<div class="text-neutral-500">No saved ferrows yet. Click <b>+ Add ferrow</b> to create one.</div>';
      return;
    }
    list.innerHTML = `<div class="divide-y divide-neutral-200">${savedFerrows.map(savedFerrowRow).join('')}</div>`;
  }

  function findSaved(name) {
    return savedFerrows.find((f) => (f.name ?? '') === name);
  }

  async function startSaved(button) {
    const ferrow = findSaved(button.dataset.name);
    if (!ferrow) return;
    await withBusyButton(button, 'Starting…', async () => {
      try {
        const answer = await connectFerrows([ferrow]);
        startedToast(ferrow.name, answer);
      } catch (e) {
        if (!cancelledByPage(e)) showToast(`Start failed: ${e}`, 'error');
      }
    });
  }

  async function startAllSaved() {
    let ferrows;
    try {
      const config = await invoke('get_config');
      ferrows = Array.isArray(config?.ferrows) ? config.ferrows : [];
    } catch (e) {
      showToast(`Failed to load saved ferrows: ${e}`, 'error');
      return;
    }
    if (ferrows.length === 0) {
      showToast('No saved ferrows to start.', 'info');
      return;
    }
    await withBusyButton(byId('saved-start-all-btn'), 'Starting…', async () => {
      try {
        const answer = await connectFerrows(ferrows);
        const n = Array.isArray(answer?.ferrows) ? answer.ferrows.length : 0;
        showToast(`Started ${n} ${n === 1 ? 'ferrow' : 'ferrows'}`, 'success');
      } catch (e) {
        if (!cancelledByPage(e)) showToast(`Start all failed: ${e}`, 'error');
      }
    });
  }

  function setAuthVisible(visible) {
    const field = byId('add-ferrow-auth');
    const toggle = byId('add-ferrow-auth-toggle');
    if (!field || !toggle) return;
    field.type = visible ? 'text' : 'password';
    toggle.textContent = visible ? 'Hide' : 'Show';
    toggle.setAttribute('aria-pressed', String(visible));
    toggle.setAttribute('aria-label', visible ? 'Hide credentials' : 'Show credentials');
  }

  function openAddFerrow(existing) {
    addFerrowEditing = existing || null;
    const f = addFerrowEditing || {};
    byId('add-ferrow-title').textContent = addFerrowEditing ? 'Edit ferrow' : 'Add ferrow';
    byId('add-ferrow-name').value = f.name ?? '';
    byId('add-ferrow-addr').value = f.addr ?? '';
    byId('add-ferrow-proto').value = addFerrowEditing ? (f.proto || 'https') : 'https';
    byId('add-ferrow-subdomain').value = f.subdomain ?? '';
    byId('add-ferrow-hostname').value = f.hostname ?? '';
    byId('add-ferrow-auth').value = f.auth ?? '';
    setAuthVisible(false);
    openModal('modal-add-ferrow');
    setTimeout(() => byId(addFerrowEditing ? 'add-ferrow-addr' : 'add-ferrow-name')?.focus(), 30);
  }

  function closeAddFerrow() {
    closeModal('modal-add-ferrow');
    addFerrowEditing = null;
  }

  function readAddFerrowForm() {
    const name = byId('add-ferrow-name').value.trim();
    if (!name) {
      showToast('Name is required', 'error');
      return null;
    }
    if (!FERROW_NAME.test(name)) {
      showToast('Name: letters, numbers, dots, hyphens, underscores only', 'error');
      return null;
    }
    let addr = byId('add-ferrow-addr').value.trim();
    if (!addr) {
      showToast('Local port or address is required', 'error');
      return null;
    }
    if (/^[0-9]+$/.test(addr)) addr = `localhost:${addr}`;
    // The dialog has no fields for the domain and the remote port: an edited
    // definition keeps its own.
    const kept = addFerrowEditing || {};
    return {
      name,
      proto: byId('add-ferrow-proto').value || 'https',
      addr,
      subdomain: byId('add-ferrow-subdomain').value.trim(),
      domain: String(kept.domain ?? ''),
      hostname: byId('add-ferrow-hostname').value.trim(),
      auth: byId('add-ferrow-auth').value.trim(),
      remotePort: Number.isInteger(kept.remotePort) ? kept.remotePort : 0,
    };
  }

  // The new entry is written before the old name goes, so a failure between
  // the two leaves both entries, never none.
  async function persistFerrow(ferrow) {
    await invoke('save_ferrow', { ferrow });
    const oldName = addFerrowEditing ? addFerrowEditing.name ?? '' : '';
    if (oldName && oldName !== ferrow.name) await invoke('delete_ferrow', { name: oldName });
  }

  async function saveAddFerrow(andStart) {
    const ferrow = readAddFerrowForm();
    if (!ferrow) return;
    const editing = !!addFerrowEditing;
    const button = byId(andStart ? 'add-ferrow-save-start' : 'add-ferrow-save');
    await withBusyButton(button, andStart ? 'Starting…' : 'Saving…', async () => {
      try {
        await persistFerrow(ferrow);
        if (andStart) {
          const answer = await connectFerrows([ferrow]);
          startedToast(ferrow.name, answer);
        } else {
          showToast(editing ? words`Updated ${ferrow.name}` : words`Saved ${ferrow.name}`, 'success');
        }
        closeAddFerrow();
        renderSavedFerrows();
      } catch (e) {
        if (!cancelledByPage(e)) showToast(`${andStart ? 'Start' : 'Save'} failed: ${e}`, 'error');
      }
    });
  }

  function openDeleteFerrow(name) {
    deleteFerrowName = name;
    byId('delete-ferrow-name').textContent = isolatable(name);
    openModal('modal-delete-ferrow');
  }

  function closeDeleteFerrow() {
    closeModal('modal-delete-ferrow');
    deleteFerrowName = null;
  }

  async function confirmDeleteFerrow() {
    if (deleteFerrowName === null) return;
    const name = deleteFerrowName;
    await withBusyButton(byId('delete-ferrow-confirm'), 'Deleting…', async () => {
      try {
        await invoke('delete_ferrow', { name });
        showToast(words`Deleted ${name}`, 'success');
        closeDeleteFerrow();
        renderSavedFerrows();
      } catch (e) {
        showToast(`Delete failed: ${e}`, 'error');
      }
    });
  }

  function setUpSavedFerrows() {
    byId('saved-ferrows-list')?.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-name]');
      if (!button || button.disabled) return;
      const name = button.dataset.name;
      if (button.classList.contains('saved-start')) startSaved(button);
      else if (button.classList.contains('saved-edit')) {
        const ferrow = findSaved(name);
        if (ferrow) openAddFerrow(ferrow);
      } else if (button.classList.contains('saved-delete')) openDeleteFerrow(name);
    });
    byId('saved-add-btn')?.addEventListener('click', () => openAddFerrow());
    byId('saved-refresh-btn')?.addEventListener('click', () => renderSavedFerrows());
    byId('saved-start-all-btn')?.addEventListener('click', () => startAllSaved());
    byId('add-ferrow-cancel')?.addEventListener('click', closeAddFerrow);
    byId('add-ferrow-save')?.addEventListener('click', () => saveAddFerrow(false));
    byId('add-ferrow-save-start')?.addEventListener('click', () => saveAddFerrow(true));
    byId('add-ferrow-auth-toggle')?.addEventListener('click', () => setAuthVisible(byId('add-ferrow-auth').type === 'password'));
    byId('delete-ferrow-cancel')?.addEventListener('click', closeDeleteFerrow);
    byId('delete-ferrow-confirm')?.addEventListener('click', confirmDeleteFerrow);
    // The list is read again whenever the Ferrows page is opened, once the
    // page navigation has shown it.
    document.addEventListener('click', (event) => {
      if (event.target.closest?.('[data-page="ferrows"]')) setTimeout(renderSavedFerrows, 30);
    });
  }

  setUpSavedFerrows();

  // ---- workspace store and router -----------------------------------------

  // Service-specific values the workspace pages show.
  const DEFAULT_BASE_DOMAIN = 'ferrows.app';
  const DEFAULT_DOMAIN_PROVIDER = 'dns';
  const EXAMPLE_DOMAIN = 'app.example.com';
  const WEBSITE_HOST = new URL(WEBSITE_ORIGIN).host;

  // The workspace pages' in-memory store (one per page load).
  const store = {
    teams: [],
    active: null,
    currentTeam: null,
    members: [],
    invitations: [],
    tokens: [],
    auditEvents: [],
    customDomains: [],
    subdomains: [],
    billing: null,
    // A just created or rotated token's secret while its one-time display is
    // open, and the workspace it belongs to: the display shows it only on that
    // workspace's tokens page.
    lastCreatedTokenSecret: null,
    lastCreatedTokenTeamId: null,
  };

  const TEAM_ROUTE_TO_PAGE = {
    'teams': 'page-teams',
    'team-home': 'page-team-home',
    'team-active-ferrows': 'page-team-active-ferrows',
    'team-members': 'page-team-members',
    'team-invitations': 'page-team-invitations',
    'team-tokens': 'page-team-tokens',
    'team-subdomains': 'page-team-subdomains',
    'team-custom-domains': 'page-team-custom-domains',
    'team-audit': 'page-team-audit',
    'team-settings': 'page-team-settings',
    'team-billing': 'page-team-billing',
    'team-inspect': 'page-shared-inspector',
    'personal-home': 'page-personal-home',
    'personal-active-ferrows': 'page-personal-active-ferrows',
    'personal-tokens': 'page-personal-tokens',
    'personal-subdomains': 'page-personal-subdomains',
    'personal-custom-domains': 'page-personal-custom-domains',
  };
  const TEAM_ROUTES_WITH_CHROME = new Set([
    'team-home', 'team-active-ferrows', 'team-members', 'team-invitations', 'team-tokens',
    'team-subdomains', 'team-custom-domains', 'team-audit', 'team-settings', 'team-billing',
  ]);
  const PERSONAL_ROUTES_WITH_CHROME = new Set([
    'personal-home', 'personal-active-ferrows', 'personal-tokens', 'personal-subdomains',
    'personal-custom-domains',
  ]);

  // Route runs overlap (a run is never cancelled), so every run and every
  // redraw takes a ticket: after each await it touches the page and the store
  // only while no newer route run (or page navigation) has started since.
  let routeGeneration = 0;
  function routeTicket() {
    const generation = routeGeneration;
    return () => generation === routeGeneration;
  }

  const esc = (value) => escapeHtml(value);
  const call = (name, args) => invokeCommand(name, args);

  function setText(id, text) {
    const el = byId(id);
    if (el) putText(el, text);
  }

  // Service text in markup: escaped and isolated (the .svc rule of the style
  // sheet with dir="auto"); `clip` cuts it with an ellipsis, the whole text in
  // its title. `cls` adds classes of the caller.
  function svc(value, { clip = false, cls = '' } = {}) {
    const text = esc(isolatable(value));
    const classes = ['svc', clip ? 'svc-clip' : '', cls].filter(Boolean).join(' ');
    return `<span dir="auto" class="${classes}"${clip ? ` title="${text}"` : ''}>${text}</span>`;
  }

  // Sets a clipped service text shown as element text, with its title.
  function setClipped(id, text) {
    const el = byId(id);
    if (!el) return;
    el.textContent = text;
    el.title = text;
  }

  // The service's own words in a failure text "HTTP {status}: {body}" (the
  // native side keeps the whole body; only what the page shows is shortened).
  // An empty body reads as the status line alone. A JSON body reads as its
  // message: a text `error`, `error.message`, `message`, `detail`, the
  // `message` of each of `errors` or the `msg` of each of `detail` (a list of
  // validation errors), else `error.code`. A markup body (a proxy's error
  // page) reads as the status line, with the page's title when it says more.
  // Anything else stays as it came.
  function serviceMessage(err) {
    const text = String(err);
    const m = /^(HTTP \d{3}[^:]*):(?: ([\s\S]*))?$/.exec(text);
    if (!m) return text;
    const [, status, body = ''] = m;
    if (body.trim() === '') return status;
    if (/^\s*</.test(body)) {
      const title = markupTitle(body);
      const said = title && !collapse(status).toLowerCase().includes(collapse(title).toLowerCase());
      return said ? `${status}: ${title}` : status;
    }
    const said = jsonMessage(body);
    return said ? `${status}: ${said}` : text;
  }

  const collapse = (s) => String(s).replace(/\s+/g, ' ').trim();
  const wordsIn = (v) => (typeof v === 'string' && v.trim() !== '' ? v : null);

  // The text of a markup document's <title>, read by the browser's parser
  // (a parsed document runs no script and loads nothing); '' when none. The
  // title lies in the head: only the start of the body is parsed (an error
  // page of megabytes would take a second), and a title not closed there
  // counts as none.
  const TITLE_WITHIN = 64 * 1024;
  function markupTitle(body) {
    const start = body.slice(0, TITLE_WITHIN);
    if (!/<\/title\s*>/i.test(start)) return '';
    try {
      return collapse(new DOMParser().parseFromString(start, 'text/html').title);
    } catch {
      return '';
    }
  }

  // The texts of a list of errors: each a text, or an object's `field`.
  const listedIn = (list, field) => (Array.isArray(list) ? list : [])
    .map((e) => wordsIn(e) || wordsIn(e?.[field]))
    .filter((said) => said)
    .join('; ');

  function jsonMessage(body) {
    let v;
    try {
      v = JSON.parse(body);
    } catch {
      return null;
    }
    if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
    const error = v.error && typeof v.error === 'object' ? v.error : null;
    const direct = wordsIn(v.error) || wordsIn(error?.message) || wordsIn(v.message) || wordsIn(v.detail);
    if (direct) return direct;
    const listed = listedIn(v.errors, 'message') || listedIn(v.detail, 'msg');
    if (listed) return listed;
    const code = error?.code;
    if (typeof code === 'number' && Number.isFinite(code)) return String(code);
    return wordsIn(code);
  }

  function parseHash(hash) {
    const segments = String(hash || '').replace(/^#/, '').split('/').filter((s) => s !== '');
    if (segments.length === 0) return null;
    if (segments[0] === 'personal') {
      return { name: segments.length === 1 ? 'personal-home' : `personal-${segments[1]}` };
    }
    if (segments[0] !== 'teams') return null;
    if (segments.length === 1) return { name: 'teams' };
    const id = segments[1];
    if (segments.length === 2) return { name: 'team-home', id };
    if (segments.length >= 5 && segments[2] === 'ferrows' && segments[4] === 'inspect') {
      return { name: 'team-inspect', id, ferrowId: segments[3] };
    }
    return { name: `team-${segments[2]}`, id };
  }

  function showPage(pageId) {
    document.querySelectorAll('.page').forEach((p) => { p.hidden = true; });
    const page = byId(pageId);
    if (page) page.hidden = false;
    const main = byId('main-area');
    if (main) main.scrollTop = 0;
    window.scrollTo(0, 0);
  }

  // The bar's links as the router leaves them: "Workspaces" active, the rest idle.
  function highlightWorkspacesLink() {
    markNavLinks((link) => link.dataset.route === '#/teams');
  }

  function toggleTeamChrome(show) {
    const el = byId('team-page-chrome');
    if (el) el.hidden = !show;
  }

  function togglePersonalChrome(show) {
    const el = byId('personal-page-chrome');
    if (el) el.hidden = !show;
  }

  const TEAM_RENDERERS = {
    'team-home': (live) => renderTeamHome(live),
    'team-active-ferrows': (live) => renderTeamActiveFerrows(live),
    'team-members': (live) => renderTeamMembers(live),
    'team-invitations': (live) => renderTeamInvitations(live),
    'team-tokens': (live) => renderTeamTokens(live),
    'team-subdomains': (live) => renderTeamSubdomains(live),
    'team-custom-domains': (live) => renderTeamCustomDomains(live),
    'team-audit': (live) => renderTeamAudit(live),
    'team-settings': (live) => renderTeamSettings(live),
    'team-billing': (live) => renderTeamBilling(live),
  };

  const PERSONAL_RENDERERS = {
    'personal-home': (live) => renderPersonalHome(live),
    'personal-active-ferrows': (live) => renderPersonalActiveFerrows(live),
    'personal-tokens': (live) => renderPersonalTokens(live),
    'personal-subdomains': (live) => renderPersonalSubdomains(live),
    'personal-custom-domains': (live) => renderPersonalCustomDomains(live),
  };

  async function handleRoute() {
    const route = parseHash(location.hash);
    routeGeneration += 1;
    const live = routeTicket();
    teardownInspector();

    if (!route || !TEAM_ROUTE_TO_PAGE[route.name]) {
      toggleTeamChrome(false);
      togglePersonalChrome(false);
      return;
    }
    if (route.name === 'teams') {
      showPage(TEAM_ROUTE_TO_PAGE[route.name]);
      highlightWorkspacesLink();
      toggleTeamChrome(false);
      togglePersonalChrome(false);
      await renderTeamsList(live);
      return;
    }

    // Every other workspace route asks the service with the account's token:
    // signed out (known once start-up has ended) it sends nothing and shows
    // the workspace list's sign-in prompt.
    if (await signedOutAfterStartup(live)) {
      if (!live()) return;
      toggleTeamChrome(false);
      togglePersonalChrome(false);
      showPage('page-teams');
      highlightWorkspacesLink();
      showTeamsBox('signin');
      return;
    }
    if (!live()) return;
    showPage(TEAM_ROUTE_TO_PAGE[route.name]);
    highlightWorkspacesLink();
    toggleTeamChrome(TEAM_ROUTES_WITH_CHROME.has(route.name));
    togglePersonalChrome(PERSONAL_ROUTES_WITH_CHROME.has(route.name));

    if (PERSONAL_ROUTES_WITH_CHROME.has(route.name)) {
      try {
        highlightPersonalSubnav(route.name);
        await renderPersonalChrome(live);
        if (!live()) return;
        await PERSONAL_RENDERERS[route.name](live);
      } catch (err) {
        if (live()) showToast(`Failed to load: ${serviceMessage(err)}`, 'error');
      }
      return;
    }

    // Never show one workspace's secret on another's page, not even while
    // this workspace is still loading.
    syncTokenSecretBox(route.id);
    // Nothing of another workspace stays on screen to act on while this one
    // loads: the page's rows go at once, and a route of another workspace
    // than the one loaded shows only a loading box (no header, no page, no
    // current workspace for the tabs and buttons) until team_get answers.
    const pageId = TEAM_ROUTE_TO_PAGE[route.name];
    clearTables(pageId);
    if (!store.currentTeam || store.currentTeam.id !== route.id) {
      store.currentTeam = null;
      toggleTeamChrome(false);
      showPage('page-route-loading');
    }
    let team;
    try {
      team = await call('team_get', { teamId: route.id });
    } catch (err) {
      if (!live()) return;
      showRouteError(err);
      showToast(`Failed to load: ${serviceMessage(err)}`, 'error');
      return;
    }
    if (!live()) return;
    store.currentTeam = team;
    showPage(pageId);
    toggleTeamChrome(TEAM_ROUTES_WITH_CHROME.has(route.name));
    populateBreadcrumbs(route.id);
    highlightSubnav(route.name);
    renderTeamChrome(store.currentTeam);
    try {
      if (route.name === 'team-inspect') {
        await renderSharedInspector(route.id, route.ferrowId, live);
      } else {
        await TEAM_RENDERERS[route.name](live);
      }
    } catch (err) {
      if (live()) showPageError(pageId, err);
    }
  }

  // A workspace route that failed to load leaves nothing of the workspace
  // shown before it: no page, no header, and no current workspace for the
  // sub-navigation or the page buttons to act on; the error stands in the page.
  function showRouteError(err) {
    store.currentTeam = null;
    toggleTeamChrome(false);
    setClipped('team-home-name', '—');
    setClipped('team-home-slug', '');
    showPage('page-route-error');
    setText('route-error-text', `Failed to load: ${serviceMessage(err)}`);
  }

  // Empties every table of a page to one "Loading…" row.
  function clearTables(pageId) {
    const page = byId(pageId);
    if (!page) return;
    for (const tbody of page.querySelectorAll('tbody')) {
      messageRow(tbody, tbody.closest('table').querySelectorAll('thead th').length || 1, { text: 'Loading…' });
    }
  }

  // A page whose list the service refused, once the workspace itself loaded:
  // the header and tabs stay; the refusal stands once, in the page's table,
  // with the way back to the workspace list.
  function showPageError(pageId, err) {
    const tbody = byId(pageId)?.querySelector('tbody');
    if (!tbody) {
      showToast(`Failed to load: ${serviceMessage(err)}`, 'error');
      return;
    }
    const cols = tbody.closest('table').querySelectorAll('thead th').length || 1;
    messageRow(tbody, cols, {
      coral: true,
      html: `<span class="page-error-text wrap-anywhere"></span>
        <a href="#/teams" data-route="#/teams" class="ml-2 whitespace-nowrap text-neutral-700 underline hover:text-neutral-900">Back to workspaces</a>`,
    });
    // Isolated: the service's text cannot reorder the link's words after it.
    putText(tbody.querySelector('.page-error-text'), words`Failed to load: ${serviceMessage(err)}`);
  }

  function goToHash(hash) {
    if (location.hash === hash) handleRoute();
    else location.hash = hash;
  }

  // Workspace header and breadcrumbs ------------------------------------------

  const SUBNAV_ACTIVE = ['bg-neutral-900', 'text-ivory', 'border-neutral-900'];
  const SUBNAV_IDLE = ['border-neutral-200', 'text-neutral-700', 'hover:bg-neutral-100'];

  function styleSubnavLink(link, active) {
    for (const c of SUBNAV_ACTIVE) link.classList.toggle(c, active);
    for (const c of SUBNAV_IDLE) link.classList.toggle(c, !active);
    if (active) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }

  function highlightSubnav(route) {
    const suffix = route === 'team-home' ? '/teams/{id}' : `/${String(route).replace(/^team-/, '')}`;
    for (const link of document.querySelectorAll('.team-subnav')) {
      styleSubnavLink(link, (link.dataset.routeTemplate || '').endsWith(suffix));
    }
  }

  function renderTeamChrome(team) {
    if (!team) return;
    setClipped('team-home-name', team.name || '—');
    setClipped('team-home-slug', team.slug || team.id || '');
    setText('team-home-plan', team.billingPlanCode || 'team');
    const old = byId('team-home-status');
    if (old) {
      const holder = document.createElement('div');
      holder.innerHTML = statusBadge(team.status || 'active');
      const pill = holder.firstElementChild || document.createElement('span');
      pill.id = 'team-home-status';
      old.replaceWith(pill);
    }
  }

  function populateBreadcrumbs(id) {
    const name = (store.currentTeam && store.currentTeam.name) || '—';
    setClipped('team-home-crumb-name', name);
    for (const link of document.querySelectorAll('.team-crumb-home')) {
      link.textContent = isolatable(name);
      link.title = name;
      link.dataset.route = `#/teams/${id}`;
      link.setAttribute('href', `#/teams/${id}`);
    }
  }

  // Workspace switcher ---------------------------------------------------------

  function setSwitcherOpen(open) {
    const menu = byId('workspace-switcher-menu');
    const btn = byId('workspace-switcher-btn');
    if (!menu || !btn) return;
    menu.hidden = !open;
    btn.setAttribute('aria-expanded', String(open));
  }

  function renderSwitcher() {
    const list = byId('workspace-switcher-list');
    if (!list) return;
    if (store.teams.length === 0) {
      list.innerHTML = '<p class="px-3 py-2 text-sm text-neutral-500">No workspaces yet.</p>';
    } else {
      list.innerHTML = store.teams.map((t, i) => `
        <button type="button" data-index="${i}" class="workspace-switcher-row flex w-full items-center justify-between gap-2 rounded-md px-3 py-2 text-left text-sm text-neutral-800 hover:bg-neutral-100${store.active && store.active.id === t.id ? ' bg-neutral-200' : ''}">
          ${svc(t.name || '—', { clip: true })}
          <span class="svc shrink-0 rounded-full bg-neutral-100 px-2 py-0.5 text-[10px] uppercase tracking-wide text-neutral-600" dir="auto">${esc(t.role)}</span>
        </button>`).join('');
      const teams = store.teams;
      list.querySelectorAll('.workspace-switcher-row').forEach((row) => {
        const team = teams[Number(row.dataset.index)];
        row.addEventListener('click', async () => {
          await switchToTeam(team);
          setSwitcherOpen(false);
          location.hash = `#/teams/${team.id}`;
        });
      });
    }
    const label = byId('workspace-switcher-label');
    const role = byId('workspace-switcher-role');
    const mobile = byId('workspace-switcher-mobile-label');
    const a = store.active;
    if (label) label.title = a ? (a.name || a.slug || 'Workspace') : 'Personal';
    if (a) {
      if (label) label.textContent = a.name || a.slug || 'Workspace';
      if (role) { role.textContent = String(a.role || '').toUpperCase(); role.hidden = false; }
      if (mobile) mobile.textContent = a.name || '—';
    } else {
      if (label) label.textContent = 'Personal';
      if (role) role.hidden = true;
      if (mobile) mobile.textContent = 'Personal';
    }
  }

  function announceWorkspace(team) {
    window.dispatchEvent(new CustomEvent('workspace-changed', { detail: { team } }));
  }

  async function switchToTeam(team) {
    try {
      await call('team_switch', { teamId: team.id, slug: team.slug || '' });
    } catch (err) {
      showToast(`Switch failed: ${serviceMessage(err)}`, 'error');
      return;
    }
    store.active = team;
    announceWorkspace(team);
    renderSwitcher();
    showToast(words`Switched to ${team.name}`, 'success');
  }

  async function clearActive() {
    try {
      await call('team_clear_active', {});
    } catch (err) {
      showToast(`Clear failed: ${serviceMessage(err)}`, 'error');
      return;
    }
    store.active = null;
    announceWorkspace(null);
    renderSwitcher();
    showToast('Using personal account', 'info');
  }

  // Reads the workspace list and the active workspace and redraws the
  // switcher; a failed list read empties the list and is handed to the caller.
  async function readTeams() {
    let teams;
    try {
      teams = await call('team_list', {});
    } catch (err) {
      store.teams = [];
      renderSwitcher();
      throw err;
    }
    store.teams = Array.isArray(teams) ? teams : [];
    let activeId = null;
    try {
      activeId = (await call('get_config', {})).activeTeamId || null;
    } catch {
      activeId = null;
    }
    store.active = store.teams.find((t) => t.id === activeId) || null;
    renderSwitcher();
  }

  // The same for the other scripts and the switcher, which show no failure.
  async function loadTeams() {
    try {
      await readTeams();
    } catch {
      // The list is empty and the switcher says so.
    }
  }

  // Everything kept for one account goes when the account changes.
  function forgetAccountData() {
    personalProfileCache = null;
    personalUsageCache = null;
    store.lastCreatedTokenSecret = null;
    store.lastCreatedTokenTeamId = null;
    const value = byId('team-token-secret-value');
    if (value) value.textContent = '';
    const box = byId('team-token-secret');
    if (box) box.hidden = true;
  }

  function resetState() {
    store.teams = [];
    store.active = null;
    store.currentTeam = null;
    renderSwitcher();
    const chip = byId('nav-account-chip');
    if (chip) chip.hidden = true;
    forgetAccountData();
  }

  // Link interception ------------------------------------------------------------

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    const routed = target.closest('[data-route]');
    if (routed) {
      event.preventDefault();
      goToHash(routed.getAttribute('data-route'));
      return;
    }
    const templated = target.closest('[data-route-template]');
    if (templated) {
      event.preventDefault();
      if (!store.currentTeam) return;
      goToHash(templated.getAttribute('data-route-template').replace('{id}', store.currentTeam.id));
      return;
    }
    // The page navigation shows other pages without touching the hash: the
    // route is left, so its late answers and the shared Inspector end here.
    if (target.closest('[data-page]')) {
      routeGeneration += 1;
      teardownInspector();
    }
  });

  window.addEventListener('hashchange', () => { handleRoute(); });
  window.addEventListener('beforeunload', () => { teardownInspector(); });
  document.addEventListener('click', (event) => {
    const menu = byId('workspace-switcher-menu');
    if (menu && !menu.hidden && !menu.contains(event.target)) setSwitcherOpen(false);
  });
  document.addEventListener('DOMContentLoaded', () => { loadTeams(); });
  window.addEventListener('load', () => {
    if (location.hash.startsWith('#/teams')) handleRoute();
  });
  if (window.ferrowsShell && typeof window.ferrowsShell.listen === 'function') {
    Promise.resolve(window.ferrowsShell.listen('auth-changed', () => forgetAccountData())).catch(() => {});
  }

  // Markup shared by the workspace and personal pages -----------------------------

  const BTN_DARK = 'rounded-lg bg-neutral-900 px-3 py-1.5 text-sm font-medium text-white hover:bg-neutral-800 disabled:opacity-50';
  const BTN_OUTLINE = 'rounded-lg border border-neutral-300 bg-white px-3 py-1.5 text-sm text-neutral-700 hover:bg-neutral-100 disabled:opacity-50';
  const BTN_ROW = 'rounded-md border border-neutral-300 bg-white px-2 py-1 text-xs text-neutral-700 hover:bg-neutral-100 disabled:opacity-50';
  const BTN_ROW_CORAL = 'rounded-md border border-coral/40 bg-white px-2 py-1 text-xs text-coral hover:bg-coral/10 disabled:opacity-50';
  const BTN_ROW_TEAL = 'rounded-md border border-teal/40 bg-white px-2 py-1 text-xs text-teal hover:bg-teal/10 disabled:opacity-50';
  const INPUT = 'mt-1 w-full rounded-lg border border-neutral-300 px-3 py-2 text-sm focus:border-neutral-900 focus:outline-none';
  const PILL = 'inline-flex items-center rounded-full bg-neutral-100 px-2 py-0.5 text-[11px] font-medium text-neutral-700 ring-1 ring-inset ring-neutral-300';

  function pageHead(title, text, buttons = '') {
    return `
      <div class="mb-6 flex flex-wrap items-start justify-between gap-4">
        <div>
          <h2 class="text-xl font-medium">${title}</h2>
          ${text ? `<p class="mt-1 max-w-2xl text-sm text-neutral-600">${text}</p>` : ''}
        </div>
        <div class="flex gap-2">${buttons}</div>
      </div>`;
  }

  // The workspace's name gives way (ellipsis) so the trail keeps one line.
  function teamCrumbs(title) {
    return `
      <nav class="mb-4 flex min-w-0 items-baseline text-sm text-neutral-500" aria-label="Breadcrumb">
        <a href="#/teams" data-route="#/teams" class="shrink-0 hover:text-neutral-900">Workspaces</a>
        <span class="mx-1 shrink-0">/</span>
        <a dir="auto" class="team-crumb-home svc svc-clip cursor-pointer hover:text-neutral-900">—</a>
        <span class="mx-1 shrink-0">/</span>
        <span class="shrink-0 text-neutral-900">${title}</span>
      </nav>`;
  }

  function personalCrumbs(title) {
    return `
      <nav class="mb-4 text-sm text-neutral-500" aria-label="Breadcrumb">
        <a href="#/personal" data-route="#/personal" class="hover:text-neutral-900">Personal</a>
        <span class="mx-1">/</span>
        <span class="text-neutral-900">${title}</span>
      </nav>`;
  }

  function tableBox(bodyId, headers) {
    return `
      <div class="overflow-x-auto rounded-xl border border-neutral-200 bg-white">
        <table class="w-full text-left text-sm">
          <thead class="border-b border-neutral-200 bg-neutral-100 text-xs uppercase tracking-wide text-neutral-500">
            <tr>${headers.map((h) => `<th class="px-4 py-2 font-medium">${h}</th>`).join('')}</tr>
          </thead>
          <tbody id="${bodyId}" class="divide-y divide-neutral-100"></tbody>
        </table>
      </div>`;
  }

  function dialogCard(title, inner, width = 'max-w-md') {
    return `
      <div class="fixed inset-0 z-60 flex items-center justify-center bg-black/40 p-4">
        <div class="w-full ${width} rounded-xl bg-white p-6 shadow-xl" role="dialog" aria-modal="true">
          <h3 class="text-lg font-medium">${title}</h3>
          ${inner}
        </div>
      </div>`;
  }

  // One message row filling the table: `html` is trusted markup of this page,
  // `text` is set as text.
  function messageRow(tbody, cols, { text, html, coral = false }) {
    if (!tbody) return;
    tbody.innerHTML = `<tr><td colspan="${cols}" class="px-4 py-6 text-center text-sm ${coral ? 'text-coral' : 'text-neutral-500'}"></td></tr>`;
    const cell = tbody.querySelector('td');
    if (html !== undefined) cell.innerHTML = html;
    else cell.textContent = text;
  }

  function fill(id, html) {
    const el = byId(id);
    if (el) el.innerHTML = html;
    return el;
  }

  function on(id, event, handler) {
    const el = byId(id);
    if (el) el.addEventListener(event, handler);
  }

  async function copyText(text) {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      throw new Error('Clipboard not available');
    }
    await navigator.clipboard.writeText(text);
  }

  function mountWorkspaceChrome() {
    fill('workspace-switcher', `
      <button type="button" id="workspace-switcher-btn" aria-haspopup="true" aria-expanded="false"
              class="flex max-w-full min-w-0 items-center gap-2 rounded-lg border border-white/15 px-3 py-1.5 text-sm text-white hover:bg-white/10">
        <span class="inline-block h-2 w-2 shrink-0 rounded-full bg-sky" aria-hidden="true"></span>
        <span id="workspace-switcher-label" dir="auto" class="svc min-w-0 max-w-[10rem] truncate">Personal</span>
        <span id="workspace-switcher-role" class="shrink-0 rounded-full bg-white/15 px-1.5 py-0.5 text-[10px] uppercase tracking-wide" hidden></span>
        <svg class="h-3 w-3 shrink-0 text-white/70" viewBox="0 0 20 20" fill="currentColor" aria-hidden="true"><path d="M5.5 7.5l4.5 4.5 4.5-4.5z"/></svg>
      </button>
      <div id="workspace-switcher-menu" class="absolute right-0 z-50 mt-2 w-72 rounded-xl border border-neutral-200 bg-white p-2 text-neutral-900 shadow-xl" hidden>
        <div class="px-3 pb-1 pt-1 text-[11px] font-medium uppercase tracking-wide text-neutral-500">Workspaces</div>
        <div id="workspace-switcher-list" class="max-h-[420px] overflow-y-auto"></div>
        <div class="mt-1 border-t border-neutral-200 pt-1">
          <button type="button" id="workspace-switcher-new" class="w-full rounded-md px-3 py-2 text-left text-sm hover:bg-neutral-100">+ New workspace</button>
          <button type="button" id="workspace-switcher-personal" class="w-full rounded-md px-3 py-2 text-left text-sm hover:bg-neutral-100">Personal account</button>
        </div>
      </div>`);
    on('workspace-switcher-btn', 'click', (event) => {
      event.stopPropagation();
      setSwitcherOpen(byId('workspace-switcher-menu').hidden);
    });
    on('workspace-switcher-new', 'click', () => {
      setSwitcherOpen(false);
      // The menu's button is hidden now: the dialog gives the focus back to
      // the switcher when it closes.
      byId('workspace-switcher-btn')?.focus();
      openCreateTeamModal();
    });
    on('workspace-switcher-personal', 'click', async () => {
      setSwitcherOpen(false);
      await clearActive();
      goToHash('#/personal');
    });

    // The header blocks sit above whichever page is shown.
    const main = byId('main-area');
    const firstPage = byId('page-dashboard');
    for (const id of ['team-page-chrome', 'personal-page-chrome']) {
      const el = byId(id);
      if (main && el && firstPage) main.insertBefore(el, firstPage);
    }

    const tabs = [
      ['Overview', '#/teams/{id}'], ['Active ferrows', '#/teams/{id}/active-ferrows'],
      ['Members', '#/teams/{id}/members'], ['Invitations', '#/teams/{id}/invitations'],
      ['Tokens', '#/teams/{id}/tokens'], ['Subdomains', '#/teams/{id}/subdomains'],
      ['Custom domains', '#/teams/{id}/custom-domains'], ['Audit log', '#/teams/{id}/audit'],
      ['Billing', '#/teams/{id}/billing'], ['Settings', '#/teams/{id}/settings'],
    ];
    fill('team-page-chrome', `
      <div class="mx-auto max-w-6xl px-6 pt-8">
        <div class="flex flex-wrap items-start justify-between gap-4">
          <div class="min-w-0 flex-1">
            <h1 id="team-home-name" dir="auto" class="svc svc-clip text-2xl font-medium">—</h1>
            <div id="team-home-slug" dir="auto" class="svc svc-clip mt-1 font-mono text-sm text-neutral-500"></div>
          </div>
          <div class="flex shrink-0 items-center gap-2">
            <span id="team-home-plan" class="${PILL}">team</span>
            <span id="team-home-status"></span>
          </div>
        </div>
        <nav class="mt-5 flex flex-wrap gap-2" aria-label="Workspace">
          ${tabs.map(([label, tpl]) => `<a href="#" class="team-subnav rounded-lg border px-3 py-1.5 text-sm border-neutral-200 text-neutral-700 hover:bg-neutral-100" data-route-template="${tpl}">${label}</a>`).join('')}
        </nav>
      </div>`);
  }

  // ---- team pages --------------------------------------------------------------

  function mountTeamPages() {
    fill('page-teams', `
      <div class="mx-auto max-w-6xl px-6 py-8">
        <div class="mb-6 flex flex-wrap items-start justify-between gap-4">
          <div>
            <h1 class="text-2xl font-medium">Workspaces</h1>
            <p class="mt-1 text-sm text-neutral-600">Team workspaces let you share ferrows, tokens, and audit trails with collaborators.</p>
          </div>
          <button type="button" id="teams-create-btn" class="${BTN_DARK}">+ Create workspace</button>
        </div>
        <div id="teams-signin" class="rounded-xl border border-dashed border-neutral-300 bg-white p-10 text-center" hidden>
          <p class="font-medium">Sign in to see your workspaces.</p>
          <p class="mt-2 text-sm text-neutral-600">Workspaces belong to your account on the service.</p>
          <button type="button" id="teams-signin-btn" class="nav-plain ${BTN_DARK} mt-5" data-nav data-page="token">Sign in</button>
        </div>
        <div id="teams-error" class="rounded-xl border border-coral/40 bg-coral/5 p-6" role="alert" hidden>
          <p id="teams-error-text" class="wrap-anywhere text-sm text-coral"></p>
          <button type="button" id="teams-retry-btn" class="${BTN_OUTLINE} mt-3">Retry</button>
        </div>
        <div id="teams-empty" class="rounded-xl border border-dashed border-neutral-300 bg-white p-10 text-center" hidden>
          <p class="font-medium">You don't belong to any workspaces yet.</p>
          <p class="mt-2 text-sm text-neutral-600">Create one to collaborate with your team, or accept an invitation you received by email.</p>
          <button type="button" id="teams-empty-create-btn" class="${BTN_DARK} mt-5">Create a workspace</button>
        </div>
        <div id="teams-list" class="grid grid-cols-1 gap-3"></div>
      </div>`);

    fill('page-team-home', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        <nav class="mb-4 flex min-w-0 items-baseline text-sm text-neutral-500" aria-label="Breadcrumb">
          <a href="#/teams" data-route="#/teams" class="shrink-0 hover:text-neutral-900">Workspaces</a>
          <span class="mx-1 shrink-0">/</span>
          <span id="team-home-crumb-name" dir="auto" class="svc svc-clip text-neutral-900">—</span>
        </nav>
        <div class="grid gap-4 md:grid-cols-3">
          <div class="rounded-xl border border-neutral-200 bg-white p-5"><div class="text-xs uppercase tracking-wide text-neutral-500">Plan</div><div id="team-home-plan-text" class="mt-2 text-xl font-medium">—</div></div>
          <div class="rounded-xl border border-neutral-200 bg-white p-5"><div class="text-xs uppercase tracking-wide text-neutral-500">Seats used</div><div id="team-home-seats" class="mt-2 text-xl font-medium">—</div></div>
          <div class="rounded-xl border border-neutral-200 bg-white p-5"><div class="text-xs uppercase tracking-wide text-neutral-500">Members</div><div id="team-home-member-count" class="mt-2 text-xl font-medium">—</div></div>
        </div>
        <div class="mt-6 rounded-xl border border-neutral-200 bg-white p-5">
          <h2 class="mb-3 font-medium">Recent audit entries</h2>
          <div id="team-home-audit" class="divide-y divide-neutral-100 text-sm">Loading…</div>
        </div>
      </div>`);

    fill('page-team-members', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Members')}
        ${pageHead('Members', '', `<button type="button" class="invite-open-btn ${BTN_DARK}">+ Invite teammate</button>`)}
        ${tableBox('team-members-body', ['Email', 'Role', 'Joined', ''])}
      </div>`);

    fill('page-team-invitations', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Invitations')}
        ${pageHead('Pending invitations', '', `<button type="button" class="invite-open-btn ${BTN_DARK}">+ Invite teammate</button>`)}
        ${tableBox('team-invitations-body', ['Email', 'Role', 'Expires', ''])}
      </div>`);

    fill('page-team-tokens', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Tokens')}
        <div id="team-token-secret" class="mb-6 rounded-xl border border-warning/50 bg-warning/10 p-4" hidden>
          <p class="text-sm font-medium text-neutral-900">Copy this token now — it will never be shown again.</p>
          <pre id="team-token-secret-value" class="mt-3 whitespace-pre-wrap break-all rounded-lg bg-neutral-900 p-3 font-mono text-xs text-ivory"></pre>
          <div class="mt-3 flex gap-2">
            <button type="button" id="team-token-secret-copy" class="${BTN_DARK}">Copy</button>
            <button type="button" id="team-token-secret-dismiss" class="${BTN_OUTLINE}">I've stored it</button>
          </div>
        </div>
        ${pageHead('Workspace tokens', "Tokens authenticate the CLI/GUI under this workspace's plan and audit trail.", `<button type="button" id="team-token-create-btn" class="${BTN_DARK}">+ Create token</button>`)}
        ${tableBox('team-tokens-body', ['Name', 'Prefix', 'Created', 'Expires', ''])}
      </div>`);

    fill('page-team-audit', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Audit log')}
        ${pageHead('Audit log', '')}
        ${tableBox('team-audit-body', ['When', 'Action', 'Actor', 'Target'])}
      </div>`);

    fill('page-team-active-ferrows', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Active ferrows')}
        ${pageHead('Active ferrows', 'Ferrows currently live across every team member. Updated from server heartbeats (≤2 minute lag).', `<button type="button" id="team-active-ferrows-refresh" class="${BTN_OUTLINE}">Refresh</button>`)}
        ${tableBox('team-active-ferrows-body', ['URL', 'Protocol', 'Started by', 'Started', 'Last heartbeat', ''])}
      </div>`);

    fill('page-team-subdomains', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Subdomains')}
        ${pageHead('Reserved subdomains', `Subdomains held by this workspace on ${esc(DEFAULT_BASE_DOMAIN)}. Reserved subdomains stay alive across ferrow sessions.`, `<button type="button" id="team-subdomain-claim-btn" class="${BTN_DARK}">+ Claim subdomain</button>`)}
        ${tableBox('team-subdomains-body', ['Subdomain', 'Reserved at', 'Reserved by', ''])}
      </div>`);

    fill('page-team-custom-domains', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Custom domains')}
        ${pageHead('Custom domains', 'Bring-your-own domains attached to this workspace. Point a CNAME from your DNS to Ferrows and any team member can serve ferrows on it.', `<button type="button" id="team-cd-add-btn" class="${BTN_DARK}">+ Add domain</button>`)}
        ${tableBox('team-custom-domains-body', ['Domain', 'Verification', 'CNAME target', ''])}
        <div class="mt-6 rounded-xl border border-neutral-200 bg-white p-5 text-sm text-neutral-700">
          <h3 class="mb-2 font-medium text-neutral-900">How verification works</h3>
          <ol class="list-decimal space-y-1 pl-5">
            <li>Click Add domain and enter ${esc(EXAMPLE_DOMAIN)}.</li>
            <li>Add a CNAME record in your DNS pointing at the target Ferrows gives you.</li>
            <li>Click Verify now — Ferrows checks DNS every 60 s for 24 h.</li>
            <li>Once verified, any workspace member can start a ferrow that publishes on that domain.</li>
          </ol>
        </div>
      </div>`);

    fill('page-team-billing', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${teamCrumbs('Billing')}
        ${pageHead('Billing', '')}
        <div id="team-billing-web-notice" class="mb-6 rounded-xl border border-sky/60 bg-sky/10 p-5" hidden>
          <p class="font-medium">Team billing is managed on the website</p>
          <p class="mt-1 text-sm text-neutral-700">Your sign-in token has no billing permission. Open the workspace billing page on ${esc(WEBSITE_HOST)} to see the plan and change seats.</p>
          <button type="button" id="team-billing-web-open" class="${BTN_DARK} mt-3">Open billing</button>
        </div>
        <div class="grid gap-4 md:grid-cols-3">
          <div class="rounded-xl border border-neutral-200 bg-white p-5"><div class="text-xs uppercase tracking-wide text-neutral-500">Plan</div><div id="team-billing-plan" class="mt-2 text-xl font-medium">—</div></div>
          <div class="rounded-xl border border-neutral-200 bg-white p-5"><div class="text-xs uppercase tracking-wide text-neutral-500">Seats</div><div id="team-billing-seats" class="mt-2 text-xl font-medium">—</div></div>
          <div class="rounded-xl border border-neutral-200 bg-white p-5"><div class="text-xs uppercase tracking-wide text-neutral-500">Status</div><div id="team-billing-status" class="mt-2 text-xl font-medium">—</div></div>
        </div>
        <div class="mt-6 rounded-xl border border-neutral-200 bg-white p-5">
          <h3 class="font-medium">Adjust seats</h3>
          <p class="mt-1 text-sm text-neutral-600">Increase or decrease the seat count for this workspace. Changes are billed pro-rata against the current period.</p>
          <div class="mt-4 flex items-center gap-3">
            <input id="team-billing-seats-input" type="number" min="1" max="100" class="w-28 rounded-lg border border-neutral-300 px-3 py-2 text-sm">
            <button type="button" id="team-billing-update-btn" class="${BTN_DARK}">Update seats</button>
          </div>
          <p id="team-billing-seats-current" class="mt-2 text-sm text-neutral-500"></p>
        </div>
        <p class="mt-6 text-sm">
          <a id="team-billing-manage-link" href="${esc(WEBSITE_ORIGIN)}/account/billing" target="_blank" rel="noopener" class="text-teal hover:underline">Manage payment + invoices on ${esc(WEBSITE_HOST)} ↗</a>
        </p>
        <p class="mt-2 text-xs text-neutral-500">Plan changes (upgrade / downgrade / cancel) live on the website billing page.</p>
      </div>`);

    fill('page-team-settings', `
      <div class="mx-auto max-w-3xl px-6 py-6">
        ${teamCrumbs('Settings')}
        <div id="team-settings-grace-banner" class="mb-6 rounded-xl border border-coral/50 bg-coral/10 p-4 text-sm" hidden>
          <p class="font-medium text-coral">This workspace is scheduled for deletion.</p>
          <p id="team-settings-grace-msg" class="mt-1 text-neutral-700"></p>
        </div>
        <section class="rounded-xl border border-neutral-200 bg-white p-5">
          <h2 class="font-medium">Workspace settings</h2>
          <label class="mt-4 block text-sm text-neutral-700" for="team-settings-name">Name</label>
          <input id="team-settings-name" type="text" class="${INPUT}">
          <label class="mt-3 block text-sm text-neutral-700" for="team-settings-slug">Slug</label>
          <input id="team-settings-slug" type="text" class="${INPUT} font-mono">
          <button type="button" id="team-settings-save" class="${BTN_DARK} mt-4">Save changes</button>
        </section>
        <section class="mt-6 rounded-xl border border-neutral-200 bg-white p-5">
          <h2 class="font-medium">Transfer ownership</h2>
          <p class="mt-1 text-sm text-neutral-600">Promote another admin to owner. Requires your TOTP code.</p>
          <div class="mt-3 grid gap-3 sm:grid-cols-2">
            <input id="team-settings-new-owner" type="text" placeholder="New owner user id" class="${INPUT} font-mono">
            <input id="team-settings-totp" type="text" inputmode="numeric" maxlength="6" placeholder="123456" class="${INPUT} font-mono">
          </div>
          <button type="button" id="team-settings-transfer" class="${BTN_OUTLINE} mt-3">Transfer ownership</button>
        </section>
        <section class="mt-6 rounded-xl border border-neutral-200 bg-white p-5">
          <h2 class="font-medium">Leave workspace</h2>
          <p class="mt-1 text-sm text-neutral-600">Remove yourself from this workspace. You'll lose access to its ferrows, tokens, and audit log immediately.</p>
          <button type="button" id="team-settings-leave" class="${BTN_OUTLINE} mt-3">Leave workspace</button>
        </section>
        <section class="mt-6 rounded-xl border border-coral/40 bg-white p-5">
          <h2 class="font-medium text-coral">Delete workspace</h2>
          <p class="mt-1 text-sm text-neutral-600">Soft-delete this workspace. You have 30 days to restore before permanent deletion.</p>
          <button type="button" id="team-settings-delete" class="mt-3 rounded-lg bg-coral px-3 py-1.5 text-sm font-medium text-white hover:bg-coral/90">Delete workspace</button>
        </section>
      </div>`);

    // Dialogs.
    fill('modal-create-team', dialogCard('Create workspace', `
      <label class="mt-4 block text-sm text-neutral-700" for="create-team-name">Name</label>
      <input id="create-team-name" type="text" placeholder="Workspace name" class="${INPUT}">
      <label class="mt-3 block text-sm text-neutral-700" for="create-team-slug">Slug</label>
      <input id="create-team-slug" type="text" placeholder="workspace-slug" class="${INPUT} font-mono">
      <p class="mt-1 text-xs text-neutral-500">Lowercase letters, numbers, hyphens.</p>
      <div class="mt-6 flex justify-end gap-2">
        <button type="button" id="create-team-cancel" class="${BTN_OUTLINE}">Cancel</button>
        <button type="button" id="create-team-submit" class="${BTN_DARK}">Create</button>
      </div>`));

    fill('modal-invite', dialogCard('Invite teammate', `
      <label class="mt-4 block text-sm text-neutral-700" for="invite-email">Email</label>
      <input id="invite-email" type="email" placeholder="teammate@example.com" class="${INPUT}">
      <label class="mt-3 block text-sm text-neutral-700" for="invite-role">Role</label>
      <select id="invite-role" class="${INPUT}">
        <option value="viewer">Viewer</option>
        <option value="developer" selected>Developer</option>
        <option value="admin">Admin</option>
      </select>
      <div class="mt-6 flex justify-end gap-2">
        <button type="button" id="invite-cancel" class="${BTN_OUTLINE}">Cancel</button>
        <button type="button" id="invite-submit" class="${BTN_DARK}">Send invite</button>
      </div>`));

    fill('modal-create-token', dialogCard('Create workspace token', `
      <label class="mt-4 block text-sm text-neutral-700" for="create-token-name">Name</label>
      <input id="create-token-name" type="text" placeholder="e.g. ci-deploy" class="${INPUT}">
      <div class="mt-6 flex justify-end gap-2">
        <button type="button" id="create-token-cancel" class="${BTN_OUTLINE}">Cancel</button>
        <button type="button" id="create-token-submit" class="${BTN_DARK}">Create</button>
      </div>`));

    fill('modal-add-custom-domain', dialogCard('Add custom domain', `
      <p class="mt-2 text-sm text-neutral-600">Enter the fully-qualified domain you want attached to this workspace. Apex domains, subdomains, and wildcard sub-paths all work.</p>
      <label class="mt-4 block text-sm text-neutral-700" for="add-cd-domain">Domain</label>
      <input id="add-cd-domain" type="text" placeholder="${esc(EXAMPLE_DOMAIN)}" autocomplete="off" class="${INPUT} font-mono">
      <div class="mt-6 flex justify-end gap-2">
        <button type="button" id="add-cd-cancel" class="${BTN_OUTLINE}">Cancel</button>
        <button type="button" id="add-cd-submit" class="${BTN_DARK}">Add domain</button>
      </div>`));

    on('teams-create-btn', 'click', openCreateTeamModal);
    on('teams-empty-create-btn', 'click', openCreateTeamModal);
    on('teams-retry-btn', 'click', () => renderTeamsList());
    on('create-team-cancel', 'click', () => closeModal('modal-create-team'));
    on('create-team-submit', 'click', submitCreateTeam);
    document.querySelectorAll('.invite-open-btn').forEach((b) => b.addEventListener('click', openInviteModal));
    on('invite-cancel', 'click', () => closeModal('modal-invite'));
    on('invite-submit', 'click', submitInvite);
    on('team-token-create-btn', 'click', openCreateTokenModal);
    on('create-token-cancel', 'click', () => closeModal('modal-create-token'));
    on('create-token-submit', 'click', submitCreateToken);
    on('team-token-secret-copy', 'click', copyTokenSecret);
    on('team-token-secret-dismiss', 'click', dismissTokenSecret);
    on('team-active-ferrows-refresh', 'click', () => renderTeamActiveFerrows());
    on('team-subdomain-claim-btn', 'click', claimTeamSubdomain);
    on('team-cd-add-btn', 'click', openAddCustomDomainModal);
    on('add-cd-cancel', 'click', () => closeModal('modal-add-custom-domain'));
    on('add-cd-submit', 'click', submitAddCustomDomain);
    on('team-billing-update-btn', 'click', updateSeats);
    on('team-billing-web-open', 'click', () => {
      if (store.currentTeam) openExternal(teamBillingWebURL(store.currentTeam));
    });
    // The link asks for a new window; the window hands such addresses to the
    // system's browser, and so does the page itself.
    on('team-billing-manage-link', 'click', (event) => {
      event.preventDefault();
      openExternal(`${WEBSITE_ORIGIN}/account/billing`);
    });
    on('team-settings-save', 'click', () => showToast('Editing name/slug will ship with the Settings update wave.', 'info'));
    on('team-settings-transfer', 'click', () => showToast('Transfer ownership is TOTP-gated on the backend; wire-up pending.', 'info'));
    on('team-settings-leave', 'click', leaveTeam);
    on('team-settings-delete', 'click', deleteTeam);
  }

  // Workspace list and creation ---------------------------------------------------

  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

  // Which of the list page's boxes shows: 'signin', 'error', 'empty' or
  // 'list'; the create button only while signed in.
  function showTeamsBox(which) {
    for (const [id, name] of [['teams-signin', 'signin'], ['teams-error', 'error'], ['teams-empty', 'empty']]) {
      const el = byId(id);
      if (el) el.hidden = which !== name;
    }
    const create = byId('teams-create-btn');
    if (create) create.hidden = which === 'signin';
    const list = byId('teams-list');
    if (list && which !== 'list') list.innerHTML = '';
  }

  function signedOut() {
    const f = window.__ferows;
    return !f || f.state.current === f.PageState.NOT_AUTHENTICATED;
  }

  // Whether anyone is signed in is known once the start-up sequence ends.
  async function signedOutAfterStartup(live) {
    if (typeof startup !== 'undefined' && startup) {
      await Promise.resolve(startup).catch(() => {});
      if (!live()) return false;
    }
    return signedOut();
  }

  async function renderTeamsList(live = routeTicket()) {
    const out = await signedOutAfterStartup(live);
    if (!live()) return;
    if (out) {
      showTeamsBox('signin');
      return;
    }
    try {
      await readTeams();
    } catch (err) {
      if (!live()) return;
      setText('teams-error-text', `Could not load workspaces: ${serviceMessage(err)}`);
      showTeamsBox('error');
      return;
    }
    if (!live()) return;
    const list = byId('teams-list');
    if (!list) return;
    if (store.teams.length === 0) {
      showTeamsBox('empty');
      return;
    }
    showTeamsBox('list');
    list.innerHTML = store.teams.map((t) => `
      <a href="#/teams/${esc(t.id)}" class="team-card flex min-w-0 items-center justify-between gap-4 rounded-xl border border-neutral-200 bg-white p-5 hover:border-neutral-400">
        <div class="min-w-0 flex-1">
          <div class="flex min-w-0 items-center gap-2">
            ${svc(t.name || '—', { clip: true, cls: 'font-medium' })}
            <span class="${PILL} shrink-0 uppercase">${svc(t.role)}</span>
            <span class="shrink-0">${statusBadge(t.status)}</span>
          </div>
          ${svc(t.slug || t.id, { clip: true, cls: 'mt-1 font-mono text-xs text-neutral-500' })}
        </div>
        <div class="shrink-0 text-right text-sm text-neutral-600">
          <div>${plural(Number(t.memberCount) || 0, 'member')}</div>
          <div>${plural(Number(t.seatCount) || 0, 'seat')}</div>
        </div>
      </a>`).join('');
  }

  function openCreateTeamModal() {
    byId('create-team-name').value = '';
    byId('create-team-slug').value = '';
    openModal('modal-create-team');
  }

  async function submitCreateTeam() {
    const name = byId('create-team-name').value.trim();
    const slug = byId('create-team-slug').value.trim();
    if (!name) {
      showToast('Name is required', 'error');
      return;
    }
    let team;
    try {
      team = await call('team_create', { name, slug });
    } catch (err) {
      showToast(`Create failed: ${serviceMessage(err)}`, 'error');
      return;
    }
    showToast(words`Workspace "${team.name}" created`, 'success');
    closeModal('modal-create-team');
    await switchToTeam({ id: team.id, name: team.name, slug: team.slug, role: 'owner' });
    await loadTeams();
    location.hash = `#/teams/${team.id}`;
  }

  // Workspace home and settings ---------------------------------------------------------

  async function renderTeamHome(live = routeTicket()) {
    const team = store.currentTeam;
    if (!team) return;
    setText('team-home-plan-text', team.billingPlanCode || 'team');
    setText('team-home-seats', String(team.seatCount || 0));
    const audit = byId('team-home-audit');
    if (audit) audit.textContent = 'Loading…';

    // Both start at once and are awaited in turn: each is marked handled now,
    // so one that fails while the other is awaited (or after the route was
    // left) is not an unhandled rejection; the awaits below still see it.
    const members = call('team_members_list', { teamId: team.id });
    const events = call('team_audit_query', { teamId: team.id, since: null });
    members.catch(() => {});
    events.catch(() => {});
    try {
      const list = await members;
      if (!live()) return;
      store.members = Array.isArray(list) ? list : [];
      setText('team-home-member-count', String(store.members.length));
    } catch {
      if (!live()) return;
      setText('team-home-member-count', '—');
    }
    try {
      const list = await events;
      if (!live() || !audit) return;
      const rows = (Array.isArray(list) ? list : []).slice(0, 5);
      audit.innerHTML = rows.length === 0
        ? '<p class="py-2 text-neutral-500">No audit events yet.</p>'
        : rows.map((e) => `
          <div class="flex items-center justify-between gap-4 py-2">
            ${svc(e.action, { clip: true, cls: 'font-mono text-xs' })}
            <span class="shrink-0 text-xs text-neutral-500">${esc(formatTime(e.occurredAt))}</span>
          </div>`).join('');
    } catch (err) {
      if (!live() || !audit) return;
      audit.innerHTML = `<p class="py-2 text-coral">Failed: ${esc(serviceMessage(err))}</p>`;
    }
  }

  async function renderTeamSettings() {
    const team = store.currentTeam;
    if (!team) return;
    byId('team-settings-name').value = team.name || '';
    byId('team-settings-slug').value = team.slug || '';
    const grace = team.status === 'grace' || team.status === 'deleted_pending';
    byId('team-settings-grace-banner').hidden = !grace;
    setText('team-settings-grace-msg', grace ? words`Grace ends at ${formatTime(team.graceEndsAt)}.` : '');
  }

  async function leaveTeam() {
    const team = store.currentTeam;
    if (!team) {
      showToast('No active workspace', 'error');
      return;
    }
    const name = team.name || team.slug;
    if (!window.confirm(String(words`Leave ${name}? You will lose access to its ferrows and tokens immediately.`))) return;
    try {
      await call('team_leave', { teamId: team.id });
    } catch (err) {
      showToast(`Leave failed: ${serviceMessage(err)}`, 'error');
      return;
    }
    showToast(words`Left ${name}`, 'success');
    await loadTeams();
    location.hash = '#/teams';
  }

  function deleteTeam() {
    const team = store.currentTeam;
    if (!team) {
      showToast('No active workspace', 'error');
      return;
    }
    const slug = team.slug || team.id;
    const name = team.name || slug;
    openTypedConfirm({
      title: 'Delete workspace',
      message: words`Soft-deletes ${name}. The workspace enters a 30-day grace window — you can restore it from the website during that period. After 30 days the deletion is permanent.`,
      expected: slug,
      dangerLabel: 'Delete workspace',
      onConfirm: async () => {
        try {
          await call('team_delete', { teamId: team.id });
        } catch (err) {
          showToast(`Delete failed: ${serviceMessage(err)}`, 'error');
          return;
        }
        showToast(words`Workspace "${name}" deleted (30-day grace started)`, 'success');
        await loadTeams();
        location.hash = '#/teams';
      },
    });
  }

  // Members, invitations, tokens, audit -----------------------------------------------

  const MEMBER_ROLES = ['viewer', 'developer', 'admin', 'owner'];

  async function renderTeamMembers(live = routeTicket()) {
    const team = store.currentTeam;
    if (!team) return;
    const teamId = team.id;
    const list = await call('team_members_list', { teamId });
    if (!live()) return;
    store.members = Array.isArray(list) ? list : [];
    const tbody = byId('team-members-body');
    if (!tbody) return;
    if (store.members.length === 0) {
      messageRow(tbody, 4, { text: 'No members yet.' });
      return;
    }
    tbody.innerHTML = store.members.map((m) => `
      <tr>
        <td class="px-4 py-3">
          ${svc(m.email || '—', { clip: true, cls: 'max-w-[20rem]' })}
          ${svc(m.userId, { clip: true, cls: 'max-w-[20rem] font-mono text-xs text-neutral-500' })}
        </td>
        <td class="px-4 py-3">
          <select class="member-role rounded-md border border-neutral-300 bg-white px-2 py-1 text-sm" data-user-id="${esc(m.userId)}" data-email="${esc(m.email)}">
            ${MEMBER_ROLES.map((r) => `<option value="${r}"${r === m.role ? ' selected' : ''}>${r}</option>`).join('')}
          </select>
        </td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatTime(m.joinedAt))}</td>
        <td class="px-4 py-3 text-right whitespace-nowrap">
          <button type="button" class="member-revoke ${BTN_ROW}" data-user-id="${esc(m.userId)}" data-email="${esc(m.email)}" title="Sign this member out of every active device. Their workspace membership is preserved.">Revoke sessions</button>
          <button type="button" class="member-remove ${BTN_ROW_CORAL}" data-user-id="${esc(m.userId)}" data-email="${esc(m.email)}">Remove</button>
        </td>
      </tr>`).join('');
    const rows = tbody.querySelectorAll('tr');
    store.members.forEach((m, i) => {
      const row = rows[i];
      const select = row.querySelector('.member-role');
      if (!MEMBER_ROLES.includes(m.role)) select.selectedIndex = -1;
      select.addEventListener('change', async () => {
        const role = select.value;
        try {
          await call('team_member_role_change', { teamId, userId: m.userId, role });
          m.role = role;
          showToast(`Role updated to ${role}`, 'success');
        } catch (err) {
          // The select shows the role the member still has.
          if (MEMBER_ROLES.includes(m.role)) select.value = m.role;
          else select.selectedIndex = -1;
          showToast(`Role change failed: ${serviceMessage(err)}`, 'error');
        }
      });
      row.querySelector('.member-remove').addEventListener('click', async () => {
        const live = routeTicket();
        const who = m.email || m.userId;
        if (!window.confirm(String(words`Remove ${who} from the workspace?`))) return;
        try {
          await call('team_member_remove', { teamId, userId: m.userId });
          showToast(m.email ? words`${m.email} removed` : 'Member removed', 'success');
          await renderTeamMembers(live);
        } catch (err) {
          showToast(`Remove failed: ${serviceMessage(err)}`, 'error');
        }
      });
      row.querySelector('.member-revoke').addEventListener('click', () => {
        const email = m.email || m.userId;
        openTypedConfirm({
          title: 'Revoke all sessions',
          message: words`Sign ${email} out of every active device. Their workspace membership is preserved; they'll be asked to sign in again.`,
          expected: email,
          dangerLabel: 'Revoke sessions',
          onConfirm: async () => {
            try {
              await call('team_member_revoke_sessions', { teamId, userId: m.userId });
              showToast(words`${email} signed out of every device`, 'success');
            } catch (err) {
              showToast(`Revoke failed: ${serviceMessage(err)}`, 'error');
            }
          },
        });
      });
    });
  }

  function openInviteModal() {
    byId('invite-email').value = '';
    byId('invite-role').value = 'developer';
    openModal('modal-invite');
  }

  async function submitInvite() {
    const live = routeTicket();
    const email = byId('invite-email').value.trim();
    const role = byId('invite-role').value;
    if (!email) {
      showToast('Email is required', 'error');
      return;
    }
    const team = store.currentTeam;
    if (!team) {
      showToast('No active workspace', 'error');
      return;
    }
    try {
      await call('team_invitation_create', { teamId: team.id, email, role });
      showToast(words`Invitation sent to ${email}`, 'success');
      closeModal('modal-invite');
      if (location.hash.endsWith('/invitations')) await renderTeamInvitations(live);
    } catch (err) {
      showToast(`Invite failed: ${serviceMessage(err)}`, 'error');
    }
  }

  async function renderTeamInvitations(live = routeTicket()) {
    const team = store.currentTeam;
    if (!team) return;
    const teamId = team.id;
    const list = await call('team_invitations_list', { teamId });
    if (!live()) return;
    store.invitations = Array.isArray(list) ? list : [];
    const tbody = byId('team-invitations-body');
    if (!tbody) return;
    if (store.invitations.length === 0) {
      messageRow(tbody, 4, { text: 'No pending invitations.' });
      return;
    }
    tbody.innerHTML = store.invitations.map((inv) => `
      <tr>
        <td class="px-4 py-3">${svc(inv.email, { clip: true, cls: 'max-w-[24rem]' })}</td>
        <td class="px-4 py-3">${svc(inv.role, { clip: true, cls: 'max-w-[8rem]' })}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatTime(inv.expiresAt))}</td>
        <td class="px-4 py-3 text-right"><button type="button" class="invite-revoke ${BTN_ROW_CORAL}" data-invite-id="${esc(inv.id)}">Revoke</button></td>
      </tr>`).join('');
    tbody.querySelectorAll('.invite-revoke').forEach((btn, i) => {
      const inv = store.invitations[i];
      btn.addEventListener('click', async () => {
        const live = routeTicket();
        try {
          await call('team_invitation_revoke', { teamId, inviteId: inv.id });
          showToast('Invitation revoked', 'success');
          await renderTeamInvitations(live);
        } catch (err) {
          showToast(`Revoke failed: ${serviceMessage(err)}`, 'error');
        }
      });
    });
  }

  // Shows the one-time display exactly when the kept secret belongs to `teamId`.
  function syncTokenSecretBox(teamId) {
    const box = byId('team-token-secret');
    const value = byId('team-token-secret-value');
    if (!box || !value) return;
    const mine = store.lastCreatedTokenSecret !== null && store.lastCreatedTokenTeamId === teamId;
    box.hidden = !mine;
    value.textContent = mine ? store.lastCreatedTokenSecret : '';
  }

  function keepTokenSecret(teamId, created) {
    store.lastCreatedTokenSecret = (created && created.token) || '';
    store.lastCreatedTokenTeamId = teamId;
    if (store.currentTeam && store.currentTeam.id === teamId) syncTokenSecretBox(teamId);
  }

  async function copyTokenSecret() {
    const secret = store.lastCreatedTokenSecret;
    if (secret === null || !store.currentTeam || store.lastCreatedTokenTeamId !== store.currentTeam.id) return;
    try {
      await copyText(secret);
      showToast('Token copied', 'success');
    } catch {
      showToast('Copy failed — select and copy manually.', 'error');
    }
  }

  function dismissTokenSecret() {
    store.lastCreatedTokenSecret = null;
    store.lastCreatedTokenTeamId = null;
    byId('team-token-secret').hidden = true;
    byId('team-token-secret-value').textContent = '';
  }

  async function renderTeamTokens(live = routeTicket()) {
    const team = store.currentTeam;
    if (!team) return;
    const teamId = team.id;
    const list = await call('team_tokens_list', { teamId });
    if (!live()) return;
    store.tokens = Array.isArray(list) ? list : [];
    syncTokenSecretBox(teamId);
    const tbody = byId('team-tokens-body');
    if (!tbody) return;
    if (store.tokens.length === 0) {
      messageRow(tbody, 5, { text: 'No tokens yet.' });
      return;
    }
    tbody.innerHTML = store.tokens.map((t) => `
      <tr>
        <td class="px-4 py-3">${svc(t.name || '—', { clip: true, cls: 'max-w-[14rem]' })}</td>
        <td class="px-4 py-3">${svc(t.prefix, { clip: true, cls: 'max-w-[8rem] font-mono text-xs' })}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatTime(t.createdAt))}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(t.expiresAt ? formatTime(t.expiresAt) : 'never')}</td>
        <td class="px-4 py-3 text-right whitespace-nowrap">
          <button type="button" class="token-rotate ${BTN_ROW}" data-prefix="${esc(t.prefix)}" title="Rotate this token. The old secret stops working immediately and a new one is issued.">Rotate</button>
          <button type="button" class="token-revoke ${BTN_ROW_CORAL}" data-prefix="${esc(t.prefix)}">Revoke</button>
        </td>
      </tr>`).join('');
    const rows = tbody.querySelectorAll('tr');
    store.tokens.forEach((t, i) => {
      const prefix = t.prefix;
      rows[i].querySelector('.token-revoke').addEventListener('click', async () => {
        const live = routeTicket();
        if (!window.confirm(String(words`Revoke token ${prefix}? Any CLI/GUI session using it will disconnect.`))) return;
        try {
          await call('team_token_revoke', { teamId, prefix });
          showToast('Token revoked', 'success');
          await renderTeamTokens(live);
        } catch (err) {
          showToast(`Revoke failed: ${serviceMessage(err)}`, 'error');
        }
      });
      rows[i].querySelector('.token-rotate').addEventListener('click', async () => {
        const live = routeTicket();
        if (!window.confirm(String(words`Rotate token ${prefix}? The old secret stops working immediately. A new secret is shown once.`))) return;
        try {
          const created = await call('team_token_rotate', { teamId, prefix });
          showToast('Token rotated', 'success');
          keepTokenSecret(teamId, created);
          await renderTeamTokens(live);
        } catch (err) {
          showToast(`Rotate failed: ${serviceMessage(err)}`, 'error');
        }
      });
    });
  }

  function openCreateTokenModal() {
    byId('create-token-name').value = '';
    openModal('modal-create-token');
  }

  async function submitCreateToken() {
    const live = routeTicket();
    const name = byId('create-token-name').value.trim();
    const team = store.currentTeam;
    if (!team) {
      showToast('No active workspace', 'error');
      return;
    }
    let created;
    try {
      created = await call('team_token_create', { teamId: team.id, name: name || 'cli-token' });
    } catch (err) {
      showToast(`Create token failed: ${serviceMessage(err)}`, 'error');
      return;
    }
    closeModal('modal-create-token');
    keepTokenSecret(team.id, created);
    try {
      await renderTeamTokens(live);
    } catch (err) {
      showToast(`Create token failed: ${serviceMessage(err)}`, 'error');
    }
  }

  async function renderTeamAudit(live = routeTicket()) {
    const team = store.currentTeam;
    if (!team) return;
    const list = await call('team_audit_query', { teamId: team.id, since: null });
    if (!live()) return;
    store.auditEvents = Array.isArray(list) ? list : [];
    const tbody = byId('team-audit-body');
    if (!tbody) return;
    if (store.auditEvents.length === 0) {
      messageRow(tbody, 4, { text: 'No audit events yet.' });
      return;
    }
    tbody.innerHTML = store.auditEvents.map((e) => {
      const actor = e.actorUserId || e.actorType || '';
      const target = (e.targetType ? `${e.targetType}:` : '') + (e.targetId || '');
      return `
        <tr>
          <td class="px-4 py-3 whitespace-nowrap text-neutral-600">${esc(formatTime(e.occurredAt))}</td>
          <td class="px-4 py-3">${svc(e.action, { clip: true, cls: 'max-w-[16rem] font-mono text-xs' })}</td>
          <td class="px-4 py-3">${svc(actor, { clip: true, cls: 'max-w-[12rem] font-mono text-xs' })}</td>
          <td class="px-4 py-3">${svc(target, { clip: true, cls: 'max-w-[12rem] font-mono text-xs' })}</td>
        </tr>`;
    }).join('');
  }

  // Active ferrows, subdomains, custom domains, billing ----------------------------------

  const SUBDOMAIN_RE = /^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/;
  const DOMAIN_LABEL = '[a-z0-9](?:[a-z0-9-]*[a-z0-9])?';
  const DOMAIN_RE = new RegExp(`^${DOMAIN_LABEL}(?:\\.${DOMAIN_LABEL})+$`);

  // A link cell whose click opens `url` with the system browser; the address
  // stays data of the handler.
  function attachOpenLinks(tbody, urls) {
    tbody.querySelectorAll('.ferrow-url').forEach((a, i) => {
      a.addEventListener('click', (event) => {
        event.preventDefault();
        if (urls[i]) openExternal(urls[i]);
      });
    });
  }

  async function renderTeamActiveFerrows(live = routeTicket()) {
    const tbody = byId('team-active-ferrows-body');
    const team = store.currentTeam;
    if (!tbody || !team) return;
    const teamId = team.id;
    messageRow(tbody, 6, { text: 'Loading…' });
    let list;
    try {
      list = await call('team_active_ferrows_list', { teamId });
    } catch (err) {
      if (live()) messageRow(tbody, 6, { text: `Failed to load: ${serviceMessage(err)}`, coral: true });
      return;
    }
    if (!live()) return;
    const ferrows = Array.isArray(list) ? list : [];
    if (ferrows.length === 0) {
      messageRow(tbody, 6, { text: 'No active ferrows right now.' });
      return;
    }
    tbody.innerHTML = ferrows.map((f) => `
      <tr>
        <td class="px-4 py-3"><a href="#" class="ferrow-url text-teal hover:underline">${svc(f.url || '—', { clip: true, cls: 'max-w-[18rem]' })}</a></td>
        <td class="px-4 py-3">${svc(f.protocol || '—', { clip: true, cls: 'max-w-[6rem]' })}</td>
        <td class="px-4 py-3">${svc(f.createdByName || f.createdByEmail || f.userId || '—', { clip: true, cls: 'max-w-[12rem]' })}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatRelativeOrDash(f.startedAt))}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatRelativeOrDash(f.lastHeartbeat))}</td>
        <td class="px-4 py-3 text-right">${f.id ? `<button type="button" class="ferrow-inspect ${BTN_ROW}">Inspect</button>` : ''}</td>
      </tr>`).join('');
    attachOpenLinks(tbody, ferrows.map((f) => f.url));
    // Each live ferrow leads to its shared Inspector.
    const rows = tbody.querySelectorAll('tr');
    ferrows.forEach((f, i) => {
      const btn = rows[i].querySelector('.ferrow-inspect');
      if (btn) btn.addEventListener('click', () => goToHash(`#/teams/${teamId}/ferrows/${f.id}/inspect`));
    });
  }

  async function renderTeamSubdomains(live = routeTicket()) {
    const tbody = byId('team-subdomains-body');
    const team = store.currentTeam;
    if (!tbody || !team) return;
    const teamId = team.id;
    let list;
    try {
      list = await call('team_subdomains_list', { teamId });
    } catch (err) {
      if (live()) messageRow(tbody, 4, { text: `Failed to load: ${serviceMessage(err)}`, coral: true });
      return;
    }
    if (!live()) return;
    store.subdomains = Array.isArray(list) ? list : [];
    if (store.subdomains.length === 0) {
      messageRow(tbody, 4, { text: 'No subdomains reserved yet. Click + Claim subdomain to reserve one.' });
      return;
    }
    tbody.innerHTML = store.subdomains.map((s) => `
      <tr>
        <td class="px-4 py-3 whitespace-nowrap font-mono text-sm"><span dir="auto" class="svc inline-block max-w-[20rem] truncate align-bottom" title="${esc(s.subdomain)}">${esc(s.subdomain)}</span><span class="text-neutral-400">.${esc(DEFAULT_BASE_DOMAIN)}</span></td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatTime(s.reservedAt))}</td>
        <td class="px-4 py-3">${svc(s.reservedBy || '—', { clip: true, cls: 'max-w-[10rem] font-mono text-xs' })}</td>
        <td class="px-4 py-3 text-right"><button type="button" class="subdomain-release ${BTN_ROW_CORAL}" data-subdomain="${esc(s.subdomain)}">Release</button></td>
      </tr>`).join('');
    const subdomains = store.subdomains;
    tbody.querySelectorAll('.subdomain-release').forEach((btn, i) => {
      const name = subdomains[i].subdomain;
      btn.addEventListener('click', async () => {
        const live = routeTicket();
        if (!window.confirm(String(words`Release ${`${name}.${DEFAULT_BASE_DOMAIN}`}? Anyone can claim it next.`))) return;
        try {
          await call('team_subdomain_release', { teamId, subdomain: name });
          showToast(words`Released ${name}`, 'success');
          await renderTeamSubdomains(live);
        } catch (err) {
          showToast(`Release failed: ${serviceMessage(err)}`, 'error');
        }
      });
    });
  }

  async function claimTeamSubdomain() {
    const live = routeTicket();
    const team = store.currentTeam;
    if (!team) {
      showToast('No active workspace', 'error');
      return;
    }
    const answer = window.prompt(`Subdomain to claim (lowercase letters, numbers, hyphens — no dot, no .${DEFAULT_BASE_DOMAIN} suffix):`);
    if (!answer) return;
    const name = answer.trim().toLowerCase();
    if (!name) return;
    if (!SUBDOMAIN_RE.test(name)) {
      showToast('Invalid subdomain. Use 3-63 lowercase letters / numbers / hyphens.', 'error');
      return;
    }
    try {
      const record = await call('team_subdomain_claim', { teamId: team.id, subdomain: name });
      showToast(words`Reserved ${`${record && record.subdomain}.${DEFAULT_BASE_DOMAIN}`}`, 'success');
      await renderTeamSubdomains(live);
    } catch (err) {
      showToast(`Claim failed: ${serviceMessage(err)}`, 'error');
    }
  }

  function customDomainStatusBadge(domain) {
    const value = String(domain.verificationStatus || domain.status || 'pending').toLowerCase();
    const colours = {
      verified: 'bg-success/15 text-success ring-success/40',
      pending: 'bg-warning/15 text-warning ring-warning/40',
      failed: 'bg-coral/15 text-coral ring-coral/40',
      active: 'bg-success/15 text-success ring-success/40',
    };
    const look = colours[value] || 'bg-neutral-100 text-neutral-600 ring-neutral-300';
    return `<span class="inline-flex items-center rounded-full px-2 py-0.5 text-[11px] font-medium ring-1 ring-inset ${look}">${esc(value)}</span>`;
  }

  async function renderTeamCustomDomains(live = routeTicket()) {
    const tbody = byId('team-custom-domains-body');
    const team = store.currentTeam;
    if (!tbody || !team) return;
    const teamId = team.id;
    let list;
    try {
      list = await call('team_custom_domains_list', { teamId });
    } catch (err) {
      if (live()) messageRow(tbody, 4, { text: `Failed to load: ${serviceMessage(err)}`, coral: true });
      return;
    }
    if (!live()) return;
    store.customDomains = Array.isArray(list) ? list : [];
    if (store.customDomains.length === 0) {
      messageRow(tbody, 4, { text: 'No custom domains attached. Click + Add domain to bring your own.' });
      return;
    }
    tbody.innerHTML = store.customDomains.map((d) => `
      <tr>
        <td class="px-4 py-3">
          ${svc(d.domain || '—', { clip: true, cls: 'max-w-[18rem] font-mono text-sm' })}
          ${svc(d.provider || DEFAULT_DOMAIN_PROVIDER, { clip: true, cls: 'max-w-[18rem] text-xs text-neutral-500' })}
        </td>
        <td class="px-4 py-3">${customDomainStatusBadge(d)}</td>
        <td class="px-4 py-3">
          <div class="flex items-center gap-2">
            <code dir="auto" class="svc svc-clip max-w-[14rem] rounded bg-neutral-100 px-1.5 py-0.5 font-mono text-xs text-neutral-700" title="${esc(d.cnameTarget || '—')}">${esc(d.cnameTarget || '—')}</code>
            ${d.cnameTarget ? `<button type="button" class="cd-copy ${BTN_ROW}" title="Copy CNAME target" data-target="${esc(d.cnameTarget)}">Copy</button>` : ''}
          </div>
        </td>
        <td class="px-4 py-3 text-right whitespace-nowrap">
          ${d.verificationStatus !== 'verified' ? `<button type="button" class="cd-verify ${BTN_ROW_TEAL}" data-domain-id="${esc(d.id)}">Verify now</button>` : ''}
          <button type="button" class="cd-remove ${BTN_ROW_CORAL}" data-domain-id="${esc(d.id)}" data-domain="${esc(d.domain)}">Remove</button>
        </td>
      </tr>`).join('');
    const rows = tbody.querySelectorAll('tr');
    store.customDomains.forEach((d, i) => {
      const row = rows[i];
      const copy = row.querySelector('.cd-copy');
      if (copy) copy.addEventListener('click', async () => {
        try {
          await copyText(d.cnameTarget);
          showToast('CNAME target copied', 'success');
        } catch {
          showToast('Copy failed — select and copy manually.', 'error');
        }
      });
      const verify = row.querySelector('.cd-verify');
      if (verify) verify.addEventListener('click', async () => {
        const live = routeTicket();
        verify.disabled = true;
        verify.textContent = 'Checking…';
        try {
          const rec = await call('team_custom_domain_verify', { teamId, domainId: d.id });
          if (rec && rec.verificationStatus === 'verified') {
            showToast(words`${d.domain} is verified ✓`, 'success');
          } else {
            showToast(words`Status: ${(rec && rec.verificationStatus) || 'pending'} — DNS may take a few minutes to propagate.`, 'info');
          }
          await renderTeamCustomDomains(live);
        } catch (err) {
          showToast(`Verify failed: ${serviceMessage(err)}`, 'error');
          verify.disabled = false;
          verify.textContent = 'Verify now';
        }
      });
      row.querySelector('.cd-remove').addEventListener('click', () => {
        openTypedConfirm({
          title: 'Remove custom domain',
          message: words`Detach ${d.domain} from this workspace. The CNAME in your DNS will start returning 404 until you re-add the domain or repoint the record.`,
          expected: d.domain,
          dangerLabel: 'Remove domain',
          onConfirm: async () => {
            const live = routeTicket();
            try {
              await call('team_custom_domain_delete', { teamId, domainId: d.id });
              showToast(words`${d.domain} removed`, 'success');
              await renderTeamCustomDomains(live);
            } catch (err) {
              showToast(`Remove failed: ${serviceMessage(err)}`, 'error');
            }
          },
        });
      });
    });
  }

  function openAddCustomDomainModal() {
    const input = byId('add-cd-domain');
    input.value = '';
    openModal('modal-add-custom-domain');
    setTimeout(() => input.focus(), 30);
  }

  async function submitAddCustomDomain() {
    const live = routeTicket();
    const team = store.currentTeam;
    if (!team) {
      showToast('No active workspace', 'error');
      return;
    }
    const domain = byId('add-cd-domain').value.trim().toLowerCase();
    if (!DOMAIN_RE.test(domain)) {
      showToast(`Enter a valid domain like ${EXAMPLE_DOMAIN}`, 'error');
      return;
    }
    const btn = byId('add-cd-submit');
    btn.disabled = true;
    btn.textContent = 'Adding…';
    try {
      const rec = await call('team_custom_domain_add', { teamId: team.id, domain });
      const target = rec && rec.cnameTarget;
      const added = (rec && rec.domain) || domain;
      showToast(target ? words`${added} added — point a CNAME at ${target}` : words`${added} added — point a CNAME at the target shown`, 'success', 6000);
      closeModal('modal-add-custom-domain');
      await renderTeamCustomDomains(live);
    } catch (err) {
      showToast(`Add failed: ${serviceMessage(err)}`, 'error');
    } finally {
      btn.disabled = false;
      btn.textContent = 'Add domain';
    }
  }

  function isBillingScopeRefusal(err) {
    return String(err).includes('does not have the billing:');
  }

  function teamBillingWebURL(team) {
    return team && team.slug
      ? `${WEBSITE_ORIGIN}/account/teams/${encodeURIComponent(team.slug)}/billing`
      : `${WEBSITE_ORIGIN}/account/teams`;
  }

  function setBillingWebNotice(show) {
    const el = byId('team-billing-web-notice');
    if (el) el.hidden = !show;
  }

  async function renderTeamBilling(live = routeTicket()) {
    const team = store.currentTeam;
    if (!team) return;
    setBillingWebNotice(false);
    let seatCount = Number(team.seatCount) || 0;
    let plan; let seats; let status;
    try {
      const b = await call('team_billing_status', { teamId: team.id });
      if (!live()) return;
      store.billing = b;
      plan = b.planCode || 'team';
      seats = `${b.seatsUsed || 0} / ${b.seatCount || 0}`;
      status = b.status || '—';
      if (b.seatCount) seatCount = b.seatCount;
    } catch (err) {
      if (!live()) return;
      plan = team.billingPlanCode || 'team';
      seats = `— / ${team.seatCount || 0}`;
      status = team.status || '—';
      if (isBillingScopeRefusal(err)) setBillingWebNotice(true);
      else showToast(`Billing status unavailable: ${serviceMessage(err)}`, 'info');
    }
    setText('team-billing-plan', plan);
    setText('team-billing-seats', seats);
    setText('team-billing-status', status);
    byId('team-billing-seats-input').value = String(seatCount || 1);
    setText('team-billing-seats-current',
      `Currently ${seatCount} seat${seatCount === 1 ? '' : 's'} on this workspace.`);
  }

  async function updateSeats() {
    const live = routeTicket();
    const team = store.currentTeam;
    if (!team) {
      showToast('No active workspace', 'error');
      return;
    }
    const n = parseInt(byId('team-billing-seats-input').value, 10);
    if (!Number.isFinite(n) || n < 1 || n > 100) {
      showToast('Seat count must be between 1 and 100.', 'error');
      return;
    }
    if (!window.confirm(`Set seat count to ${n}? Pro-rata billing applies for the current period.`)) return;
    try {
      const result = await call('team_update_seats', { teamId: team.id, seatCount: n });
      showToast(words`Seats: ${result.previousCount} → ${result.seatCount}`, 'success');
      await renderTeamBilling(live);
    } catch (err) {
      if (isBillingScopeRefusal(err)) {
        setBillingWebNotice(true);
        showToast('Change seats on the website billing page.', 'info');
      } else {
        showToast(`Update failed: ${serviceMessage(err)}`, 'error');
      }
    }
  }

  // ---- personal pages ----------------------------------------------------------

  let personalProfileCache = null;
  let personalUsageCache = null;

  const PERSONAL_TOKEN_EXPIRY = [['', 'Default'], ['30d', '30 days'], ['90d', '90 days'], ['1y', '1 year'], ['never', 'Never']];

  function mountPersonalPages() {
    const tabs = [
      ['Overview', '#/personal'], ['Active ferrows', '#/personal/active-ferrows'], ['CLI tokens', '#/personal/tokens'],
      ['Subdomains', '#/personal/subdomains'], ['Custom domains', '#/personal/custom-domains'],
    ];
    fill('personal-page-chrome', `
      <div class="mx-auto max-w-6xl px-6 pt-8">
        <div class="flex flex-wrap items-start justify-between gap-4">
          <div class="min-w-0 flex-1">
            <h1 id="personal-name" dir="auto" class="svc svc-clip text-2xl font-medium">Personal account</h1>
            <div id="personal-email" dir="auto" class="svc svc-clip mt-1 text-sm text-neutral-500"></div>
          </div>
          <span id="personal-plan" dir="auto" class="svc ${PILL} max-w-[12rem] shrink-0 truncate">—</span>
        </div>
        <nav class="mt-5 flex flex-wrap gap-2" aria-label="Personal account">
          ${tabs.map(([label, route]) => `<a href="${route}" class="personal-subnav rounded-lg border px-3 py-1.5 text-sm border-neutral-200 text-neutral-700 hover:bg-neutral-100" data-route="${route}">${label}</a>`).join('')}
        </nav>
      </div>`);

    const stat = (label, id, subId = '') => `
      <div class="rounded-xl border border-neutral-200 bg-white p-5">
        <div class="text-xs uppercase tracking-wide text-neutral-500">${label}</div>
        <div id="${id}" class="mt-2 text-xl font-medium">—</div>
        ${subId ? `<div id="${subId}" class="mt-1 text-xs text-neutral-500"></div>` : ''}
      </div>`;
    const field = (label, id) => `
      <div><dt class="text-xs uppercase tracking-wide text-neutral-500">${label}</dt><dd id="${id}" class="mt-1 break-all text-sm">—</dd></div>`;
    fill('page-personal-home', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        <nav class="mb-4 text-sm text-neutral-900" aria-label="Breadcrumb">Personal</nav>
        <div class="grid gap-4 md:grid-cols-3">
          ${stat('Plan', 'personal-stat-plan')}
          ${stat('Bandwidth this month', 'personal-stat-bandwidth', 'personal-stat-bandwidth-sub')}
          ${stat('Active ferrows', 'personal-stat-ferrows')}
        </div>
        <div class="mt-6 rounded-xl border border-neutral-200 bg-white p-5">
          <h2 class="mb-4 font-medium">Profile</h2>
          <dl class="grid gap-4 sm:grid-cols-2">
            ${field('Email', 'personal-profile-email')}
            ${field('Name', 'personal-profile-name')}
            ${field('Plan', 'personal-profile-plan')}
            ${field('User ID', 'personal-profile-id')}
          </dl>
        </div>
      </div>`);

    fill('page-personal-active-ferrows', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${personalCrumbs('Active ferrows')}
        ${pageHead('Active ferrows', 'Ferrows currently live across every machine where you have a ferows client connected. Updated from server heartbeats (≤2 minute lag).', `<button type="button" id="personal-active-ferrows-refresh" class="${BTN_OUTLINE}">Refresh</button>`)}
        ${tableBox('personal-active-ferrows-body', ['URL', 'Protocol', 'Started', 'Last heartbeat'])}
      </div>`);

    fill('page-personal-tokens', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${personalCrumbs('Tokens')}
        ${pageHead('CLI tokens', '', `<button type="button" id="personal-token-new-btn" class="${BTN_DARK}">+ New token</button>`)}
        ${tableBox('personal-tokens-body', ['Name', 'Prefix', 'Last used', 'Expires', 'Created', ''])}
      </div>`);

    fill('page-personal-subdomains', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${personalCrumbs('Subdomains')}
        ${pageHead('Subdomains', '')}
        ${tableBox('personal-subdomains-body', ['Subdomain', 'Status', 'Last active', 'Created', ''])}
      </div>`);

    fill('page-personal-custom-domains', `
      <div class="mx-auto max-w-6xl px-6 py-6">
        ${personalCrumbs('Custom domains')}
        ${pageHead('Custom domains', '', `<button type="button" id="personal-cd-add-btn" class="${BTN_DARK}">+ Add domain</button>`)}
        ${tableBox('personal-custom-domains-body', ['Domain', 'Status', 'SSL', 'Verification', ''])}
      </div>`);

    fill('modal-personal-token', dialogCard('New personal token', `
      <p class="mt-2 text-sm text-neutral-600">Used by the CLI and engine for ferrow auth. The secret is shown <strong>once</strong>.</p>
      <div id="personal-token-form">
        <label class="mt-4 block text-sm text-neutral-700" for="personal-token-name">Name <span class="text-coral">*</span></label>
        <input id="personal-token-name" type="text" placeholder="laptop, ci-bot, …" class="${INPUT}">
        <label class="mt-3 block text-sm text-neutral-700" for="personal-token-expiry">Expires</label>
        <select id="personal-token-expiry" class="${INPUT}">
          ${PERSONAL_TOKEN_EXPIRY.map(([v, l]) => `<option value="${v}">${l}</option>`).join('')}
        </select>
      </div>
      <div id="personal-token-result" hidden>
        <p class="mt-4 text-sm font-medium">Copy your token now — it won't be shown again.</p>
        <div class="mt-2 flex gap-2">
          <input id="personal-token-secret" type="text" readonly class="${INPUT} mt-0 font-mono text-xs">
          <button type="button" id="personal-token-copy" class="${BTN_OUTLINE}">Copy</button>
        </div>
      </div>
      <div class="mt-6 flex justify-end gap-2">
        <button type="button" id="personal-token-cancel" class="${BTN_OUTLINE}">Cancel</button>
        <button type="button" id="personal-token-create" class="${BTN_DARK}">Create</button>
        <button type="button" id="personal-token-done" class="${BTN_DARK}" hidden>Done</button>
      </div>`));

    fill('modal-personal-cd', dialogCard('Add custom domain', `
      <p class="mt-2 text-sm text-neutral-600">After adding, point your DNS at the verification record below.</p>
      <label class="mt-4 block text-sm text-neutral-700" for="personal-cd-domain">Domain <span class="text-coral">*</span></label>
      <input id="personal-cd-domain" type="text" placeholder="${esc(EXAMPLE_DOMAIN)}" autocomplete="off" class="${INPUT} font-mono">
      <div class="mt-6 flex justify-end gap-2">
        <button type="button" id="personal-cd-cancel" class="${BTN_OUTLINE}">Cancel</button>
        <button type="button" id="personal-cd-submit" class="${BTN_DARK}">Add domain</button>
      </div>`));

    on('personal-active-ferrows-refresh', 'click', () => renderPersonalActiveFerrows());
    on('personal-token-new-btn', 'click', openPersonalTokenModal);
    on('personal-token-cancel', 'click', closePersonalTokenModal);
    on('personal-token-create', 'click', createPersonalToken);
    on('personal-token-copy', 'click', copyPersonalTokenSecret);
    on('personal-token-done', 'click', () => {
      closePersonalTokenModal();
      renderPersonalTokens();
    });
    on('personal-cd-add-btn', 'click', () => {
      const input = byId('personal-cd-domain');
      input.value = '';
      openModal('modal-personal-cd');
      setTimeout(() => input.focus(), 30);
    });
    on('personal-cd-cancel', 'click', () => closeModal('modal-personal-cd'));
    on('personal-cd-submit', 'click', addPersonalCustomDomain);
  }

  function highlightPersonalSubnav(route) {
    const target = route === 'personal-home' ? '#/personal' : `#/personal/${String(route).replace(/^personal-/, '')}`;
    for (const link of document.querySelectorAll('.personal-subnav')) {
      styleSubnavLink(link, link.dataset.route === target);
    }
  }

  const joinedName = (p) => [p && p.firstName, p && p.lastName].filter((s) => s).join(' ');

  async function renderPersonalChrome(live = routeTicket()) {
    let profile;
    try {
      profile = await call('personal_profile_get', {});
    } catch (err) {
      console.warn('personal profile unavailable:', err);
      return;
    }
    if (!live()) return;
    personalProfileCache = profile;
    setClipped('personal-name', joinedName(profile) || profile.email || 'Personal account');
    setClipped('personal-email', profile.email || '');
    setClipped('personal-plan', profile.currentPlan || '—');
  }

  async function renderPersonalHome(live = routeTicket()) {
    if (!personalProfileCache) {
      try {
        const profile = await call('personal_profile_get', {});
        if (!live()) return;
        personalProfileCache = profile;
      } catch {
        if (!live()) return;
      }
    }
    const p = personalProfileCache || {};
    setText('personal-profile-email', p.email || '—');
    setText('personal-profile-name', joinedName(p) || '—');
    setText('personal-profile-plan', p.currentPlan || '—');
    setText('personal-profile-id', p.id || '—');

    try {
      const usage = await call('personal_usage_summary', {});
      if (!live()) return;
      personalUsageCache = usage;
    } catch (err) {
      if (!live()) return;
      console.warn('usage summary unavailable:', err);
    }
    const u = personalUsageCache || {};
    setText('personal-stat-plan', u.planName || p.currentPlan || '—');
    setText('personal-stat-bandwidth', `${(Number(u.bandwidthUsedGb) || 0).toFixed(1)} GB`);
    setText('personal-stat-bandwidth-sub', u.bandwidthLimitGb > 0 ? `of ${u.bandwidthLimitGb} GB / mo` : '');
    const active = Number(u.ferrowsActive) || 0;
    setText('personal-stat-ferrows', u.ferrowsMax > 0 ? `${active} / ${u.ferrowsMax}` : `${active}`);
  }

  async function renderPersonalActiveFerrows(live = routeTicket()) {
    const tbody = byId('personal-active-ferrows-body');
    if (!tbody) return;
    messageRow(tbody, 4, { text: 'Loading…' });
    let list;
    try {
      list = await call('personal_active_ferrows_list', {});
    } catch (err) {
      if (live()) messageRow(tbody, 4, { text: `Failed to load: ${serviceMessage(err)}`, coral: true });
      return;
    }
    if (!live()) return;
    const ferrows = Array.isArray(list) ? list : [];
    if (ferrows.length === 0) {
      messageRow(tbody, 4, { text: 'No active ferrows right now.' });
      return;
    }
    tbody.innerHTML = ferrows.map((f) => `
      <tr>
        <td class="px-4 py-3"><a href="#" class="ferrow-url text-teal hover:underline">${svc(f.url || '—', { clip: true, cls: 'max-w-[28rem]' })}</a></td>
        <td class="px-4 py-3">${svc(f.protocol || '—', { clip: true, cls: 'max-w-[6rem]' })}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatRelativeOrDash(f.startedAt))}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatRelativeOrDash(f.lastHeartbeat))}</td>
      </tr>`).join('');
    attachOpenLinks(tbody, ferrows.map((f) => f.url));
  }

  async function renderPersonalTokens(live = routeTicket()) {
    const tbody = byId('personal-tokens-body');
    if (!tbody) return;
    messageRow(tbody, 6, { text: 'Loading…' });
    let list;
    try {
      list = await call('personal_tokens_list', {});
    } catch (err) {
      if (live()) messageRow(tbody, 6, { text: `Failed to load: ${serviceMessage(err)}`, coral: true });
      return;
    }
    if (!live()) return;
    const tokens = Array.isArray(list) ? list : [];
    if (tokens.length === 0) {
      messageRow(tbody, 6, { html: 'No personal tokens yet. Click <strong>+ New token</strong> to create one.' });
      return;
    }
    tbody.innerHTML = tokens.map((t) => `
      <tr>
        <td class="px-4 py-3">${svc(t.name || '—', { clip: true, cls: 'max-w-[14rem]' })}</td>
        <td class="px-4 py-3">${svc(t.prefix, { clip: true, cls: 'max-w-[8rem] font-mono text-xs' })}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(t.lastUsedAt ? formatRelativeOrDash(t.lastUsedAt) : 'never')}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatDateOrDash(t.expiresAt))}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatDateOrDash(t.createdAt))}</td>
        <td class="px-4 py-3 text-right"><button type="button" class="ptoken-revoke ${BTN_ROW_CORAL}" data-token-id="${esc(t.id)}" data-name="${esc(t.name)}">Revoke</button></td>
      </tr>`).join('');
    tbody.querySelectorAll('.ptoken-revoke').forEach((btn, i) => {
      const t = tokens[i];
      btn.addEventListener('click', async () => {
        const live = routeTicket();
        if (!window.confirm(String(words`Revoke token "${t.name}"? This cannot be undone.`))) return;
        btn.disabled = true;
        try {
          await call('personal_token_revoke', { tokenId: t.id });
          showToast('Token revoked', 'success');
          await renderPersonalTokens(live);
        } catch (err) {
          showToast(`Revoke failed: ${serviceMessage(err)}`, 'error');
          btn.disabled = false;
        }
      });
    });
  }

  function setPersonalTokenStage(result) {
    byId('personal-token-form').hidden = result;
    byId('personal-token-result').hidden = !result;
    byId('personal-token-create').hidden = result;
    byId('personal-token-cancel').hidden = result;
    byId('personal-token-done').hidden = !result;
  }

  function openPersonalTokenModal() {
    byId('personal-token-name').value = '';
    byId('personal-token-expiry').value = '';
    byId('personal-token-secret').value = '';
    setPersonalTokenStage(false);
    openModal('modal-personal-token');
    setTimeout(() => byId('personal-token-name').focus(), 30);
  }

  // Closing forgets the shown secret: it is never kept past its dialog.
  function closePersonalTokenModal() {
    byId('personal-token-secret').value = '';
    closeModal('modal-personal-token');
  }

  async function createPersonalToken() {
    const name = byId('personal-token-name').value.trim();
    if (!name) {
      showToast('Name is required', 'error');
      return;
    }
    const expiry = byId('personal-token-expiry').value || null;
    const btn = byId('personal-token-create');
    const label = btn.textContent;
    btn.disabled = true;
    btn.textContent = 'Creating…';
    try {
      const created = await call('personal_token_create', { name, scopes: [], expiresIn: expiry });
      byId('personal-token-secret').value = (created && created.token) || '';
      setPersonalTokenStage(true);
    } catch (err) {
      showToast(`Create failed: ${serviceMessage(err)}`, 'error');
    } finally {
      btn.disabled = false;
      btn.textContent = label;
    }
  }

  async function copyPersonalTokenSecret() {
    const field = byId('personal-token-secret');
    field.select();
    try {
      await copyText(field.value);
      showToast('Copied', 'success');
    } catch {
      showToast('Copy failed', 'error');
    }
  }

  async function renderPersonalSubdomains(live = routeTicket()) {
    const tbody = byId('personal-subdomains-body');
    if (!tbody) return;
    messageRow(tbody, 5, { text: 'Loading…' });
    let list;
    try {
      list = await call('personal_subdomains_list', {});
    } catch (err) {
      if (live()) messageRow(tbody, 5, { text: `Failed to load: ${serviceMessage(err)}`, coral: true });
      return;
    }
    if (!live()) return;
    const subs = Array.isArray(list) ? list : [];
    if (subs.length === 0) {
      messageRow(tbody, 5, { text: 'No subdomains. Start a ferrow via the CLI or Ferrows page to claim one.' });
      return;
    }
    tbody.innerHTML = subs.map((s) => `
      <tr>
        <td class="px-4 py-3 font-mono text-sm"><div class="svc-clip max-w-[24rem]" title="${esc(s.subdomain)}${s.baseDomain ? `.${esc(s.baseDomain)}` : ''}">${svc(s.subdomain)}${s.baseDomain ? `.${svc(s.baseDomain)}` : ''}</div></td>
        <td class="px-4 py-3">${statusBadge(s.status)}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatRelativeOrDash(s.lastActiveAt))}</td>
        <td class="px-4 py-3 text-neutral-600">${esc(formatDateOrDash(s.createdAt))}</td>
        <td class="px-4 py-3 text-right"><button type="button" class="psub-release ${BTN_ROW_CORAL}" data-subdomain-id="${esc(s.id)}" data-subdomain="${esc(s.subdomain)}">Release</button></td>
      </tr>`).join('');
    tbody.querySelectorAll('.psub-release').forEach((btn, i) => {
      const s = subs[i];
      btn.addEventListener('click', async () => {
        const live = routeTicket();
        if (!window.confirm(String(words`Release "${s.subdomain}"? Anyone else can claim it after.`))) return;
        btn.disabled = true;
        try {
          await call('personal_subdomain_release', { subdomainId: s.id });
          showToast('Subdomain released', 'success');
          await renderPersonalSubdomains(live);
        } catch (err) {
          showToast(`Release failed: ${serviceMessage(err)}`, 'error');
          btn.disabled = false;
        }
      });
    });
  }

  async function renderPersonalCustomDomains(live = routeTicket()) {
    const tbody = byId('personal-custom-domains-body');
    if (!tbody) return;
    messageRow(tbody, 5, { text: 'Loading…' });
    let list;
    try {
      list = await call('personal_custom_domains_list', {});
    } catch (err) {
      if (live()) messageRow(tbody, 5, { text: `Failed to load: ${serviceMessage(err)}`, coral: true });
      return;
    }
    if (!live()) return;
    const domains = Array.isArray(list) ? list : [];
    if (domains.length === 0) {
      messageRow(tbody, 5, { html: 'No custom domains. Click <strong>+ Add domain</strong> to bring your own.' });
      return;
    }
    tbody.innerHTML = domains.map((d) => `
      <tr>
        <td class="px-4 py-3">${svc(d.fullDomain || d.domain, { clip: true, cls: 'max-w-[18rem] font-mono text-sm' })}</td>
        <td class="px-4 py-3">${statusBadge(d.status)}</td>
        <td class="px-4 py-3">${svc(d.sslStatus || '—', { clip: true, cls: 'max-w-[8rem]' })}</td>
        <td class="px-4 py-3"><div dir="auto" class="svc max-w-[16rem] break-all font-mono text-xs">${esc(d.verificationRecord || d.verificationToken || '—')}</div></td>
        <td class="px-4 py-3 text-right whitespace-nowrap">
          <button type="button" class="pcd-verify ${BTN_ROW}" data-domain-id="${esc(d.id)}">Verify</button>
          <button type="button" class="pcd-delete ${BTN_ROW_CORAL}" data-domain-id="${esc(d.id)}" data-domain="${esc(d.fullDomain || d.domain)}">Delete</button>
        </td>
      </tr>`).join('');
    const rows = tbody.querySelectorAll('tr');
    domains.forEach((d, i) => {
      const shown = d.fullDomain || d.domain;
      const verify = rows[i].querySelector('.pcd-verify');
      const del = rows[i].querySelector('.pcd-delete');
      verify.addEventListener('click', async () => {
        const live = routeTicket();
        verify.disabled = true;
        verify.textContent = 'Verifying…';
        try {
          const rec = await call('personal_custom_domain_verify', { domainId: d.id });
          showToast(words`Status: ${rec && rec.status}`, 'success');
          await renderPersonalCustomDomains(live);
        } catch (err) {
          showToast(`Verify failed: ${serviceMessage(err)}`, 'error');
          verify.disabled = false;
          verify.textContent = 'Verify';
        }
      });
      del.addEventListener('click', async () => {
        const live = routeTicket();
        if (!window.confirm(String(words`Delete custom domain "${shown}"?`))) return;
        del.disabled = true;
        try {
          await call('personal_custom_domain_delete', { domainId: d.id });
          showToast('Domain deleted', 'success');
          await renderPersonalCustomDomains(live);
        } catch (err) {
          showToast(`Delete failed: ${serviceMessage(err)}`, 'error');
          del.disabled = false;
        }
      });
    });
  }

  async function addPersonalCustomDomain() {
    const live = routeTicket();
    const domain = byId('personal-cd-domain').value.trim();
    if (!domain) {
      showToast('Domain is required', 'error');
      return;
    }
    const btn = byId('personal-cd-submit');
    btn.disabled = true;
    btn.textContent = 'Adding…';
    try {
      await call('personal_custom_domain_add', { domain });
      showToast('Domain added — see verification record', 'success');
      closeModal('modal-personal-cd');
      await renderPersonalCustomDomains(live);
    } catch (err) {
      showToast(`Add failed: ${serviceMessage(err)}`, 'error');
    } finally {
      btn.disabled = false;
      btn.textContent = 'Add domain';
    }
  }

  // ---- shared Inspector ----------------------------------------------------------

  const INSPECTOR_MAX_BUFFER = 500;
  const INSPECTOR_RENDER_WINDOW = 120;

  const inspectorState = {
    teamId: null,
    ferrowId: null,
    subId: null,
    buffer: [],
    selectedId: null,
    unlisten: null,
    // Whether the feed's connected marker has arrived since set-up.
    connected: false,
    rafPending: false,
    ferrowList: [],
  };

  function mountSharedInspector() {
    fill('page-shared-inspector', `
      <div class="mx-auto max-w-7xl px-6 py-6">
        ${teamCrumbs('Inspector')}
        <div class="mb-4 flex flex-wrap items-center justify-between gap-4">
          <div>
            <h1 class="text-2xl font-medium">Shared Inspector</h1>
            <div class="mt-1 flex items-center gap-2 text-sm text-neutral-600">
              <span id="inspector-conn-badge" class="rounded-full bg-neutral-200 px-2 py-0.5 text-[11px] font-medium text-neutral-700">idle</span>
              <span id="inspector-status-line"></span>
            </div>
          </div>
          <div class="flex items-center gap-3">
            <span id="inspector-buffer-count" class="text-sm text-neutral-500">0 events</span>
            <button type="button" id="inspector-clear-btn" class="${BTN_OUTLINE}">Clear</button>
          </div>
        </div>
        <div class="grid gap-4 lg:grid-cols-[14rem_minmax(0,1fr)_minmax(0,1fr)]">
          <aside class="rounded-xl border border-neutral-200 bg-white p-3">
            <div class="mb-2 text-xs font-medium uppercase tracking-wide text-neutral-500">Ferrows</div>
            <div id="inspector-ferrow-list" class="space-y-1"></div>
          </aside>
          <div id="inspector-stream-container" class="h-[60vh] overflow-y-auto rounded-xl border border-neutral-200 bg-white">
            <div id="inspector-virtual-list"></div>
          </div>
          <div id="inspector-detail-pane" class="h-[60vh] overflow-y-auto rounded-xl border border-neutral-200 bg-white p-4 text-sm"></div>
        </div>
      </div>`);
  }

  function setInspectorStatus(text, kind) {
    setText('inspector-status-line', text);
    const badge = byId('inspector-conn-badge');
    if (!badge) return;
    const looks = {
      ok: ['live', 'bg-success text-white'],
      wait: ['connecting', 'bg-warning/20 text-neutral-800'],
      err: ['error', 'bg-coral text-white'],
    };
    const [label, look] = looks[kind] || ['idle', 'bg-neutral-200 text-neutral-700'];
    badge.textContent = label;
    badge.className = `rounded-full px-2 py-0.5 text-[11px] font-medium ${look}`;
  }

  function teardownInspector() {
    const unlisten = inspectorState.unlisten;
    inspectorState.unlisten = null;
    if (unlisten) {
      Promise.resolve(unlisten).then((fn) => { if (typeof fn === 'function') fn(); }).catch(() => {});
    }
    const subId = inspectorState.subId;
    inspectorState.subId = null;
    if (subId) unsubscribeInspector(subId);
  }

  function unsubscribeInspector(subId) {
    call('unsubscribe_shared_inspector', { subId })
      .catch((err) => console.warn('unsubscribe_shared_inspector failed:', err));
  }

  function onInspectorEvent(event) {
    let payload = event ? event.payload : undefined;
    if (typeof payload === 'string') {
      try {
        payload = JSON.parse(payload);
      } catch {
        return;
      }
    }
    if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return;
    if (payload.__meta__ === 'connected') {
      inspectorState.connected = true;
      setInspectorStatus('Connected — streaming live traffic', 'ok');
      return;
    }
    pushInspectorEvent(payload);
  }

  async function renderSharedInspector(teamId, ferrowId, live = routeTicket()) {
    teardownInspector();
    inspectorState.teamId = teamId;
    inspectorState.ferrowId = ferrowId;
    inspectorState.buffer = [];
    inspectorState.selectedId = null;
    inspectorState.connected = false;

    populateBreadcrumbs(teamId);
    for (const link of document.querySelectorAll('.team-subnav')) styleSubnavLink(link, false);
    setInspectorStatus(words`Preparing inspector for ${String(ferrowId).slice(0, 8)}…`, 'idle');

    inspectorState.ferrowList = [{ id: ferrowId, url: null }];
    const list = byId('inspector-ferrow-list');
    if (list) {
      list.innerHTML = `
        <div class="rounded-lg bg-neutral-900 px-3 py-2 text-ivory">
          <div dir="auto" class="inspector-ferrow-id svc truncate font-mono text-xs"></div>
          <div class="text-xs text-white/60">—</div>
        </div>`;
      // The id's first 12 characters; the ellipsis only when some were cut.
      const id = String(ferrowId);
      const shown = list.querySelector('.inspector-ferrow-id');
      shown.textContent = id.length > 12 ? `${id.slice(0, 12)}…` : id;
      shown.title = id;
    }

    const clear = byId('inspector-clear-btn');
    if (clear && !clear.dataset.bound) {
      clear.dataset.bound = '1';
      clear.addEventListener('click', () => {
        inspectorState.buffer = [];
        inspectorState.selectedId = null;
        renderInspectorStream();
        renderInspectorDetail();
      });
    }

    try {
      const subId = await call('subscribe_shared_inspector', { teamId, ferrowId });
      // The route was left while subscribing: nothing owns this feed any more.
      if (!live()) {
        if (subId) unsubscribeInspector(subId);
        return;
      }
      inspectorState.subId = subId;
      const remover = await window.ferrowsShell.listen('inspector-event', onInspectorEvent);
      if (!live()) {
        if (typeof remover === 'function') remover();
        return;
      }
      inspectorState.unlisten = remover;
      // Subscribed, but live only once the feed's connected marker arrives
      // (which may already have come while the listener was being set up).
      if (!inspectorState.connected) setInspectorStatus('Connecting to live traffic…', 'wait');
    } catch (err) {
      if (!live()) return;
      setInspectorStatus(`Subscription failed: ${serviceMessage(err)}`, 'err');
      showToast(`Failed to subscribe to inspector: ${serviceMessage(err)}`, 'error');
    }
    renderInspectorStream();
    renderInspectorDetail();
  }

  function randomSuffix() {
    let s = '';
    for (let i = 0; i < 6; i += 1) s += Math.floor(Math.random() * 36).toString(36);
    return s;
  }

  function pushInspectorEvent(record) {
    if (record.id === undefined || record.id === null) record.id = `evt-${Date.now()}-${randomSuffix()}`;
    if (record.ts === undefined || record.ts === null) record.ts = new Date().toISOString();
    inspectorState.buffer.push(record);
    if (inspectorState.buffer.length > INSPECTOR_MAX_BUFFER) {
      const dropped = inspectorState.buffer.splice(0, inspectorState.buffer.length - INSPECTOR_MAX_BUFFER);
      // The detail pane keeps its record until another is chosen, unless
      // that record has just left the buffer.
      if (dropped.some((r) => r.id === inspectorState.selectedId)) renderInspectorDetail();
    }
    scheduleInspectorRender();
  }

  function scheduleInspectorRender() {
    if (inspectorState.rafPending) return;
    inspectorState.rafPending = true;
    requestAnimationFrame(() => {
      inspectorState.rafPending = false;
      renderInspectorStream();
    });
  }

  const recordStatus = (r) => (r.status_code ?? r.status ?? '?');
  const recordPath = (r) => (r.path ?? r.url);
  const hasValue = (v) => v !== undefined && v !== null;
  const hasBody = (r) => hasValue(r.body) && r.body !== '';

  function statusColour(status) {
    if (typeof status !== 'number') return 'text-success';
    if (status >= 500) return 'text-coral';
    if (status >= 400) return 'text-warning';
    if (status >= 300) return 'text-sky';
    return 'text-success';
  }

  function rowDuration(ms) {
    const n = Math.round(Number(ms) * 10) / 10;
    return `${n}ms`;
  }

  function highlightInspectorRow(row, selected) {
    row.classList.toggle('bg-neutral-100', selected);
    row.classList.toggle('border-neutral-900', selected);
    row.classList.toggle('border-transparent', !selected);
  }

  function renderInspectorStream() {
    const count = inspectorState.buffer.length;
    setText('inspector-buffer-count', `${count} ${count === 1 ? 'event' : 'events'}`);
    const list = byId('inspector-virtual-list');
    const container = byId('inspector-stream-container');
    if (!list) return;
    if (count === 0) {
      list.innerHTML = '<p class="p-4 text-sm text-neutral-500">Waiting for live traffic…</p>';
      return;
    }
    list.textContent = '';
    const frag = document.createDocumentFragment();
    for (const r of inspectorState.buffer.slice(-INSPECTOR_RENDER_WINDOW)) {
      const row = document.createElement('div');
      row.className = 'inspector-row flex cursor-pointer items-center gap-3 border-l-2 px-3 py-1 font-mono text-[11px] hover:bg-neutral-50';
      row.dataset.id = String(r.id);
      const cells = [
        [formatHms(r.ts), 'text-neutral-500'],
        [String(r.method ?? 'GET').toUpperCase(), 'w-14 font-medium'],
        [String(recordStatus(r)), `w-8 ${statusColour(recordStatus(r))}`],
        [truncate(String(recordPath(r) ?? ''), 64), 'min-w-0 flex-1 truncate'],
      ];
      if (hasValue(r.duration_ms)) cells.push([rowDuration(r.duration_ms), 'text-neutral-500']);
      for (const [text, cls] of cells) {
        const span = document.createElement('span');
        span.className = cls;
        span.textContent = text;
        row.appendChild(span);
      }
      highlightInspectorRow(row, r.id === inspectorState.selectedId);
      row.addEventListener('click', () => {
        inspectorState.selectedId = r.id;
        renderInspectorDetail();
        for (const other of list.querySelectorAll('.inspector-row')) highlightInspectorRow(other, other === row);
      });
      frag.appendChild(row);
    }
    list.appendChild(frag);
    if (container) {
      const distance = container.scrollHeight - container.scrollTop - container.clientHeight;
      if (distance < 40) container.scrollTop = container.scrollHeight;
    }
  }

  function formatInspectorHeaders(headers) {
    if (!hasValue(headers)) return '';
    if (typeof headers === 'string') return headers;
    if (typeof headers !== 'object') return String(headers);
    return Object.entries(headers).map(([name, value]) => `${name}: ${value}`).join('\n');
  }

  function renderInspectorDetail() {
    const pane = byId('inspector-detail-pane');
    if (!pane) return;
    pane.textContent = '';
    const message = (text) => {
      const p = document.createElement('p');
      p.className = 'text-neutral-500';
      p.textContent = text;
      pane.appendChild(p);
    };
    if (inspectorState.selectedId === null) {
      message('Select a request to view its details.');
      return;
    }
    const r = inspectorState.buffer.find((x) => x.id === inspectorState.selectedId);
    if (!r) {
      message('Request evicted from buffer.');
      return;
    }
    const section = (caption, text, box = false) => {
      const wrap = document.createElement('div');
      wrap.className = 'mb-3';
      const cap = document.createElement('div');
      cap.className = 'mb-1 text-[10px] font-medium uppercase tracking-wide text-neutral-500';
      cap.textContent = caption;
      const body = document.createElement('pre');
      body.className = `whitespace-pre-wrap break-all font-mono text-xs${box ? ' max-h-48 overflow-auto rounded-lg bg-neutral-100 p-2' : ''}`;
      body.textContent = text;
      wrap.append(cap, body);
      pane.appendChild(wrap);
    };
    section('Method', hasValue(r.method) ? String(r.method).toUpperCase() : '');
    section('Path', String(r.path ?? r.url ?? '/'));
    section('Status · Duration', `${recordStatus(r)}${hasValue(r.duration_ms) ? ` · ${r.duration_ms}ms` : ''}`);
    const reqHeaders = formatInspectorHeaders(r.req_headers ?? r.request_headers);
    if (reqHeaders) section('Request headers', reqHeaders, true);
    const resHeaders = formatInspectorHeaders(r.res_headers ?? r.response_headers);
    if (resHeaders) section('Response headers', resHeaders, true);
    if (hasBody(r)) {
      const body = typeof r.body === 'string' ? r.body : JSON.stringify(r.body);
      section('Body (first 500 chars)', body.slice(0, 500), true);
    }

    const buttons = document.createElement('div');
    buttons.className = 'mt-4 flex gap-2';
    const copy = document.createElement('button');
    copy.type = 'button';
    copy.className = BTN_OUTLINE;
    copy.textContent = 'Copy cURL';
    copy.addEventListener('click', () => copyCurlToClipboard(r));
    const replay = document.createElement('button');
    replay.type = 'button';
    replay.className = BTN_OUTLINE;
    replay.textContent = 'Replay';
    const method = String(r.method ?? 'GET').toUpperCase();
    if (['GET', 'HEAD', 'OPTIONS'].includes(method)) {
      replay.addEventListener('click', () => showToast(
        'Replaying a request is not available in the desktop app; the ferrows command-line client can replay it.', 'info'));
    } else {
      replay.disabled = true;
      replay.title = 'Replay is disabled for non-idempotent methods';
    }
    buttons.append(copy, replay);
    pane.appendChild(buttons);
  }

  // One single-quoted shell word: inside single quotes nothing is special but
  // the quote itself, which closes, is escaped and reopens.
  const shellWord = (value) => `'${String(value).replace(/'/g, "'\\''")}'`;

  function curlCommand(r) {
    const method = String(r.method ?? 'GET').toUpperCase();
    const words = [`curl -X ${/^[A-Za-z]+$/.test(method) ? method : shellWord(method)}`];
    const headers = r.req_headers ?? r.request_headers;
    if (headers && typeof headers === 'object') {
      for (const [name, value] of Object.entries(headers)) {
        const lower = name.toLowerCase();
        if (lower === 'host' || lower === 'content-length') continue;
        words.push(`-H ${shellWord(`${name}: ${value}`)}`);
      }
    }
    if (hasBody(r)) words.push(`-d ${shellWord(typeof r.body === 'string' ? r.body : JSON.stringify(r.body))}`);
    words.push(shellWord(r.url ?? r.path ?? '/'));
    return words.join(' \\\n  ');
  }

  async function copyCurlToClipboard(record) {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
      showToast('Clipboard not available', 'error');
      return;
    }
    try {
      await navigator.clipboard.writeText(curlCommand(record));
      showToast('cURL copied', 'success');
    } catch {
      showToast('Copy failed', 'error');
    }
  }

  // ---- exports: page services and saved ferrows ------------------------------

  window.showToast = showToast;
  window.pageServices = {
    showToast,
    openModal,
    closeModal,
    openTypedConfirm,
    confirmInvite,
    settleInviteConfirm,
    renderAccountChip,
    startBrowserSignIn,
    clearSignInStatus,
    statusBadge,
    escapeHtml,
    escapeAttr,
    formatTime,
    formatDateOrDash,
    formatRelativeOrDash,
    formatHms,
    truncate,
  };
  window.renderSavedFerrows = renderSavedFerrows;
  window.openAddFerrow = openAddFerrow;

  // ---- exports: workspace ---------------------------------------------------------

  mountWorkspaceChrome();
  mountTeamPages();
  mountPersonalPages();
  mountSharedInspector();

  window.__teams = {
    loadTeams,
    resetState,
    // For the sign-in paths (browser sign-in, a pasted token accepted): the
    // account changed, so nothing kept for the previous one may remain.
    accountChanged: forgetAccountData,
  };
})();
