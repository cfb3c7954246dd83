// The app shell: on a phone one screen at a time (the list, or a session); on a wide screen
// the list beside the open session.

import { useEffect, useState } from 'preact/hooks';
import { attention, enableNotifications, notificationsWanted, setBaseTitle } from './lib/attention';
import { useRoute } from './lib/router';
import { findSession, subscribeSessions, useSessions } from './lib/sessions';
import type { SessionRow } from './lib/types';
import { NewSession } from './components/NewSession';
import { SessionList } from './components/SessionList';
import { SessionView } from './components/SessionView';

function useWide(): boolean {
  const q = '(min-width: 900px)';
  const [wide, setWide] = useState(() => matchMedia(q).matches);
  useEffect(() => {
    const m = matchMedia(q);
    const f = () => setWide(m.matches);
    m.addEventListener('change', f);
    return () => m.removeEventListener('change', f);
  }, []);
  return wide;
}

// Sessions that turn to waiting for the user while the page is hidden raise attention.
let lastStates = new Map<string, string>();
subscribeSessions((s) => {
  const next = new Map<string, string>();
  for (const r of s.rows) {
    next.set(r.session_id, r.state);
    const was = lastStates.get(r.session_id);
    if (r.live && was && was !== r.state && r.state === 'awaiting_input') {
      attention(`turn-${r.session_id}`, r.title || 'Claude Code', 'Waiting for your input', `/s/${r.session_id}`);
    }
  }
  lastStates = next;
});

/** Where the new-session dialog starts browsing: the open session's folder, else the newest one's. */
function startDir(rows: SessionRow[], id: string): string | undefined {
  const open = id ? findSession(rows, id) : undefined;
  if (open?.cwd) return open.cwd;
  let best: SessionRow | undefined;
  for (const r of rows) if (r.cwd && (!best || (r.mtime_ms ?? 0) > (best.mtime_ms ?? 0))) best = r;
  return best?.cwd;
}

export function App() {
  const route = useRoute();
  const sessions = useSessions();
  const wide = useWide();
  const [newOpen, setNewOpen] = useState(false);
  const [notify, setNotify] = useState(notificationsWanted());

  useEffect(() => {
    if (route.view === 'list') setBaseTitle('vorby');
  }, [route.view]);

  const list = (
    <SessionList sessions={sessions} activeId={route.view === 'session' ? route.id : undefined} onNew={() => setNewOpen(true)} />
  );
  const showList = wide || route.view === 'list';
  return (
    <div class={`app ${wide ? 'wide' : 'narrow'}`}>
      {showList && (
        <aside class="side">
          {list}
          <footer class="side-foot">
            {'Notification' in window && (
              <label class="check small">
                <input
                  type="checkbox"
                  checked={notify}
                  onChange={async (e) => setNotify(await enableNotifications((e.target as HTMLInputElement).checked))}
                />
                <span>Notify me when a session waits</span>
              </label>
            )}
          </footer>
        </aside>
      )}
      {route.view === 'session' && (
        <main class="main">
          <SessionView key={route.id} route={route} sessions={sessions} showBack={!wide} />
        </main>
      )}
      {wide && route.view === 'list' && (
        <main class="main placeholder">
          <div class="hero">
            <div class="logo big" aria-hidden="true" />
            <p>Choose a session on the left, or start a new one.</p>
          </div>
        </main>
      )}
      {newOpen && <NewSession onClose={() => setNewOpen(false)} startDir={startDir(sessions.rows, route.id)} />}
    </div>
  );
}
