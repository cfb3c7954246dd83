// The session list, shared by every screen: polled from GET /sessions every few seconds while
// the page is visible (and while hidden, more slowly, so attention marks still work).

import { useEffect, useState } from 'preact/hooks';
import { api, ApiError } from './api';
import type { SessionRow } from './types';

export interface SessionsState {
  rows: SessionRow[];
  /** Where the service looked for sessions ('' until known), for an empty list to name. */
  projectsDir: string;
  loaded: boolean;
  error: string;
  at: number;
}

let state: SessionsState = { rows: [], projectsDir: '', loaded: false, error: '', at: 0 };
const listeners = new Set<(s: SessionsState) => void>();
let timer: ReturnType<typeof setTimeout> | null = null;
let inflight: Promise<void> | null = null;

const VISIBLE_MS = 4000;
const HIDDEN_MS = 15000;

function set(s: Partial<SessionsState>) {
  state = { ...state, ...s };
  listeners.forEach((f) => f(state));
}

/** Fetches the list now; concurrent callers share one request. */
export function refreshSessions(): Promise<void> {
  if (inflight) return inflight;
  inflight = (async () => {
    try {
      const { rows, projectsDir } = await api.sessions();
      set({ rows, projectsDir, loaded: true, error: '', at: Date.now() });
    } catch (e) {
      set({ loaded: true, error: e instanceof ApiError ? e.message : String(e), at: Date.now() });
    } finally {
      inflight = null;
    }
  })();
  return inflight;
}

function schedule() {
  if (timer) clearTimeout(timer);
  const ms = document.visibilityState === 'hidden' ? HIDDEN_MS : VISIBLE_MS;
  timer = setTimeout(async () => {
    await refreshSessions();
    schedule();
  }, ms);
}

let started = false;
function start() {
  if (started) return;
  started = true;
  refreshSessions().then(schedule);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshSessions().then(schedule);
  });
}

export function useSessions(): SessionsState {
  const [s, setS] = useState(state);
  useEffect(() => {
    start();
    listeners.add(setS);
    setS(state);
    return () => {
      listeners.delete(setS);
    };
  }, []);
  return s;
}

/** Finds the row of a session by id, id prefix or tmux name. */
export function findSession(rows: SessionRow[], id: string): SessionRow | undefined {
  if (!id) return undefined;
  const exact = rows.find((r) => r.session_id === id);
  if (exact) return exact;
  if (id.startsWith('cc-')) {
    const byTmux = rows.find((r) => r.tmux === id && r.live);
    if (byTmux) return byTmux;
    const pre = id.slice(3);
    return pre ? rows.find((r) => r.session_id.startsWith(pre)) : undefined;
  }
  return undefined;
}

export function subscribeSessions(fn: (s: SessionsState) => void): () => void {
  start();
  listeners.add(fn);
  return () => listeners.delete(fn);
}

let home: Promise<string> | null = null;

/** The home directory (where GET /dirs starts without a path); '' until known, or when unknown. */
export function useHome(): string {
  const [h, setH] = useState('');
  useEffect(() => {
    home ??= api.dirs().then(
      (d) => d.path,
      () => ((home = null), ''),
    );
    let live = true;
    home.then((v) => live && setH(v));
    return () => {
      live = false;
    };
  }, []);
  return h;
}
