// A minimal list of the sessions from GET /sessions, refreshed every few seconds.
const app = document.getElementById('app');
function el(tag, cls, text) { const e = document.createElement(tag); if (cls) e.className = cls; if (text != null) e.textContent = text; return e; }
function note(text) { app.replaceChildren(el('p', 'note', text)); }
async function load() {
  let res;
  try { res = await fetch('/sessions', { headers: { Accept: 'application/json' } }); }
  catch (e) { note('The control service cannot be reached: ' + e.message); return; }
  const type = res.headers.get('Content-Type') || '';
  if (!res.ok || !type.includes('application/json')) {
    note('GET /sessions answers nothing yet (status ' + res.status + '): this build has no session list.');
    return;
  }
  const body = await res.json();
  const sessions = Array.isArray(body) ? body : (body.sessions || []);
  if (sessions.length === 0) { note('No Claude Code sessions found.'); return; }
  const byDir = new Map();
  for (const s of sessions) { const d = s.cwd || '(unknown directory)'; if (!byDir.has(d)) byDir.set(d, []); byDir.get(d).push(s); }
  const frag = document.createDocumentFragment();
  for (const [dir, list] of byDir) {
    frag.append(el('h2', null, dir));
    for (const s of list) {
      const row = el('div', 'row');
      row.append(el('div', 'title', s.title || (s.session_id || '').slice(0, 8)));
      const meta = el('div', 'meta', [s.state, s.model, s.last_ts].filter(Boolean).join(' · '));
      if (s.live || s.tmux) meta.prepend(el('span', 'live', '● live '));
      row.append(meta, el('div', 'preview', s.preview || ''));
      frag.append(row);
    }
  }
  app.replaceChildren(frag);
}
load();
setInterval(load, 5000);
