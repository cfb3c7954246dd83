// Client-side routes on the path, so a reload lands on the same screen (the service answers
// every unknown path with the app's shell):
//   /                 the session list
//   /s/<id>           a session (id: a session id, or a tmux name "cc-…" for a new session)
//   /s/<id>/term      its terminal
//   /s/<id>/info      its usage

import { useEffect, useState } from 'preact/hooks';

export type Tab = 'chat' | 'term' | 'info';

export interface Route {
  view: 'list' | 'session';
  id: string;
  tab: Tab;
}

export function parseRoute(pathname: string): Route {
  const m = /^\/s\/([^/]+)(?:\/(term|info|chat))?\/?$/.exec(pathname);
  if (!m) return { view: 'list', id: '', tab: 'chat' };
  return { view: 'session', id: decodeURIComponent(m[1]), tab: (m[2] as Tab) ?? 'chat' };
}

export function routePath(r: Partial<Route>): string {
  if (r.view !== 'session' || !r.id) return '/';
  const tab = r.tab && r.tab !== 'chat' ? '/' + r.tab : '';
  return `/s/${encodeURIComponent(r.id)}${tab}`;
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
  if (path === location.pathname) return;
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  listeners.forEach((f) => f());
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.pathname));
  useEffect(() => {
    listen();
    const f = () => setRoute(parseRoute(location.pathname));
    listeners.add(f);
    return () => {
      listeners.delete(f);
    };
  }, []);
  return route;
}
