// The update script: the update banner, the Settings "Updates" card and the
// install dialog. Loaded last.
//
// Checks run through the native `update_check`: automatically 8 s after the
// page has loaded and every 6 hours while the switch is on, and on request
// from Settings. Installing (`update_install`) stops the running ferrows and
// restarts the program, so it only ever starts from the dialog's button; the
// dialog follows the download through "update-progress" events.
//
// Everything that comes from the feed or the native side (versions, notes,
// dates, error texts) is set as text, never as markup; the notes keep their
// line breaks through `white-space: pre-line`.
(() => {
  'use strict';

  const AUTO_KEY = 'ferrows.updates.autoCheck';
  const FIRST_CHECK_MS = 8000;
  const INTERVAL_MS = 21600000;

  let latest = null; // the last status with an available version
  let dismissed = null; // the version hidden by "Later" or the close button
  let checking = false;
  let installing = false;
  let timer = null;
  let autoChoice = null; // this run's choice, when storage would not keep it

  const shell = () => window.ferrowsShell || null;
  const el = (id) => document.getElementById(id);

  const BANNER = `
    <div class="border-b border-teal/30 bg-teal/10 px-6 py-3" role="region" aria-label="Update available">
      <div class="mx-auto flex max-w-6xl flex-wrap items-center gap-4">
        <svg class="h-5 w-5 shrink-0 text-teal" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
          <path d="M12 3v12m0 0l-4-4m4 4l4-4M4 17v2a2 2 0 002 2h12a2 2 0 002-2v-2"/>
        </svg>
        <div class="min-w-0 flex-1">
          <div class="text-sm font-medium text-neutral-900">A new version of Ferrows is available</div>
          <div id="update-alert-detail" class="text-sm text-neutral-600"></div>
        </div>
        <button type="button" id="update-alert-install" class="rounded-lg bg-teal px-3 py-1.5 text-sm font-medium text-white hover:opacity-90">Install and restart</button>
        <button type="button" id="update-alert-later" class="rounded-lg border border-neutral-300 bg-white px-3 py-1.5 text-sm hover:bg-neutral-100">Later</button>
        <button type="button" id="update-alert-dismiss" class="rounded p-1 text-neutral-500 hover:bg-neutral-200" aria-label="Dismiss update notice">
          <svg class="h-4 w-4" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M6 6l12 12M18 6L6 18"/></svg>
        </button>
      </div>
    </div>`;

  const CARD = `
    <div class="rounded-xl border border-neutral-200 bg-white p-6">
      <h2 class="text-lg font-medium">Updates</h2>
      <div class="mt-2 text-sm text-neutral-700">Version <span id="update-current-version">…</span></div>
      <div id="update-status-line" class="mt-1 text-sm text-neutral-500" role="status" aria-live="polite">Not checked yet</div>
      <div class="mt-4 flex flex-wrap items-center gap-3">
        <button type="button" id="update-check-btn" class="rounded-lg border border-neutral-300 bg-white px-4 py-2 text-sm hover:bg-neutral-100 disabled:opacity-50">Check for updates</button>
        <div id="update-install-row" hidden>
          <button type="button" id="update-install-btn" class="rounded-lg bg-teal px-4 py-2 text-sm font-medium text-white hover:opacity-90">Install <span id="update-install-version"></span> and restart</button>
        </div>
      </div>
      <div class="mt-6 flex items-center justify-between gap-4">
        <div>
          <div class="text-sm font-medium text-neutral-700" id="update-auto-label">Check for updates automatically</div>
          <div class="text-sm text-neutral-500">At start and every 6 hours. Nothing installs without your click.</div>
        </div>
        <button type="button" id="update-auto-toggle" role="switch" aria-checked="true" aria-labelledby="update-auto-label"
                class="relative inline-flex h-6 w-11 shrink-0 items-center rounded-full bg-success state-transition">
          <span class="switch-knob inline-block h-5 w-5 translate-x-5 rounded-full bg-white shadow state-transition"></span>
        </button>
      </div>
    </div>`;

  const MODAL = `
    <div class="w-full max-w-lg rounded-xl bg-white p-6 shadow-xl" role="dialog" aria-modal="true" aria-labelledby="modal-update-title">
      <h2 id="modal-update-title" class="text-lg font-medium">Install Ferrows <span id="modal-update-version"></span>?</h2>
      <p class="mt-2 text-sm text-neutral-600">Ferrows downloads the update, closes, and opens again. Your active ferrows stop during the restart. Start them again when the app is back.</p>
      <div id="modal-update-notes" class="mt-4 max-h-48 overflow-y-auto rounded-lg bg-neutral-100 p-3 text-sm text-neutral-700" style="white-space: pre-line" hidden></div>
      <div id="modal-update-progress" class="mt-4" hidden>
        <div class="h-2 w-full overflow-hidden rounded-full bg-neutral-200">
          <div id="modal-update-bar" class="h-2 rounded-full bg-teal" style="width: 0%"></div>
        </div>
        <div id="modal-update-progress-text" class="mt-2 text-sm text-neutral-600" role="status" aria-live="polite"></div>
      </div>
      <div id="modal-update-error" class="mt-4 rounded-lg border border-coral/40 bg-coral/10 p-3 text-sm" hidden>
        <div class="font-medium text-neutral-900">The update did not install</div>
        <div id="modal-update-error-text" class="mt-1 text-neutral-700"></div>
        <div class="mt-1 text-neutral-600">Your current version is unchanged.</div>
      </div>
      <div class="mt-6 flex justify-end gap-3">
        <button type="button" id="modal-update-cancel" class="rounded-lg border border-neutral-300 bg-white px-4 py-2 text-sm hover:bg-neutral-100 disabled:opacity-50">Cancel</button>
        <button type="button" id="modal-update-confirm" class="rounded-lg bg-teal px-4 py-2 text-sm font-medium text-white hover:opacity-90 disabled:opacity-50">Install and restart</button>
      </div>
    </div>`;

  // ---- reporting -------------------------------------------------------------

  function log(level, message) {
    if (typeof window.addLog === 'function') window.addLog(level, message);
  }

  function toast(message, kind) {
    if (typeof window.showToast === 'function') window.showToast(message, kind);
  }

  const errorText = (e) => (typeof e === 'string' ? e : e && e.message ? e.message : String(e));

  function setStatusLine(text) {
    const line = el('update-status-line');
    if (line) line.textContent = text;
  }

  // ---- formatting -------------------------------------------------------------

  function formatDate(iso) {
    if (!iso) return '';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return '';
    return d.toLocaleDateString();
  }

  function formatMB(bytes) {
    return (Number(bytes) / 1048576).toFixed(1);
  }

  // ---- automatic checks ----------------------------------------------------------

  function autoEnabled() {
    if (autoChoice !== null) return autoChoice;
    try {
      return window.localStorage.getItem(AUTO_KEY) !== 'false';
    } catch {
      return true;
    }
  }

  function renderToggle(on) {
    const sw = el('update-auto-toggle');
    if (sw) renderSwitch(sw, on);
  }

  function schedule() {
    if (timer !== null) {
      clearInterval(timer);
      timer = null;
    }
    if (autoEnabled()) timer = setInterval(() => check(false), INTERVAL_MS);
  }

  function setAuto(on) {
    autoChoice = on;
    try {
      window.localStorage.setItem(AUTO_KEY, on ? 'true' : 'false');
    } catch {
      // Not kept: the choice holds for this run.
    }
    renderToggle(on);
    schedule();
  }

  // ---- checks ---------------------------------------------------------------------

  function render(status) {
    if (!status) status = {};
    if (status.currentVersion) el('update-current-version').textContent = status.currentVersion;
    const banner = el('update-alert');
    if (status.available) {
      latest = status;
      const date = formatDate(status.date);
      setStatusLine(date
        ? `Version ${status.version} is available (released ${date}).`
        : `Version ${status.version} is available.`);
      el('update-install-version').textContent = status.version;
      el('update-install-row').hidden = false;
      el('update-alert-detail').textContent = `Ferrows ${status.version} is available. You have ${status.currentVersion}.`;
      banner.hidden = dismissed === status.version;
    } else {
      latest = null;
      el('update-install-row').hidden = true;
      banner.hidden = true;
      setStatusLine(status.unsupported ? 'No update is published for this platform yet.' : 'You have the latest version.');
    }
  }

  async function check(manual) {
    if (checking || installing) return;
    checking = true;
    const button = el('update-check-btn');
    button.disabled = true;
    if (manual) setStatusLine('Checking…');
    try {
      const status = await shell().invoke('update_check', {});
      render(status);
      if (status && status.available) {
        log('INFO', `Update available: ${status.version} (current ${status.currentVersion})`);
      } else if (manual) {
        toast(status && status.unsupported ? 'No update is published for this platform yet.' : 'You have the latest version.', 'info');
      }
    } catch (e) {
      const text = errorText(e);
      log('WARN', text);
      if (manual) {
        setStatusLine(text);
        toast(text, 'error');
      }
    } finally {
      checking = false;
      button.disabled = false;
    }
  }

  function dismiss() {
    if (latest) dismissed = latest.version;
    el('update-alert').hidden = true;
  }

  // ---- the dialog --------------------------------------------------------------------

  function modalShown() {
    return !el('modal-update').classList.contains('hidden');
  }

  // Where the focus goes back to when the dialog closes.
  let focusBeforeModal = null;

  function openModal() {
    if (!latest) return;
    if (!modalShown()) focusBeforeModal = document.activeElement;
    el('modal-update-version').textContent = latest.version;
    const notes = el('modal-update-notes');
    const text = typeof latest.notes === 'string' ? latest.notes : '';
    notes.textContent = text;
    notes.hidden = !text;
    el('modal-update-progress').hidden = true;
    el('modal-update-error').hidden = true;
    el('modal-update-bar').style.width = '0%';
    const cancel = el('modal-update-cancel');
    cancel.textContent = 'Cancel';
    cancel.disabled = false;
    const confirm = el('modal-update-confirm');
    confirm.disabled = false;
    confirm.hidden = false;
    const modal = el('modal-update');
    modal.classList.remove('hidden');
    modal.classList.add('flex');
    confirm.focus();
  }

  function closeModal() {
    if (installing) return;
    const modal = el('modal-update');
    modal.classList.add('hidden');
    modal.classList.remove('flex');
    const back = focusBeforeModal;
    focusBeforeModal = null;
    if (back && back !== document.body && back.isConnected) back.focus();
  }

  function showError(err) {
    el('modal-update-progress').hidden = true;
    el('modal-update-error-text').textContent = errorText(err);
    el('modal-update-error').hidden = false;
    const cancel = el('modal-update-cancel');
    cancel.textContent = 'Close';
    cancel.disabled = false;
    el('modal-update-confirm').hidden = true;
  }

  function onProgress(p) {
    if (!p) return;
    const line = el('modal-update-progress-text');
    const bar = el('modal-update-bar');
    if (p.phase === 'installing') {
      bar.style.width = '100%';
      line.textContent = 'Installing. Ferrows restarts in a moment…';
    } else if (typeof p.total === 'number' && p.total > 0) {
      const pct = Math.min(100, Math.floor((p.downloaded * 100) / p.total));
      bar.style.width = `${pct}%`;
      line.textContent = `Downloading… ${pct}% (${formatMB(p.downloaded)} of ${formatMB(p.total)} MB)`;
    } else {
      line.textContent = `Downloading… ${formatMB(p.downloaded)} MB`;
    }
  }

  async function install() {
    if (installing || !latest) return;
    installing = true;
    el('modal-update-cancel').disabled = true;
    el('modal-update-confirm').disabled = true;
    el('modal-update-error').hidden = true;
    el('modal-update-progress').hidden = false;
    el('modal-update-progress-text').textContent = 'Downloading…';
    log('INFO', `Installing update ${latest.version}`);
    try {
      // On success the program restarts and this call never comes back.
      await shell().invoke('update_install', {});
    } catch (e) {
      installing = false;
      const text = errorText(e);
      log('ERROR', text);
      showError(text);
      check(false);
    }
  }

  // ---- start ----------------------------------------------------------------------------

  function build() {
    el('update-alert').innerHTML = BANNER;
    el('settings-updates').innerHTML = CARD;
    const modal = el('modal-update');
    modal.innerHTML = MODAL;
    modal.className = 'hidden fixed inset-0 z-60 items-center justify-center bg-neutral-900/50 p-4';
  }

  function start() {
    const api = shell();
    if (!api) return;
    build();

    Promise.resolve()
      .then(() => api.appVersion())
      .then((v) => { if (v) el('update-current-version').textContent = v; })
      .catch(() => {});

    renderToggle(autoEnabled());

    el('update-auto-toggle').addEventListener('click', () => setAuto(!autoEnabled()));
    el('update-check-btn').addEventListener('click', () => check(true));
    el('update-install-btn').addEventListener('click', openModal);
    el('update-alert-install').addEventListener('click', openModal);
    el('update-alert-later').addEventListener('click', dismiss);
    el('update-alert-dismiss').addEventListener('click', dismiss);
    el('modal-update-cancel').addEventListener('click', closeModal);
    el('modal-update-confirm').addEventListener('click', install);
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && modalShown()) closeModal();
    });

    Promise.resolve()
      .then(() => api.listen('update-progress', (event) => onProgress(event && event.payload)))
      .catch(() => {});

    if (autoEnabled()) setTimeout(() => check(false), FIRST_CHECK_MS);
    schedule();
  }

  document.addEventListener('DOMContentLoaded', start);
})();
