// What the panes of live sessions show, shared by every screen (the list's state words, the
// count of sessions waiting in the page title and the icon badge). Read after every refresh of
// the session list, so it follows the list's pace, hidden pages included; the open session
// adds its own, more frequent reading through `notePane`.

import { useEffect, useState } from 'preact/hooks';
import { api, paneTarget } from './api';
import { subscribeSessions } from './sessions';
import type { CtrlState, SessionRow } from './types';

/** Pane state by session id; a session missing here has no pane that was read. */
export type Panes = Record<string, CtrlState>;

// The newest live sessions only, so a machine with many panes costs a bounded number of
// captures per round; the others show their transcript's word.
const MAX_PANE_POLLS = 12;

let panes: Panes = {};
const notedAt = new Map<string, number>();
const listeners = new Set<(p: Panes) => void>();
let reading = false;
let started = false;

function publish(next: Panes) {
  panes = next;
  listeners.forEach((f) => f(panes));
}

// The session is asked for by its id ("cc-" and its first characters), which the service
// resolves through the pane map to whatever tmux session runs it, the user's own included;
// the row's tmux name is not a form the service maps back to a session. A session with no
// transcript yet (a pending row) has no id the service can resolve: its pane is asked by name.
async function readPanes(rows: SessionRow[]) {
  if (reading) return;
  reading = true;
  const began = Date.now();
  try {
    const live = rows.filter((r) => r.live).slice(0, MAX_PANE_POLLS);
    const next: Panes = {};
    await Promise.all(
      live.map(async (r) => {
        try {
          // A session with no transcript yet is found by its pane only: its row names the pane.
          next[r.session_id] = await api.state(r.pending && r.tmux ? r.tmux : paneTarget(r.session_id));
        } catch {
          /* not read: the transcript's word stands in */
        }
      }),
    );
    // A reading the open session noted while this round ran is newer than the round's.
    for (const r of live) {
      if ((notedAt.get(r.session_id) ?? 0) > began && panes[r.session_id]) next[r.session_id] = panes[r.session_id];
    }
    publish(next);
  } finally {
    reading = false;
  }
}

function start() {
  if (started) return;
  started = true;
  subscribeSessions((s) => {
    if (s.loaded && !s.error) void readPanes(s.rows);
  });
}

/** Records what the open session's pane shows, read by its own faster poll. */
export function notePane(sid: string, st: CtrlState): void {
  if (!sid) return;
  notedAt.set(sid, Date.now());
  const was = panes[sid];
  // The spinner's clock ticks every second; only what the screens show of it is news.
  if (was && was.kind === st.kind && was.verb === st.verb) panes = { ...panes, [sid]: st };
  else publish({ ...panes, [sid]: st });
}

export function usePanes(): Panes {
  const [p, setP] = useState(panes);
  useEffect(() => {
    start();
    listeners.add(setP);
    setP(panes);
    return () => {
      listeners.delete(setP);
    };
  }, []);
  return p;
}
