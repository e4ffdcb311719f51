// The core page script: the frame (navigation, log, Settings, Help), the
// connection state and start-up, plans, the Token page, the dashboard and its
// ferrow cards, the globals the other scripts share, and the start-up handler.
//
// The native side is reached only through the page API that the desktop shell
// defines before any script runs (window.ferrowsShell: invoke, listen, open,
// appVersion). Outside the shell it is absent and the page still draws.

// The https origin of the service's website; page links to it are this origin
// followed by a path.
const WEBSITE_ORIGIN = 'https://ferrows.io';

// The edge server shown until the configuration has been read.
const DEFAULT_SERVER_ADDR = 'edge.ferrows.io:443';

// Every token of the service begins with this prefix.
const TOKEN_PREFIX = 'frw_';

// The connection state as the page sees it; the values are ordered.
const PageState = Object.freeze({ NOT_AUTHENTICATED: 1, AUTHENTICATED: 2, CONNECTED: 3 });
const PAGE_STATE_LABELS = { 1: 'Not Authenticated', 2: 'Authenticated', 3: 'Connected' };

function stateLabel(value) {
  return PAGE_STATE_LABELS[value] || 'Unknown';
}

// The five plans the service sells, by plan code; a validate_token answer
// overrides the limits.
const PLANS = {
  basic: { code: 'basic', name: 'Basic', badge: 'Free', rps: 10, bandwidth: 3, maxFerrows: 1,
    protocols: { http: true, tcp: false, udp: false, smtp: false } },
  student: { code: 'student', name: 'Student', badge: 'Student', rps: 50, bandwidth: 15, maxFerrows: 2,
    protocols: { http: true, tcp: true, udp: false, smtp: false } },
  pro: { code: 'pro', name: 'Professional', badge: 'Pro', rps: 200, bandwidth: 75, maxFerrows: 5,
    protocols: { http: true, tcp: true, udp: false, smtp: false } },
  gold: { code: 'gold', name: 'Gold', badge: 'Gold', rps: 500, bandwidth: 250, maxFerrows: 10,
    protocols: { http: true, tcp: true, udp: true, smtp: false } },
  premium: { code: 'premium', name: 'Premium', badge: 'Premium', rps: null, bandwidth: 500, maxFerrows: null,
    protocols: { http: true, tcp: true, udp: true, smtp: true } },
};

function basicPlan() {
  return structuredClone(PLANS.basic);
}

// The page's shared state, also handed to team_ui.js through window.__ferows.
const state = {
  current: PageState.NOT_AUTHENTICATED,
  token: '',
  plan: basicPlan(),
  serverAddr: DEFAULT_SERVER_ADDR,
  autoReconnect: true,
  activeFerrows: [],
  remoteFerrows: [],
  uptimeInterval: null,
  remoteFerrowsInterval: null,
  authGateLocked: false,
};

function shellApi() {
  return window.ferrowsShell || null;
}

// Disconnects this page has sent (sign-out, "Disconnect all"). A connect that
// one of them cancelled rejects with CANCELLED_BY_PAGE, which reads as the
// command's text, so that its caller can leave out the failure toast.
let pageDisconnects = 0;
const CANCELLED_BY_PAGE = Object.freeze({ toString: () => 'Connection cancelled.' });
const cancelledByPage = (e) => e === CANCELLED_BY_PAGE;

// Calls a native command; rejects with the command's error text (a string).
function invokeCommand(name, args = {}) {
  const shell = shellApi();
  if (!shell) return Promise.reject('The desktop shell is not available');
  if (name === 'disconnect') pageDisconnects += 1;
  if (name !== 'connect') return shell.invoke(name, args);
  const before = pageDisconnects;
  return Promise.resolve(shell.invoke(name, args)).catch((e) => {
    throw e === 'Connection cancelled.' && pageDisconnects !== before ? CANCELLED_BY_PAGE : e;
  });
}

function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// ---- service text among the page's own words -------------------------------------

// A service string (a name, an e-mail, an address) joined into a sentence of
// the page could reorder the sentence's own words: a right-to-left override
// inside it, or right-to-left letters next to the page's digits. Every such
// string therefore stands isolated: in plain text (a confirm box) between
// U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, in the page
// in a <bdi> element. The isolate's end closes every override and embedding
// opened inside it; but a pop of the string's own would end the isolate
// early, and a paragraph break would start a paragraph outside it. So those
// are taken out first (a break becomes a space), and isolates the string
// leaves open are closed.
const OPENS_ISOLATE = new Set(['\u2066', '\u2067', '\u2068']);
const POPS_ISOLATE = '\u2069';
const PARAGRAPH_BREAK = /[\n\r\u001C-\u001E\u0085\u2029]/;

function isolatable(value) {
  let open = 0;
  let out = '';
  for (const ch of String(value ?? '')) {
    if (OPENS_ISOLATE.has(ch)) {
      open += 1;
    } else if (ch === POPS_ISOLATE) {
      if (open === 0) continue;
      open -= 1;
    } else if (PARAGRAPH_BREAK.test(ch)) {
      out += ' ';
      continue;
    }
    out += ch;
  }
  return out + POPS_ISOLATE.repeat(open);
}

// The page's words with service strings joined in, written as a tagged
// template: words`Deleted ${name}`. As a string (a confirm box's text) each
// joined value is isolated with U+2068…U+2069; putText draws it with each
// value in a <bdi> element.
class Words {
  constructor(strings, values) {
    this.strings = strings;
    this.values = values;
  }

  toString() {
    return this.strings.reduce((out, s, i) => `${out}\u2068${isolatable(this.values[i - 1])}\u2069${s}`);
  }
}

function words(strings, ...values) {
  return new Words(strings, values);
}

// Sets an element's text: a plain string as it is, words`...` with each
// joined value isolated in a <bdi>.
function putText(el, text) {
  if (!(text instanceof Words)) {
    el.textContent = String(text ?? '');
    return;
  }
  const nodes = [];
  text.strings.forEach((s, i) => {
    if (i > 0) {
      const value = document.createElement('bdi');
      value.textContent = isolatable(text.values[i - 1]);
      nodes.push(value);
    }
    if (s) nodes.push(document.createTextNode(s));
  });
  el.replaceChildren(...nodes);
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
    '<span class="log-message" style="color:#e0e0e0"></span>';
  putText(line.querySelector('.log-message'), message);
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

// Marks the bar's links: the one `isActive` picks as the current page (white,
// medium weight, aria-current), the others idle. The workspace router uses it
// too.
function markNavLinks(isActive) {
  for (const link of document.querySelectorAll('.nav-link')) {
    const active = isActive(link);
    link.classList.toggle('text-white', active);
    link.classList.toggle('font-medium', active);
    link.classList.toggle('text-white/70', !active);
    link.classList.toggle('font-normal', !active);
    if (active) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

// Draws a switch (role="switch" with a .switch-knob) on or off; the Settings
// switches of this script and the update script share it.
function renderSwitch(sw, on) {
  sw.setAttribute('aria-checked', String(on));
  sw.classList.toggle('bg-success', on);
  sw.classList.toggle('bg-neutral-400', !on);
  const knob = sw.querySelector('.switch-knob');
  knob.classList.toggle('translate-x-5', on);
  knob.classList.toggle('translate-x-0.5', !on);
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

  markNavLinks((link) => link.dataset.page === name);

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
  // "Token" opens the Token page in every state: signed out, it offers the
  // browser sign-in as well as the manual entry.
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
  if (sw) renderSwitch(sw, state.autoReconnect);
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

// ---- plans ---------------------------------------------------------------------

// Checks a token with the service: {kind: 'valid', result}, {kind: 'invalid'}
// or {kind: 'unknown', error} when the service could not say.
async function checkToken(token) {
  try {
    const result = await invokeCommand('validate_token', { token });
    if (result && result.valid === true) return { kind: 'valid', result };
    return { kind: 'invalid', result };
  } catch (e) {
    const error = String(e);
    if (error.startsWith('Token is invalid')) return { kind: 'invalid', error };
    return { kind: 'unknown', error };
  }
}

// The service writes an unlimited limit as 0.
function normalizeUnlimited(limit) {
  return limit === 0 || limit === undefined ? null : limit;
}

function planFromResult(result) {
  const r = result || {};
  const code = String(r.planCode ?? '').toLowerCase();
  const limits = {
    rps: normalizeUnlimited(r.rpsLimit),
    bandwidth: r.bandwidthGbMonth ?? 0,
    maxFerrows: normalizeUnlimited(r.maxFerrows),
    protocols: { http: !!r.supportsHttp, tcp: !!r.supportsTcp, udp: !!r.supportsUdp, smtp: !!r.supportsSmtp },
  };
  if (Object.hasOwn(PLANS, code)) {
    const row = PLANS[code];
    return { code, name: row.name, badge: row.badge, ...limits };
  }
  return { code: code || 'unknown', name: r.planName || 'Unknown', badge: r.planName || 'Plan', ...limits };
}

function planFromCheck(outcome) {
  return outcome && outcome.kind === 'valid' ? planFromResult(outcome.result) : basicPlan();
}

async function resolvePlan(token) {
  const outcome = await checkToken(token);
  if (outcome.kind === 'unknown') addLog('WARN', `Could not validate token with API: ${outcome.error}`);
  return planFromCheck(outcome);
}

// "Plan: Basic — 10 RPS, ..." (start-up) or "... 10/s RPS ..." (a pasted token).
function logPlan(plan, rpsPerSecond) {
  const rps = plan.rps === null ? 'Unlimited' : rpsPerSecond ? `${plan.rps}/s` : `${plan.rps}`;
  const max = plan.maxFerrows === null ? 'Unlimited' : `${plan.maxFerrows}`;
  addLog('INFO', `Plan: ${plan.name} — ${rps} RPS, ${plan.bandwidth} GB/mo, ${max} ferrows`);
}

const PLAN_BADGE_LOOKS = {
  basic: 'bg-white/10 text-white/70 ring-white/20',
  student: 'bg-sky/20 text-sky ring-sky/30',
  pro: 'bg-clay/20 text-clay ring-clay/30',
  gold: 'bg-warning/20 text-warning ring-warning/30',
  premium: 'bg-heather/20 text-heather ring-heather/30',
};

function updatePlanBadge(pageState) {
  const plan = state.plan;
  const look = Object.hasOwn(PLAN_BADGE_LOOKS, plan.code) ? PLAN_BADGE_LOOKS[plan.code] : PLAN_BADGE_LOOKS.basic;
  for (const id of ['plan-badge', 'plan-badge-mobile']) {
    const badge = document.getElementById(id);
    if (!badge) continue;
    badge.hidden = pageState === PageState.NOT_AUTHENTICATED;
    badge.className = `plan-badge inline-block shrink-0 whitespace-nowrap rounded-full px-2 py-0.5 text-xs font-medium ring-1 ${look}`;
    badge.textContent = plan.badge;
  }
}

function setText(id, text) {
  const el = document.getElementById(id);
  if (el) putText(el, text);
}

function setHidden(id, hidden) {
  const el = document.getElementById(id);
  if (el) el.hidden = hidden;
}

function updatePlanDetails() {
  const plan = state.plan;
  setText('plan-name', plan.name);
  setText('plan-rps', plan.rps === null ? 'Unlimited' : `${plan.rps}/s`);
  setText('plan-bandwidth', `${plan.bandwidth} GB/mo`);
  setText('plan-max', plan.maxFerrows === null ? 'Unlimited' : `${plan.maxFerrows}`);
  for (const proto of ['http', 'tcp', 'udp', 'smtp']) {
    const included = !!plan.protocols[proto];
    setHidden(`proto-${proto}`, !included);
    setHidden(`proto-${proto}-off`, included);
  }
  setHidden('plan-upgrade', plan.code === 'premium');
}

// ---- connection state ------------------------------------------------------------

const AUTH_GATE_IDLE_MS = 48 * 60 * 60 * 1000;
const LAST_ACTIVE_KEY = 'ferows_last_active';
const REMOTE_POLL_MS = 30000;

function isIdleTooLong() {
  let stored = null;
  try {
    stored = localStorage.getItem(LAST_ACTIVE_KEY);
  } catch {
    // unreadable storage: treated as never active
  }
  if (stored === null) return true;
  const last = Number(stored);
  if (!Number.isFinite(last)) return true;
  return Date.now() - last > AUTH_GATE_IDLE_MS;
}

// A storage that refuses writes (full, or turned off) must not break signing
// in: the page then simply asks again at its next start.
function touchLastActive() {
  try {
    localStorage.setItem(LAST_ACTIVE_KEY, String(Date.now()));
  } catch (e) {
    addLog('WARN', `Could not remember the last activity: ${e}`);
  }
}

function signedIn() {
  return state.current >= PageState.AUTHENTICATED;
}

function transitionTo(next) {
  const previous = state.current;
  state.current = next;
  if (next >= PageState.AUTHENTICATED) {
    if (previous === PageState.NOT_AUTHENTICATED) clearTokenStatus();
    touchLastActive();
    refreshRemoteFerrows();
    if (!state.remoteFerrowsInterval) state.remoteFerrowsInterval = setInterval(refreshRemoteFerrows, REMOTE_POLL_MS);
  } else {
    clearInterval(state.remoteFerrowsInterval);
    state.remoteFerrowsInterval = null;
    state.remoteFerrows = [];
    // Nothing is left to count up once signed out.
    stopUptimeTimers();
  }
  repaint();
  if (previous !== next) {
    const label = stateLabel(next);
    addLog('INFO', `State: ${label}`);
    setText('status-announcer', `Connection status: ${label}`);
    if (previous === PageState.NOT_AUTHENTICATED && next >= PageState.AUTHENTICATED) {
      window.pageServices?.renderAccountChip();
    }
  }
}

// Everything that depends on the connection state, in this order.
function repaint() {
  renderStatusDiagram();
  renderConnectionDots();
  renderTokenBadges();
  renderSignInBox();
  renderSignedInNav();
  renderActiveFerrows();
  refreshInspectorControl();
  updatePlanBadge(state.current);
  updatePlanDetails();
  updateDevServicePills();
}

// The amber of a ferrow that is reconnecting (its card's dot, the bar's dot).
const RECONNECTING_COLOUR = '#E0A030';

// Connected, but the link to the service is lost: the engine is reconnecting
// and none of this machine's public addresses answers meanwhile.
function linkLost() {
  return state.current === PageState.CONNECTED && state.activeFerrows.some((c) => c.status === 'reconnecting');
}

function renderConnectionDots() {
  const looks = { 1: 'bg-coral', 2: 'bg-warning', 3: 'bg-success' };
  const lost = linkLost();
  for (const id of ['connection-dot', 'connection-dot-mobile']) {
    const dot = document.getElementById(id);
    if (!dot) continue;
    for (const c of ['bg-coral', 'bg-warning', 'bg-success', 'pulse-dot']) dot.classList.remove(c);
    dot.style.backgroundColor = lost ? RECONNECTING_COLOUR : '';
    if (!lost) dot.classList.add(looks[state.current] || 'bg-coral');
    if (state.current === PageState.CONNECTED && !lost) dot.classList.add('pulse-dot');
    dot.setAttribute('aria-label', `Connection status: ${lost ? 'Reconnecting' : stateLabel(state.current)}`);
  }
}

function renderSignedInNav() {
  const out = state.current === PageState.NOT_AUTHENTICATED;
  setHidden('workspace-switcher', out);
  if (out) setHidden('nav-account-chip', true);
}

// The status diagram: three nodes and the two arrows between them.
const DIAGRAM = {
  1: { subtitle: 'Expose your local services to the internet', arrows: [false, false], service: false, publish: false },
  2: { subtitle: 'Authenticated — create a ferrow to get started', arrows: [true, false], service: true, publish: false },
  3: { subtitle: 'Connected — your ferrows are live', arrows: [true, true], service: true, publish: true },
};
// Connected with the link lost: nothing passes; the public addresses stay
// listed, marked unreachable.
const DIAGRAM_LINK_LOST = {
  subtitle: 'Connection lost — reconnecting…', arrows: [false, false], service: false, publish: false,
  serviceStatus: 'Reconnecting…',
};

// Fixed markup of an arrow in both layouts: dashed and blinking when the link
// works, coral and crossed when it is broken.
function arrowMarkup(active) {
  if (active) {
    return '<div class="arrow-form arrow-active blink-arrow flex items-center text-neutral-700" data-form="active">' +
      '<svg class="hidden h-4 w-20 lg:block" viewBox="0 0 80 16" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M2 8h70" stroke-dasharray="6 5"/><path d="M68 3l6 5-6 5"/></svg>' +
      '<svg class="h-6 w-4 lg:hidden" viewBox="0 0 16 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M8 2v16" stroke-dasharray="4 3"/><path d="M3 15l5 6 5-6"/></svg></div>';
  }
  return '<div class="arrow-form arrow-broken flex items-center text-coral" data-form="broken">' +
    '<svg class="hidden h-4 w-20 lg:block" viewBox="0 0 80 16" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M2 8h28M50 8h22"/><path d="M35 3l10 10M45 3L35 13"/></svg>' +
    '<svg class="h-6 w-4 lg:hidden" viewBox="0 0 16 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M8 2v6M8 16v6"/><path d="M4 8l8 8M12 8l-8 8"/></svg></div>';
}

function styleNode(node, active) {
  if (!node) return;
  node.classList.toggle('opacity-65', !active);
  node.classList.toggle('border-dashed', !active);
  node.classList.toggle('border-neutral-300', !active);
  node.classList.toggle('border-solid', active);
  node.classList.toggle('border-neutral-800', active);
  node.classList.toggle('ring-2', active);
  node.classList.toggle('ring-neutral-900/10', active);
  node.dataset.active = String(active);
  const tile = node.querySelector('.node-tile');
  if (tile) {
    tile.classList.toggle('bg-neutral-200', !active);
    tile.classList.toggle('text-neutral-500', !active);
    tile.classList.toggle('bg-neutral-900', active);
    tile.classList.toggle('text-white', active);
  }
  for (const text of node.querySelectorAll('.node-title, .node-text')) {
    text.classList.toggle('text-neutral-500', !active);
    text.classList.toggle('text-neutral-900', active);
  }
}

const COLOUR_CYCLE = ['bg-sky/15', 'bg-clay/15', 'bg-olive/15', 'bg-heather/15', 'bg-coral/10', 'bg-success/15'];

function renderStatusDiagram() {
  const look = linkLost() ? DIAGRAM_LINK_LOST : DIAGRAM[state.current] || DIAGRAM[1];
  setText('dashboard-subtitle', look.subtitle);
  setHidden('dashboard-add-ferrow', state.current === PageState.NOT_AUTHENTICATED);
  look.arrows.forEach((active, i) => {
    const arrow = document.getElementById(`arrow-${i + 1}`);
    if (arrow && arrow.dataset.form !== String(active)) {
      arrow.innerHTML = arrowMarkup(active);
      arrow.dataset.form = String(active);
    }
  });
  styleNode(document.getElementById('node-dev'), state.current !== PageState.NOT_AUTHENTICATED);
  styleNode(document.getElementById('node-service'), look.service);
  setText('node-service-status', look.serviceStatus || (look.service ? 'Ferrow server' : 'Not connected'));
  styleNode(document.getElementById('node-publish'), look.publish);
  setHidden('node-publish-status', look.publish);
  setText('node-publish-status', 'Unreachable');
  for (const label of document.querySelectorAll('#diagram .step-label')) label.hidden = !look.publish;
  renderPublishList();
}

function renderPublishList() {
  const list = document.getElementById('publish-list');
  if (!list) return;
  list.replaceChildren();
  if (state.current !== PageState.CONNECTED) return;
  const lost = linkLost();
  state.activeFerrows.forEach((ferrow, i) => {
    const row = document.createElement('div');
    row.className = 'publish-row flex min-w-0 items-center gap-2';
    // Unreachable while the link is lost: grey and struck through.
    const colour = lost ? 'bg-neutral-200 text-neutral-500 line-through' : COLOUR_CYCLE[i % COLOUR_CYCLE.length];
    if (lost) {
      row.dataset.unreachable = 'true';
      row.title = 'Unreachable while reconnecting';
    }
    row.innerHTML =
      `<span class="flex h-6 w-6 shrink-0 items-center justify-center rounded ${colour}">` +
      (ferrow.proto === 'tcp'
        ? '<svg class="h-3.5 w-3.5" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><rect x="3" y="4" width="18" height="7" rx="1"/><rect x="3" y="13" width="18" height="7" rx="1"/></svg>'
        : '<svg class="h-3.5 w-3.5" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M7 18a5 5 0 0 1-.5-10A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9z"/></svg>') +
      `</span><span class="publish-url min-w-0 truncate rounded px-1.5 py-0.5 font-mono text-xs ${colour}"></span>`;
    // Cut with an ellipsis in a narrow window: whole in its title.
    const url = row.querySelector('.publish-url');
    url.textContent = ferrow.publicUrl || '';
    url.title = lost ? `${url.textContent} (unreachable while reconnecting)` : url.textContent;
    list.appendChild(row);
  });
}

// The configuration banner and its Retry.
function renderConfigError(error) {
  const banner = document.getElementById('config-banner');
  if (!banner) return;
  if (error === null || error === undefined || error === '') {
    banner.hidden = true;
    return;
  }
  setText('config-banner-detail', String(error));
  banner.hidden = false;
}

async function retryConfig() {
  const button = document.getElementById('config-retry-btn');
  button.disabled = true;
  button.textContent = 'Retrying…';
  try {
    await invokeCommand('reload_config');
    location.reload();
  } catch (e) {
    renderConfigError(String(e));
    addLog('ERROR', `Configuration still could not be loaded: ${e}`);
  } finally {
    button.disabled = false;
    button.textContent = 'Retry';
  }
}

// The stop alert. The engine repeats its last alert on every status report,
// so only an alert that differs from the last one shown counts as new.
let lastStopAlertKey = null;

function showStopAlert(alert) {
  const banner = document.getElementById('stop-alert-banner');
  if (!banner) return;
  setText('stop-alert-display', alert?.display || 'A ferrow was closed.');
  setText('stop-alert-url', alert?.url || '');
  banner.hidden = false;
  banner.classList.remove('stop-alert-enter');
  void banner.offsetWidth; // restart the entrance
  banner.classList.add('stop-alert-enter');
}

function hideStopAlert() {
  setHidden('stop-alert-banner', true);
}

function applyStopAlert(alert) {
  if (!alert || typeof alert !== 'object') {
    lastStopAlertKey = null;
    hideStopAlert();
    return;
  }
  const key = JSON.stringify([alert.url ?? '', alert.reasonCode ?? '', alert.display ?? '']);
  if (key === lastStopAlertKey) return;
  lastStopAlertKey = key;
  showStopAlert(alert);
  addLog('ERROR', words`Ferrow ${alert.url ?? ''} closed: ${alert.display ?? ''}`);
}

function localCard(ferrow, startTime) {
  return {
    name: String(ferrow?.name ?? ''),
    proto: String(ferrow?.proto ?? '').toLowerCase(),
    addr: String(ferrow?.addr ?? ''),
    publicUrl: String(ferrow?.publicUrl ?? ''),
    status: 'active',
    startTime,
    remote: false,
  };
}

let lastEngineStatus = null;

// A page loaded while an engine runs (a reload) learns of it from the
// "state-changed" the native side sends to every newly loaded page. Until the
// start-up check has ended only the latest such event is kept; it is applied
// once start-up ends signed in. Signed out and locked, the page cannot show
// the engine's ferrows, so it stops the engine, as signing out does.
let startupEnded = false;
let stateBeforeStartup = null;

function engineRuns(payload) {
  return ['connecting', 'reconnecting', 'online'].includes(payload?.status);
}

function endStartup() {
  startupEnded = true;
  const kept = stateBeforeStartup;
  stateBeforeStartup = null;
  if (kept) onStateChanged(kept);
}

// The first state this page hears is the run's state as the native side
// sends it to a newly loaded page: its ferrows run on this machine, whatever
// the status.
let heardRunState = false;

// Why start-up locked the page (level and text), once it has.
let lockReason = null;
let stoppingLockedRun = false;

// Locked and signed out, the page cannot show a run's ferrows, so it stops
// the engine, as signing out does, and says so.
function stopLockedRun(ferrows) {
  if (stoppingLockedRun) return;
  stoppingLockedRun = true;
  if (ferrows.length > 0) {
    const reason = lockReason?.message || 'Please sign in again';
    const message = `Stopped ${ferrows.length} running ${ferrows.length === 1 ? 'ferrow' : 'ferrows'}: ${reason}`;
    tokenProblem('token-input-page', 'WARN', message, lockReason?.level);
    window.showToast?.(message, 'info');
  }
  invokeCommand('disconnect').catch(() => {}).finally(() => { stoppingLockedRun = false; });
}

function onStateChanged(event) {
  const payload = event && event.payload && typeof event.payload === 'object' ? event.payload : {};
  if (!startupEnded) {
    stateBeforeStartup = event;
    return;
  }
  const status = payload.status;
  const ferrows = Array.isArray(payload.ferrows) ? payload.ferrows : [];
  const firstHeard = !heardRunState;
  heardRunState = true;
  if (state.authGateLocked && state.current === PageState.NOT_AUTHENTICATED && engineRuns(payload)) {
    stopLockedRun(ferrows);
    return;
  }
  applyStopAlert(payload.stopAlert);
  const previousStatus = lastEngineStatus;
  lastEngineStatus = status;
  const wasLost = linkLost();

  if (status === 'online') {
    if (ferrows.length === 0) return;
    if (state.current === PageState.CONNECTED) {
      const starts = new Map(state.activeFerrows.map((c) => [c.publicUrl, c.startTime]));
      const now = Date.now();
      state.activeFerrows = ferrows.map((f) => localCard(f, starts.has(f?.publicUrl ?? '') ? starts.get(f?.publicUrl ?? '') : now));
      renderActiveFerrows();
    } else if (state.current === PageState.AUTHENTICATED) {
      const now = Date.now();
      state.activeFerrows = ferrows.map((f) => localCard(f, now));
      renderActiveFerrows();
      transitionTo(PageState.CONNECTED);
      startUptimeTimers();
    }
  } else if (status === 'reconnecting' || status === 'connecting') {
    if (status === 'reconnecting' && previousStatus !== 'reconnecting') addLog('WARN', 'Connection lost, reconnecting...');
    if (state.current === PageState.CONNECTED && state.activeFerrows.length > 0) {
      for (const card of state.activeFerrows) card.status = 'reconnecting';
      renderActiveFerrows();
    } else if (state.current === PageState.AUTHENTICATED && firstHeard && ferrows.length > 0) {
      // Loaded while the run reconnects: its ferrows are shown, reconnecting.
      const now = Date.now();
      state.activeFerrows = ferrows.map((f) => ({ ...localCard(f, now), status: 'reconnecting' }));
      renderActiveFerrows();
      transitionTo(PageState.CONNECTED);
      startUptimeTimers();
    }
  } else if (status === 'error') {
    addLog('ERROR', payload.message || 'Unknown error');
    if (state.current === PageState.CONNECTED) {
      for (const card of state.activeFerrows) addLog('INFO', `Ferrow "${card.name}" closed`);
      state.activeFerrows = [];
      renderActiveFerrows();
      stopUptimeTimers();
      transitionTo(PageState.AUTHENTICATED);
    }
  }
  // A lost or regained link changes what the page says about reachability.
  const lost = linkLost();
  if (lost !== wasLost) {
    renderStatusDiagram();
    renderConnectionDots();
    setText('status-announcer', `Connection status: ${lost ? 'Reconnecting' : stateLabel(state.current)}`);
  }
}

function unlockNavigation() {
  if (!state.authGateLocked) return;
  state.authGateLocked = false;
  updateNavLockState(false);
  navigateTo('dashboard');
}

async function onAuthChanged() {
  try {
    const config = await invokeCommand('get_config');
    renderConfigError(config?.configError);
    const token = config?.authToken || '';
    if (!token) return;
    clearTokenStatus();
    state.token = token;
    setTokenFields(token);
    addLog('INFO', 'Validating token...');
    state.plan = await resolvePlan(token);
    logPlan(state.plan, false);
    if (state.current === PageState.NOT_AUTHENTICATED) {
      transitionTo(PageState.AUTHENTICATED);
    } else {
      updatePlanBadge(state.current);
      updatePlanDetails();
    }
    unlockNavigation();
  } catch (e) {
    addLog('WARN', `auth-changed: failed to reload config: ${e}`);
  }
}

function lockOnTokenPage(level, message) {
  lockReason = message ? { level, message } : null;
  if (message) tokenProblem('token-input-page', level, message);
  state.authGateLocked = true;
  updateNavLockState(true);
  transitionTo(PageState.NOT_AUTHENTICATED);
  navigateTo('token');
}

// Start-up: read the configuration and decide whether the saved token may be
// used. A token that has not been used for 48 hours is not trusted.
async function initializeApp() {
  try {
    await checkSavedToken();
  } finally {
    endStartup();
  }
}

async function checkSavedToken() {
  let version;
  try {
    version = await invokeCommand('app_version');
  } catch {
    version = '?';
  }
  addLog('INFO', `Ferrows GUI Client ${version} initialized`);
  try {
    const config = await invokeCommand('get_config');
    renderConfigError(config.configError);
    state.serverAddr = config.serverAddr || DEFAULT_SERVER_ADDR;
    if (config.autoReconnect === false) state.autoReconnect = false;
    renderSettings();

    const token = config.authToken || '';
    const idle = isIdleTooLong();
    let outcome = null;
    if (token && !idle) {
      outcome = await checkToken(token);
      if (outcome.kind === 'unknown') addLog('WARN', `Could not validate token with API: ${outcome.error}`);
    }
    // A sign-in that happened while the check ran stands.
    if (state.token !== '' || state.current !== PageState.NOT_AUTHENTICATED) return;

    if (token && !idle && outcome.kind !== 'invalid') {
      setTokenFields(token);
      state.token = token;
      state.plan = planFromCheck(outcome);
      logPlan(state.plan, false);
      addLog('INFO', config.isTeamToken ? `Using team workspace token (team: ${config.activeTeamId})` : 'Using personal token');
      touchLastActive();
      transitionTo(PageState.AUTHENTICATED);
      return;
    }
    if (outcome && outcome.kind === 'invalid') {
      lockOnTokenPage('ERROR', 'The saved token was refused by the server (wrong, revoked or expired). Please sign in again.');
    } else if (token) {
      lockOnTokenPage('INFO', 'Session idle > 48h — please sign in again');
    } else {
      lockOnTokenPage();
    }
  } catch (e) {
    if (state.token !== '' || state.current !== PageState.NOT_AUTHENTICATED) {
      addLog('ERROR', `Failed to load config: ${e}`);
      return;
    }
    lockOnTokenPage('ERROR', `Failed to load config: ${e}`);
  }
}

// ---- token page --------------------------------------------------------------

const TOKEN_FIELDS = ['token-input-page', 'token-input-dashboard'];

// The status line under each manual token field: the last problem with a
// token (also logged), as text, until the next check or a sign-in.
const TOKEN_STATUS_LINES = { 'token-input-page': 'token-status-page', 'token-input-dashboard': 'token-status-dashboard' };

// `lineLevel`, when given, colours the line in place of `level`.
function tokenProblem(fieldId, level, message, lineLevel = level) {
  addLog(level, message);
  const line = document.getElementById(TOKEN_STATUS_LINES[fieldId]);
  if (!line) return;
  line.textContent = message;
  line.classList.toggle('text-coral', lineLevel === 'ERROR');
  line.classList.toggle('text-neutral-600', lineLevel !== 'ERROR');
  line.hidden = false;
  // The Token page's field sits in a folded section: unfold it to show why.
  const section = line.closest('details');
  if (section) section.open = true;
}

function clearTokenStatus() {
  for (const id of Object.values(TOKEN_STATUS_LINES)) {
    const line = document.getElementById(id);
    if (!line) continue;
    line.textContent = '';
    line.hidden = true;
  }
}

function setTokenFields(token) {
  for (const id of TOKEN_FIELDS) {
    const field = document.getElementById(id);
    if (field) field.value = token;
  }
}

function renderTokenBadges() {
  const out = state.current === PageState.NOT_AUTHENTICATED;
  for (const id of ['token-badge-page', 'token-badge-dashboard']) {
    const badge = document.getElementById(id);
    if (!badge) continue;
    badge.className = `token-badge rounded-full px-2 py-0.5 text-xs font-medium ring-1 ${
      out ? 'bg-coral/10 text-coral ring-coral/30' : 'bg-success/15 text-success ring-success/30'}`;
    badge.textContent = out ? 'No Token' : 'Active';
  }
  setHidden('token-form', !out);
}

function renderSignInBox() {
  const out = state.current === PageState.NOT_AUTHENTICATED;
  setHidden('signin-box-out', !out);
  setHidden('signin-box-in', out);
  if (out) return;
  const token = state.token;
  invokeCommand('auth_whoami').then(
    (profile) => profile?.email || 'Authenticated',
    () => 'Authenticated',
  ).then((email) => {
    // Only for the account still signed in.
    if (signedIn() && state.token === token) setText('signin-email', email);
  });
}

async function handleTokenUpdate(fieldId) {
  const token = (document.getElementById(fieldId)?.value || '').trim();
  clearTokenStatus();
  if (!token) {
    tokenProblem(fieldId, 'ERROR', 'Please enter a token');
    return;
  }
  if (!token.startsWith(TOKEN_PREFIX)) {
    tokenProblem(fieldId, 'ERROR', `Invalid token format. Token must start with ${TOKEN_PREFIX}`);
    return;
  }
  addLog('INFO', 'Validating token...');
  const outcome = await checkToken(token);
  if (outcome.kind === 'invalid') {
    tokenProblem(fieldId, 'ERROR', 'The server refused this token. It is wrong, revoked or expired. It was not saved.');
    return;
  }
  if (outcome.kind === 'unknown') addLog('WARN', `Could not check the token (${outcome.error}). It is saved without a check.`);
  try {
    await invokeCommand('save_token', { token });
  } catch (e) {
    tokenProblem(fieldId, 'ERROR', `Failed to save token: ${e}`);
    return;
  }
  state.token = token;
  setTokenFields(token);
  addLog('SUCCESS', 'Token saved successfully');
  state.plan = planFromCheck(outcome);
  logPlan(state.plan, true);
  if (state.current === PageState.NOT_AUTHENTICATED) {
    transitionTo(PageState.AUTHENTICATED);
  } else {
    updatePlanBadge(state.current);
    updatePlanDetails();
  }
  window.__teams?.accountChanged?.();
  window.__teams?.loadTeams?.();
  unlockNavigation();
}

// "Clear" and "Sign out". While ferrows run, the page goes signed out only
// once the engine has stopped, so no late answer can bring it back.
async function signOut(clear) {
  state.token = '';
  try {
    await invokeCommand('auth_logout');
  } catch (e) {
    addLog('WARN', clear ? `Failed to clear token: ${e}` : `Sign out could not clear the saved token: ${e}`);
  }
  setTokenFields('');
  window.__teams?.resetState?.();
  // Nothing of the account stays on the Token page: its sign-in status line
  // goes, and the plan is the basic one until the service confirms another.
  window.pageServices?.clearSignInStatus?.();
  state.plan = basicPlan();
  const done = clear ? 'Token cleared' : 'Signed out';
  if (state.current === PageState.CONNECTED) {
    const stopped = disconnectFerrows();
    addLog('INFO', done);
    await stopped;
    transitionTo(PageState.NOT_AUTHENTICATED);
  } else {
    // An engine that is still starting or reconnecting stops too.
    invokeCommand('disconnect').catch(() => {});
    addLog('INFO', done);
    setTimeout(() => transitionTo(PageState.NOT_AUTHENTICATED), 0);
  }
}

function setUpTokenControls() {
  for (const eye of document.querySelectorAll('.token-eye')) {
    eye.addEventListener('click', () => {
      const field = document.getElementById(eye.dataset.field);
      if (field) field.type = field.type === 'password' ? 'text' : 'password';
    });
  }
  document.getElementById('token-update-page')?.addEventListener('click', () => handleTokenUpdate('token-input-page'));
  document.getElementById('token-update-dashboard')?.addEventListener('click', () => handleTokenUpdate('token-input-dashboard'));
  document.getElementById('token-clear-btn')?.addEventListener('click', () => signOut(true));
  document.getElementById('sign-out-btn')?.addEventListener('click', () => signOut(false));
  // A browser sign-in replaces whatever went wrong with a pasted token.
  document.getElementById('auth-login-browser-btn')?.addEventListener('click', clearTokenStatus);
  document.getElementById('switch-account-btn')?.addEventListener('click', () => {
    document.getElementById('auth-login-browser-btn')?.click();
  });
  document.getElementById('plan-upgrade-btn')?.addEventListener('click', () => openExternal(`${WEBSITE_ORIGIN}/pricing`));
}

// ---- ferrow cards --------------------------------------------------------------

const PROTO_LOOKS = {
  http: ['#67C09015', '#67C090', '#67C09030'],
  https: ['#1C352D15', '#1C352D', '#1C352D30'],
  tcp: ['#d8775615', '#d87756', '#d8775630'],
};

function formatUptime(startTime) {
  const seconds = Math.max(0, Math.floor((Date.now() - startTime) / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return `Uptime: ${h}h ${m}m ${s}s`;
}

const CARD_MARKUP =
  '<div class="flex items-center justify-between gap-3">' +
    '<div class="flex min-w-0 items-center gap-2"><span class="card-dot inline-block h-2 w-2 shrink-0 rounded-full"></span>' +
    '<span class="card-name truncate font-medium"></span></div>' +
    '<div class="flex shrink-0 items-center gap-1.5"><span class="card-remote rounded-full bg-neutral-200 px-2 py-0.5 text-[11px] text-neutral-600" hidden>Other device</span>' +
    '<span class="card-proto rounded-full px-2 py-0.5 text-[11px] font-medium ring-1 ring-inset"></span></div>' +
  '</div>' +
  '<div class="card-addr mt-2 truncate font-mono text-xs text-neutral-600"></div>' +
  '<div class="mt-2 flex min-w-0 items-center gap-2">' +
    '<a href="#" class="card-url min-w-0 flex-1 truncate font-mono text-sm text-teal hover:underline"></a>' +
    '<button type="button" class="card-copy shrink-0 rounded border border-neutral-200 px-1.5 py-0.5 text-neutral-500 hover:bg-neutral-100" aria-label="Copy URL">' +
      '<svg class="h-3.5 w-3.5" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15V5a2 2 0 0 1 2-2h10"/></svg>' +
    '</button>' +
  '</div>' +
  '<div class="card-uptime mt-2 text-xs text-neutral-500"></div>';

function buildCard(card) {
  const el = document.createElement('div');
  el.className = 'ferrow-card rounded-xl border border-neutral-200 bg-white p-4';
  el.innerHTML = CARD_MARKUP;
  const dot = el.querySelector('.card-dot');
  if (card.status === 'reconnecting') {
    dot.style.backgroundColor = RECONNECTING_COLOUR;
    dot.title = 'Reconnecting';
  } else {
    dot.classList.add('bg-success', 'pulse-dot');
  }
  el.dataset.status = card.status || 'active';
  // The name and the address are cut with an ellipsis; whole in their titles.
  const name = el.querySelector('.card-name');
  name.textContent = card.name;
  name.title = card.name;
  el.querySelector('.card-remote').hidden = !card.remote;
  const proto = el.querySelector('.card-proto');
  const [bg, fg, ring] = PROTO_LOOKS[card.proto] || PROTO_LOOKS.http;
  proto.style.backgroundColor = bg;
  proto.style.color = fg;
  proto.style.setProperty('--tw-ring-color', ring);
  proto.textContent = String(card.proto || '').toUpperCase();
  const addr = el.querySelector('.card-addr');
  addr.textContent = card.addr;
  addr.title = card.addr;
  const url = card.publicUrl;
  const link = el.querySelector('.card-url');
  link.textContent = url;
  link.title = url;
  const copy = el.querySelector('.card-copy');
  if (card.status === 'reconnecting') {
    // Unreachable while the link to the service is lost, as the diagram
    // shows it: grey, struck through, neither a link nor offered to copy.
    link.removeAttribute('href');
    link.classList.remove('text-teal', 'hover:underline');
    link.classList.add('text-neutral-500', 'line-through');
    link.dataset.unreachable = 'true';
    link.title = `${url} (unreachable while reconnecting)`;
    copy.disabled = true;
    copy.classList.add('opacity-40');
  } else {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openExternal(url);
    });
    copy.addEventListener('click', () => copyToClipboard(url, copy));
  }
  const uptime = el.querySelector('.card-uptime');
  uptime.dataset.start = String(card.startTime);
  // A reconnecting ferrow is not up: the line says so, and the timer leaves
  // it alone, until the ferrow is online again.
  if (card.status === 'reconnecting') uptime.dataset.paused = 'true';
  uptime.textContent = card.status === 'reconnecting' ? 'Reconnecting…' : formatUptime(card.startTime);
  return el;
}

function emptyFerrowsPage() {
  const box = document.createElement('div');
  box.className = 'flex flex-col items-center gap-2 py-8 text-center text-sm text-neutral-500 md:col-span-2';
  box.innerHTML =
    '<svg class="h-8 w-8 text-neutral-400" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><rect x="3" y="4" width="18" height="7" rx="1"/><rect x="3" y="13" width="18" height="7" rx="1"/></svg>' +
    '<div class="font-medium text-neutral-700">No active ferrows</div>' +
    '<div>Start one above, or configure from the <a href="#" class="text-teal underline" data-nav data-page="dashboard">Dashboard</a></div>';
  box.querySelector('[data-nav]').addEventListener('click', onNavClick);
  return box;
}

function renderActiveFerrows() {
  const shown = [...state.activeFerrows, ...state.remoteFerrows];
  for (const id of ['dashboard-ferrow-count', 'ferrows-page-count']) setText(id, String(shown.length));
  const dashboard = document.getElementById('dashboard-ferrow-grid');
  if (dashboard) {
    dashboard.replaceChildren(...shown.map(buildCard));
    if (shown.length === 0) {
      const none = document.createElement('div');
      none.className = 'text-sm text-neutral-500 md:col-span-2';
      none.textContent = 'No active ferrows';
      dashboard.appendChild(none);
    }
  }
  const page = document.getElementById('ferrows-page-grid');
  if (page) page.replaceChildren(...(shown.length ? shown.map(buildCard) : [emptyFerrowsPage()]));
  setHidden('disconnect-all-btn', state.activeFerrows.length === 0);
  setHidden('dashboard-active-section', state.current !== PageState.CONNECTED);
  updateDevServicePills();
  if (state.current === PageState.CONNECTED) renderPublishList();
}

function tickUptime() {
  for (const line of document.querySelectorAll('.card-uptime:not([data-paused])')) {
    line.textContent = formatUptime(Number(line.dataset.start));
  }
}

function startUptimeTimers() {
  stopUptimeTimers();
  state.uptimeInterval = setInterval(tickUptime, 1000);
}

function stopUptimeTimers() {
  clearInterval(state.uptimeInterval);
  state.uptimeInterval = null;
}

function remoteCard(item) {
  const url = String(item.url);
  const protocol = String(item.protocol ?? '');
  let name;
  try {
    name = new URL(url).hostname.split('.')[0];
  } catch {
    name = '';
  }
  if (!name) name = protocol || 'ferrow';
  const started = item.startedAt ? Date.parse(item.startedAt) : NaN;
  return {
    name,
    proto: protocol.toLowerCase() || 'http',
    addr: 'running on another client',
    publicUrl: url,
    status: 'active',
    startTime: Number.isNaN(started) ? Date.now() : started,
    remote: true,
  };
}

async function refreshRemoteFerrows() {
  if (state.current === PageState.NOT_AUTHENTICATED) {
    state.remoteFerrows = [];
    return;
  }
  const token = state.token;
  let list;
  try {
    list = await invokeCommand('personal_active_ferrows_list');
  } catch (e) {
    if (signedIn() && state.token === token) addLog('WARN', `Could not load account ferrows: ${e}`);
    return;
  }
  // An answer for an account that is no longer signed in is dropped.
  if (!signedIn() || state.token !== token) return;
  const local = new Set(state.activeFerrows.map((c) => c.publicUrl));
  state.remoteFerrows = (Array.isArray(list) ? list : [])
    .filter((item) => item && typeof item.url === 'string' && item.url !== '' && !local.has(item.url))
    .map(remoteCard);
  renderActiveFerrows();
  startUptimeTimers();
}

// The Inspector button opens the address the Inspector really serves on.
let inspectorUrl = null;

async function refreshInspectorControl() {
  let status;
  try {
    status = await invokeCommand('inspector_status');
  } catch (e) {
    status = { url: null, detail: String(e) };
  }
  inspectorUrl = status && status.url ? String(status.url) : null;
  const detail = String(status?.detail ?? '');
  const button = document.getElementById('open-inspector-btn');
  if (button) {
    button.disabled = !inspectorUrl;
    button.title = inspectorUrl || detail;
  }
  const reason = document.getElementById('inspector-reason');
  if (reason) {
    reason.textContent = inspectorUrl ? '' : detail;
    reason.hidden = !!inspectorUrl || detail === '';
  }
}

function openInspector() {
  if (!inspectorUrl) return;
  const url = inspectorUrl;
  openExternal(url);
  addLog('INFO', `Opened traffic inspector at ${url}`);
}

async function disconnectFerrows() {
  addLog('INFO', 'Disconnecting...');
  try {
    await invokeCommand('disconnect');
  } catch (e) {
    addLog('WARN', `Disconnect error: ${e}`);
  }
  for (const card of state.activeFerrows) addLog('INFO', `Ferrow "${card.name}" closed`);
  lastEngineStatus = null;
  state.activeFerrows = [];
  renderActiveFerrows();
  stopUptimeTimers();
  transitionTo(PageState.AUTHENTICATED);
}

async function copyToClipboard(text, button) {
  try {
    await navigator.clipboard.writeText(String(text ?? ''));
  } catch {
    return;
  }
  if (!button) return;
  if (button.dataset.copied) return;
  const previous = Array.from(button.childNodes);
  button.dataset.copied = '1';
  const done = document.createElement('span');
  done.className = 'text-[11px] text-success';
  done.textContent = 'Copied!';
  button.replaceChildren(done);
  setTimeout(() => {
    button.replaceChildren(...previous);
    delete button.dataset.copied;
  }, 1500);
}

function updateDevServicePills() {
  const wide = document.getElementById('dev-service-pills');
  const narrow = document.getElementById('dev-service-pills-narrow');
  if (!wide || !narrow) return;
  // A long address is cut with an ellipsis (whole in the tooltip), so the
  // diagram's nodes keep their share of the width.
  const pill = (text, look) => {
    const el = document.createElement('span');
    el.className = `dev-pill max-w-full truncate rounded-full px-2 py-0.5 font-mono text-xs ${look}`;
    el.dir = 'auto';
    el.title = text;
    el.textContent = text;
    return el;
  };
  if (state.activeFerrows.length === 0) {
    wide.replaceChildren(pill('No ferrows configured', 'bg-neutral-200 text-neutral-500'));
    narrow.replaceChildren(pill('none', 'bg-neutral-200 text-neutral-500'));
    return;
  }
  wide.replaceChildren(...state.activeFerrows.map((f, i) => {
    const proto = (f.proto || 'http').toUpperCase();
    const label = f.addr.includes(':') ? `${f.addr} ${proto}` : `localhost:${f.addr} ${proto}`;
    return pill(label, `${COLOUR_CYCLE[i % COLOUR_CYCLE.length]} text-neutral-800`);
  }));
  narrow.replaceChildren(...state.activeFerrows.map((f, i) => {
    const at = f.addr.lastIndexOf(':');
    return pill(`:${at >= 0 ? f.addr.slice(at + 1) : f.addr}`, `${COLOUR_CYCLE[i % COLOUR_CYCLE.length]} text-neutral-800`);
  }));
}

function setUpBannersAndEvents() {
  document.getElementById('config-retry-btn')?.addEventListener('click', retryConfig);
  document.getElementById('stop-alert-dismiss')?.addEventListener('click', hideStopAlert);
  document.getElementById('open-inspector-btn')?.addEventListener('click', openInspector);
  document.getElementById('disconnect-all-btn')?.addEventListener('click', () => disconnectFerrows());
  const shell = shellApi();
  if (!shell) return;
  for (const [name, handler] of [['state-changed', onStateChanged], ['auth-changed', onAuthChanged]]) {
    Promise.resolve(shell.listen(name, handler)).catch((e) => addLog('WARN', `Could not listen to ${name}: ${e}`));
  }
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

// The start-up sequence's run, once it has begun.
let startup = null;

document.addEventListener('DOMContentLoaded', () => {
  showAppVersion();
  setUpTokenControls();
  setUpLogsAndSettings();
  setUpNavigation();
  setUpBannersAndEvents();
  navigateTo('dashboard');
  repaint();
  window.__ferows = {
    transitionTo,
    PageState,
    state,
    resolvePlan,
    updatePlanBadge,
    updatePlanDetails,
    addLog,
    updateNavLockState,
    navigateTo,
  };
  startup = initializeApp();
});

window.refreshRemoteFerrows = refreshRemoteFerrows;
window.renderActiveFerrows = renderActiveFerrows;
window.startUptimeTimers = startUptimeTimers;
window.updateDevServicePills = updateDevServicePills;
