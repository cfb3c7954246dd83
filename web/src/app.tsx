// The app shell: on a phone one screen at a time (the list, or a session); on a wide screen
// the list beside the open session.

import { useEffect, useRef, useState } from 'preact/hooks';
import { followEvents } from './lib/events';
import { attention, enableNotifications, notificationsBlocked, notificationsWanted, setBaseTitle, setWaiting } from './lib/attention';
import { word } from './lib/i18n';
import { type Panes, usePanes } from './lib/panes';
import { navigate, useRoute } from './lib/router';
import { onReachedAgain, useReach } from './lib/reach';
import { findSession, refreshSessions, useSessions } from './lib/sessions';
import { sessionState, type StateKey } from './lib/state';
import type { SessionRow } from './lib/types';
import { NewSession } from './components/NewSession';
import { SearchView } from './components/SearchView';
import { SessionList } from './components/SessionList';
import { SessionView } from './components/SessionView';
import { UsageView } from './components/UsageView';

/** Whether a key press goes to a field being typed in (or the terminal), not to the page. */
function typing(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  return !!el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || !!el.closest?.('.xterm'));
}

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

// Counts the sessions waiting at a menu (title and icon), and raises attention for each session
// that turns to a menu or to the user's turn while the page is hidden.
let lastStates = new Map<string, StateKey>();
function watchWaiting(rows: SessionRow[], panes: Panes) {
  const next = new Map<string, StateKey>();
  let waiting = 0;
  for (const r of rows) {
    const st = sessionState(r.state, !!r.live, panes[r.session_id]);
    next.set(r.session_id, st.key);
    if (st.needsYou) waiting++;
    if (!st.needsYou && !st.yourTurn) continue;
    const was = lastStates.get(r.session_id);
    if (!was || was === st.key) continue;
    const title = r.title || 'Claude Code';
    const url = `/s/${r.session_id}`;
    if (st.key === 'asking') attention(`menu-${r.session_id}`, `${title}: a menu is waiting`, word(panes[r.session_id]?.title ?? ''), url);
    else attention(`done-${r.session_id}`, `${title}: your turn`, 'Claude finished and waits for input.', url);
  }
  lastStates = next;
  setWaiting(waiting);
}

/** The line that says the machine cannot be reached, from when, and what that means for the page. */
function LostNotice(p: { since: number }) {
  const at = new Date(p.since).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return (
    <div class="lost" role="status">
      Can’t reach vorby on this machine since {at}. Sessions, states and conversations are shown as they were then and
      do not update. Trying again…
    </div>
  );
}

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
  const panes = usePanes();
  const wide = useWide();
  const [newOpen, setNewOpen] = useState(false);
  const [notify, setNotify] = useState(notificationsWanted());
  const [blocked, setBlocked] = useState(notificationsBlocked());

  useEffect(() => watchWaiting(sessions.rows, panes), [sessions.rows, panes]);
  // The service's own watch of every session: news of the others while this tab is open.
  const looking = useRef<string | undefined>(undefined);
  looking.current = route.view === 'session' ? route.id : undefined;
  useEffect(() => followEvents(() => (document.visibilityState === 'visible' ? looking.current : undefined)), []);
  const reach = useReach();
  // Back from a loss: what the list shows is old, ask for it now rather than at the next tick.
  useEffect(() => onReachedAgain(() => void refreshSessions()), []);

  useEffect(() => {
    if (route.view === 'list') setBaseTitle('vorby');
    else if (route.view === 'search') setBaseTitle('Search · vorby');
    else if (route.view === 'usage') setBaseTitle('Usage · vorby');
  }, [route.view]);

  // "/" anywhere outside a field opens the search.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey || typing(e.target)) return;
      e.preventDefault();
      if (route.view === 'search') (document.querySelector('.sbox') as HTMLInputElement | null)?.focus();
      else navigate({ view: 'search' });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [route.view]);

  const list = (
    <SessionList sessions={sessions} panes={panes} activeId={route.view === 'session' ? route.id : undefined} onNew={() => setNewOpen(true)} />
  );
  const showList = wide || route.view === 'list';
  return (
    <>
    {!reach.up && <LostNotice since={reach.lastAnswer} />}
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
                  disabled={!!blocked}
                  onChange={async (e) => {
                    setNotify(await enableNotifications((e.target as HTMLInputElement).checked));
                    setBlocked(notificationsBlocked());
                  }}
                />
                <span>Notify me when a session waits</span>
              </label>
            )}
            {blocked && <p class="notify-blocked">{blocked}</p>}
          </footer>
        </aside>
      )}
      {route.view === 'session' && (
        <main class="main">
          <SessionView key={route.id} route={route} sessions={sessions} showBack={!wide} />
        </main>
      )}
      {route.view === 'search' && (
        <main class="main">
          <SearchView q={route.q ?? ''} sessions={sessions} showBack={!wide} />
        </main>
      )}
      {route.view === 'usage' && (
        <main class="main">
          <UsageView showBack={!wide} />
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
    </>
  );
}
