// Minimal stand-ins for the page services that the workspace script shares
// with the rest of team_ui.js, installed as globals before the page's scripts
// run. Inside the script the real services (same names, closure scope) win
// whenever they are present, so these only fill the gaps.
export function installServiceStandIns() {
  const g = window;
  if (!g.byId) g.byId = (id) => document.getElementById(id);
  g.showToast ??= (msg, kind = 'info') => {
    const t = document.createElement('div');
    t.className = `toast toast-${kind}`;
    t.textContent = msg;
    document.getElementById('toast-container').appendChild(t);
  };
  g.openModal ??= (id) => document.getElementById(id)?.classList.remove('hidden');
  g.closeModal ??= (id) => document.getElementById(id)?.classList.add('hidden');
  g.openTypedConfirm ??= ({ title, message, expected, dangerLabel, onConfirm }) => {
    const m = document.getElementById('modal-typed-confirm');
    m.innerHTML = '<div id="modal-typed-confirm-title"></div><div id="modal-typed-confirm-message"></div>' +
      '<input id="modal-typed-confirm-input"><button id="modal-typed-confirm-cancel">Cancel</button>' +
      '<button id="modal-typed-confirm-ok" disabled></button>';
    m.querySelector('#modal-typed-confirm-title').textContent = title;
    m.querySelector('#modal-typed-confirm-message').textContent = message;
    const ok = m.querySelector('#modal-typed-confirm-ok');
    ok.textContent = dangerLabel;
    m.querySelector('#modal-typed-confirm-input').addEventListener('input', (e) => { ok.disabled = e.target.value !== expected; });
    ok.addEventListener('click', async () => { m.classList.add('hidden'); await onConfirm(); });
    m.classList.remove('hidden');
  };
  g.statusBadge ??= (status) => {
    const s = String(status ?? '').toLowerCase();
    return `<span class="status-pill">${escapeHtml(s || 'unknown')}</span>`;
  };
  const empty = (v) => v === null || v === undefined || v === '';
  const parse = (v) => { const d = new Date(v); return Number.isNaN(d.getTime()) ? null : d; };
  g.formatTime ??= (ts) => (empty(ts) ? '—' : (parse(ts)?.toLocaleString() ?? String(ts)));
  g.formatDateOrDash ??= (ts) => (empty(ts) ? '—' : (parse(ts)?.toLocaleDateString() ?? '—'));
  g.formatRelativeOrDash ??= (ts) => {
    if (empty(ts)) return 'never';
    const d = parse(ts);
    if (!d) return '—';
    const s = Math.floor((Date.now() - d.getTime()) / 1000);
    if (s < 60) return `${s}s ago`;
    if (s < 3600) return `${Math.floor(s / 60)}m ago`;
    if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
    return `${Math.floor(s / 86400)}d ago`;
  };
  g.formatHms ??= (ts) => {
    const d = empty(ts) ? new Date() : parse(ts);
    if (!d) return '—';
    const two = (n) => String(n).padStart(2, '0');
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  };
  g.truncate ??= (text, max) => {
    const c = Array.from(String(text ?? ''));
    return c.length <= max ? c.join('') : `${c.slice(0, max - 1).join('')}…`;
  };
}
