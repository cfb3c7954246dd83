// Client-side routes on the path, so a reload lands on the same screen (the service answers
// every unknown path with the app's shell):
//   /                 the session list
//   /s/<id>           a session (id: a session id, or a tmux name "cc-…" for a new session)
//   /s/<id>/term      its terminal
//   /s/<id>/info      its usage
//   /s/<id>?at=N&hl=T the conversation opened at the line that ends at byte N, T marked in it
//   /v/search?q=T     the search over every session
//   /v/usage          tokens and cost per day
// (The search and usage screens live under /v/: /search and /usage are the service's own routes.)

import { useEffect, useState } from 'preact/hooks';

export type Tab = 'chat' | 'term' | 'info';

export interface Route {
  view: 'list' | 'session' | 'search' | 'usage';
  id: string;
  tab: Tab;
  /** A session's line to open at: the offset just past it. */
  at?: number;
  /** The text to mark in that line. */
  hl?: string;
  /** The search screen's query. */
  q?: string;
}

export function parseRoute(pathname: string, search = ''): Route {
  const qs = new URLSearchParams(search);
  if (/^\/v\/search\/?$/.test(pathname)) {
    const q = qs.get('q');
    return q ? { view: 'search', id: '', tab: 'chat', q } : { view: 'search', id: '', tab: 'chat' };
  }
  if (/^\/v\/usage\/?$/.test(pathname)) return { view: 'usage', id: '', tab: 'chat' };
  const m = /^\/s\/([^/]+)(?:\/(term|info|chat))?\/?$/.exec(pathname);
  if (!m) return { view: 'list', id: '', tab: 'chat' };
  const r: Route = { view: 'session', id: decodeURIComponent(m[1]), tab: (m[2] as Tab) ?? 'chat' };
  const at = Number(qs.get('at'));
  if (r.tab === 'chat' && Number.isSafeInteger(at) && at > 0) {
    r.at = at;
    r.hl = qs.get('hl') ?? '';
  }
  return r;
}

export function routePath(r: Partial<Route>): string {
  if (r.view === 'search') return r.q ? `/v/search?${new URLSearchParams({ q: r.q })}` : '/v/search';
  if (r.view === 'usage') return '/v/usage';
  if (r.view !== 'session' || !r.id) return '/';
  const tab = r.tab && r.tab !== 'chat' ? '/' + r.tab : '';
  const at = !tab && r.at ? `?${new URLSearchParams({ at: String(r.at), hl: r.hl ?? '' })}` : '';
  return `/s/${encodeURIComponent(r.id)}${tab}${at}`;
}

const listeners = new Set<() => void>();
let listening = false;
function listen(): void {
  if (listening) return;
  listening = true;
  window.addEventListener('popstate', () => listeners.forEach((f) => f()));
}

/** Goes to a route; `replace` keeps the history entry (used for redirects). */
export function navigate(r: Partial<Route>, replace = false): void {
  const path = routePath(r);
  if (path === location.pathname + location.search) return;
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  listeners.forEach((f) => f());
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.pathname, location.search));
  useEffect(() => {
    listen();
    const f = () => setRoute(parseRoute(location.pathname, location.search));
    listeners.add(f);
    return () => {
      listeners.delete(f);
    };
  }, []);
  return route;
}
