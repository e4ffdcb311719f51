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

  // Toasts: plain text only, newest at the bottom of the stack.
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
    toast.className = `toast stop-alert-enter pointer-events-auto max-w-sm break-words rounded-lg px-4 py-2.5 text-[13px] shadow-lg ${TOAST_LOOKS[look]}`;
    toast.dataset.kind = look;
    toast.setAttribute('role', look === 'error' ? 'alert' : 'status');
    toast.textContent = String(msg ?? '');
    // The entrance holds its end values; it must let go before the fade.
    toast.addEventListener('animationend', () => toast.classList.remove('stop-alert-enter'), { once: true });
    container.appendChild(toast);
    setTimeout(() => {
      toast.classList.remove('stop-alert-enter');
      toast.style.transition = 'opacity 0.3s ease, transform 0.3s ease';
      toast.style.opacity = '0';
      toast.style.transform = 'translateY(-8px)';
      setTimeout(() => toast.remove(), 320);
    }, durationMs);
  }

  // Dialogs are the elements whose id begins with "modal-"; the hidden class
  // alone says whether one is open.
  function openModal(id) {
    byId(id)?.classList.remove('hidden');
  }

  function closeModal(id) {
    byId(id)?.classList.add('hidden');
  }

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
    byId('modal-typed-confirm-message').textContent = message || '';
    byId('modal-typed-confirm-expected').textContent = want;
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
      showToast(`Joined ${team?.name ?? ''}`, 'success');
      await reloadTeams();
      location.hash = `#/teams/${team?.id ?? ''}`;
    } catch (e) {
      showToast(`Invitation failed: ${e}`, 'error');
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
      chip.hidden = false;
    } catch {
      chip.hidden = true;
    }
  }

  // Browser sign-in from the Token page.
  async function startBrowserSignIn() {
    const button = byId('auth-login-browser-btn');
    if (!button || button.disabled) return;
    const label = button.textContent;
    button.disabled = true;
    button.textContent = 'Signing in…';
    button.classList.add('opacity-60', 'cursor-not-allowed');
    try {
      const profile = await invoke('auth_login_browser');
      showToast(`Signed in as ${profile?.email || 'your account'}`, 'success');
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
      showToast(`Sign-in failed: ${e}`, 'error');
    } finally {
      button.disabled = false;
      button.textContent = label;
      button.classList.remove('opacity-60', 'cursor-not-allowed');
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

  function startedToast(name, answer) {
    const url = answer && Array.isArray(answer.ferrows) && answer.ferrows[0] ? answer.ferrows[0].publicUrl : '';
    showToast(`Started ${name}${url ? ` → ${url}` : ''}`, 'success');
  }

  function savedFerrowRow(ferrow) {
    const details = [`${ferrow.proto || 'https'} → ${ferrow.addr ?? ''}`];
    if (ferrow.subdomain) details.push(` · subdomain=${ferrow.subdomain}`);
    if (ferrow.hostname) details.push(` · hostname=${ferrow.hostname}`);
    if (ferrow.auth) details.push(' · auth set');
    const name = escapeHtml(ferrow.name ?? '');
    return `<div class="saved-ferrow flex flex-wrap items-center justify-between gap-3 py-3">
      <div class="min-w-0">
        <div class="saved-ferrow-name truncate font-medium text-neutral-900">${escapeHtml(ferrow.name || '—')}</div>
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
        const answer = await invoke('connect', { ferrows: [ferrow] });
        startedToast(ferrow.name, answer);
      } catch (e) {
        showToast(`Start failed: ${e}`, 'error');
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
        const answer = await invoke('connect', { ferrows });
        const n = Array.isArray(answer?.ferrows) ? answer.ferrows.length : 0;
        showToast(`Started ${n} ${n === 1 ? 'ferrow' : 'ferrows'}`, 'success');
      } catch (e) {
        showToast(`Start all failed: ${e}`, 'error');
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
          const answer = await invoke('connect', { ferrows: [ferrow] });
          startedToast(ferrow.name, answer);
        } else {
          showToast(`${editing ? 'Updated' : 'Saved'} ${ferrow.name}`, 'success');
        }
        closeAddFerrow();
        renderSavedFerrows();
      } catch (e) {
        showToast(`${andStart ? 'Start' : 'Save'} failed: ${e}`, 'error');
      }
    });
  }

  function openDeleteFerrow(name) {
    deleteFerrowName = name;
    byId('delete-ferrow-name').textContent = name;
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
        showToast(`Deleted ${name}`, 'success');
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

  // ---- team pages --------------------------------------------------------------

  // ---- personal pages ----------------------------------------------------------

  // ---- shared Inspector ----------------------------------------------------------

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
})();
