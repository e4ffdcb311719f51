// The core page script: the frame (navigation, log, Settings, Help), the
// globals the other scripts share, and the start-up handler.
//
// The native side is reached only through the page API that the desktop shell
// defines before any script runs (window.ferrowsShell: invoke, listen, open,
// appVersion). Outside the shell it is absent and the page still draws.

// The https origin of the service's website; page links to it are this origin
// followed by a path.
const WEBSITE_ORIGIN = 'https://ferrows.io';

// The page's shared state. Start-up and the connection-state code fill it in
// and add their own members; the frame reads these four.
const state = {
  current: 'NOT_AUTHENTICATED',
  authGateLocked: false,
  autoReconnect: true,
  serverAddr: '',
};

function shellApi() {
  return window.ferrowsShell || null;
}

// Calls a native command; rejects with the command's error text (a string).
function invokeCommand(name, args = {}) {
  const shell = shellApi();
  if (!shell) return Promise.reject('The desktop shell is not available');
  return shell.invoke(name, args);
}

function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function openExternal(url) {
  const shell = shellApi();
  if (shell) {
    return Promise.resolve(shell.open(url)).catch((e) => addLog('WARN', `Could not open ${url}: ${e}`));
  }
  window.open(url, '_blank', 'noopener');
  return Promise.resolve();
}

// ---- log --------------------------------------------------------------------

const LOG_COLOURS = {
  INFO: '#9B9A98',
  WARN: 'rgb(237,163,90)',
  ERROR: '#FF6B6B',
  SUCCESS: 'rgb(103,192,144)',
};

function two(n) {
  return String(n).padStart(2, '0');
}

function addLog(level, message) {
  const out = document.getElementById('log-output');
  if (!out) return;
  const now = new Date();
  const time = `${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
  const colour = LOG_COLOURS[level] || LOG_COLOURS.INFO;
  const line = document.createElement('div');
  line.className = 'log-line';
  line.style.fontSize = '13px';
  line.style.lineHeight = '1.625';
  line.innerHTML =
    `<span style="color:#6B6A68">[${time}]</span> ` +
    `<span class="log-level" style="color:${colour};font-weight:500">${escapeHtml(level)}</span> ` +
    `<span class="log-message" style="color:#e0e0e0">${escapeHtml(message)}</span>`;
  out.appendChild(line);
  out.scrollTop = out.scrollHeight;
}

function clearLog() {
  const out = document.getElementById('log-output');
  if (out) out.innerHTML = '';
}

// ---- navigation --------------------------------------------------------------

// Every element with data-nav is a navigation link; data-page names its page,
// data-route a workspace route. The brand link and footer links (nav-plain)
// keep their own look and are never dimmed; .nav-link marks the bar's and the
// mobile menu's links, which show the current page.
function navLinks() {
  return Array.from(document.querySelectorAll('[data-nav]'));
}

function navigateTo(name) {
  if (state.authGateLocked && name !== 'token') return;
  document.querySelectorAll('.page').forEach((p) => { p.hidden = true; });
  for (const id of ['team-page-chrome', 'personal-page-chrome']) {
    const el = document.getElementById(id);
    if (el) el.hidden = true;
  }
  const page = document.getElementById(`page-${name}`);
  if (page && page.classList.contains('page')) page.hidden = false;

  for (const link of document.querySelectorAll('.nav-link')) {
    const active = link.dataset.page === name;
    link.classList.toggle('text-white', active);
    link.classList.toggle('font-medium', active);
    link.classList.toggle('text-white/70', !active);
    link.classList.toggle('font-normal', !active);
    if (active) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }

  const menu = document.getElementById('mobile-menu');
  if (menu && menu.classList.contains('open')) toggleMobileMenu();

  const main = document.getElementById('main-area');
  if (main) main.scrollTop = 0;
  window.scrollTo(0, 0);
}

function updateNavLockState(locked) {
  for (const link of navLinks()) {
    if (link.classList.contains('nav-plain')) continue;
    const target = link.dataset.page || link.dataset.route;
    if (!target) continue;
    const dim = locked && target !== 'token' && target !== '#/token';
    link.style.opacity = dim ? '0.4' : '';
    link.style.pointerEvents = dim ? 'none' : '';
    if (dim) link.setAttribute('aria-disabled', 'true');
    else link.removeAttribute('aria-disabled');
  }
}

function toggleMobileMenu() {
  const menu = document.getElementById('mobile-menu');
  const button = document.getElementById('mobile-menu-btn');
  if (!menu || !button) return;
  const open = menu.classList.toggle('open');
  // The icons are SVG elements, which have no `hidden` property.
  document.getElementById('mobile-menu-icon-open').toggleAttribute('hidden', open);
  document.getElementById('mobile-menu-icon-close').toggleAttribute('hidden', !open);
  button.setAttribute('aria-expanded', String(open));
}

function onNavClick(event) {
  const link = event.currentTarget;
  event.preventDefault();
  const target = link.dataset.page;
  if (!target) return; // workspace routes belong to the workspace router
  if (target === 'token' && state.current === 'NOT_AUTHENTICATED') {
    if (state.authGateLocked) {
      navigateTo('token');
    } else {
      navigateTo('dashboard');
      setTimeout(() => {
        const form = document.getElementById('token-form');
        if (form) form.scrollIntoView({ behavior: 'smooth', block: 'start' });
      }, 100);
    }
    return;
  }
  navigateTo(target);
}

function setUpNavigation() {
  for (const link of navLinks()) link.addEventListener('click', onNavClick);
  document.getElementById('mobile-menu-btn')?.addEventListener('click', toggleMobileMenu);
  for (const el of document.querySelectorAll('[data-external]')) {
    el.addEventListener('click', (event) => {
      event.preventDefault();
      openExternal(WEBSITE_ORIGIN + el.dataset.external);
    });
  }
}

// ---- Settings ------------------------------------------------------------------

function renderAutoReconnect() {
  const sw = document.getElementById('settings-auto-reconnect');
  if (!sw) return;
  const on = state.autoReconnect;
  sw.setAttribute('aria-checked', String(on));
  sw.classList.toggle('bg-success', on);
  sw.classList.toggle('bg-neutral-400', !on);
  const knob = sw.querySelector('.switch-knob');
  knob.classList.toggle('translate-x-5', on);
  knob.classList.toggle('translate-x-0.5', !on);
}

function renderSettings() {
  const addr = document.getElementById('settings-server-addr');
  if (addr) addr.value = state.serverAddr || '';
  renderAutoReconnect();
}

async function saveSettings() {
  try {
    await invokeCommand('save_settings', { autoReconnect: state.autoReconnect });
    addLog('SUCCESS', 'Settings saved');
  } catch (e) {
    addLog('ERROR', `Failed to save settings: ${e}`);
  }
}

function setUpLogsAndSettings() {
  document.getElementById('logs-clear')?.addEventListener('click', clearLog);
  document.getElementById('settings-auto-reconnect')?.addEventListener('click', () => {
    state.autoReconnect = !state.autoReconnect;
    renderAutoReconnect();
  });
  document.getElementById('settings-save')?.addEventListener('click', saveSettings);
  renderSettings();
}

// ---- start-up ------------------------------------------------------------------

async function showAppVersion() {
  const el = document.getElementById('app-version');
  const shell = shellApi();
  if (!shell) {
    el.textContent = 'dev';
    return;
  }
  try {
    el.textContent = await shell.appVersion();
  } catch {
    el.textContent = 'unknown';
  }
}

document.addEventListener('DOMContentLoaded', () => {
  showAppVersion();
  setUpLogsAndSettings();
  setUpNavigation();
  navigateTo('dashboard');
  window.__ferows = { state, addLog, updateNavLockState, navigateTo };
});
