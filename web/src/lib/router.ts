// Client-side routes on the path, so a reload or Back lands on the same screen in the same
// state (the service answers every unknown path with the app's shell):
//   /                 the session list
//   /s/<id>           a session (id: a session id, or a tmux name "cc-…" for a new session)
//   /s/<id>/term      its terminal
//   /s/<id>/info      its usage
//   /s/<id>?at=N&hl=T the conversation opened at the line that ends at byte N, T marked in it
//   /s/<id>?agent=…   an agent's or a workflow's transcript open over the conversation
//   /v/search?q=T     the search over every session (re, case, role, cwd: its options)
//   /v/usage          tokens and cost per day (days, m: the range and the measure)
// The list's filter, chip and archive toggle (lf, lchip, larch) ride along wherever the list is
// shown.
// (The search and usage screens live under /v/: /search and /usage are the service's own routes.)

import { useEffect, useState } from 'preact/hooks';

export type Tab = 'chat' | 'term' | 'info';

/** An agent's view inside a session, as the address names it. */
export interface AgentRef {
  kind: 'list' | 'sub' | 'workflow' | 'wfagent';
  toolUseId?: string;
  runId?: string;
  agentId?: string;
  title?: string;
}

export interface Route {
  view: 'list' | 'session' | 'search' | 'usage';
  id: string;
  tab: Tab;
  /** A session's line to open at: the offset just past it. */
  at?: number;
  /** The text to mark in that line. */
  hl?: string;
  /** The agent view open in a session. */
  agent?: AgentRef;
  /** The search screen's query and options. */
  q?: string;
  re?: boolean;
  cs?: boolean;
  roles?: string[];
  cwd?: string;
  /** The usage screen's range in days and its measure. */
  days?: number;
  metric?: 'cost' | 'tokens';
  /** The list's filter text and state chip. */
  lf?: string;
  lchip?: string;
  /** The list shows archived sessions too. */
  larch?: boolean;
}

const AGENT_KINDS = ['list', 'sub', 'workflow', 'wfagent'];

function listState(qs: URLSearchParams, r: Route): Route {
  const lf = qs.get('lf');
  const lchip = qs.get('lchip');
  if (lf) r.lf = lf;
  if (lchip) r.lchip = lchip;
  if (qs.get('larch') === '1') r.larch = true;
  return r;
}

export function parseRoute(pathname: string, search = ''): Route {
  const qs = new URLSearchParams(search);
  if (/^\/v\/search\/?$/.test(pathname)) {
    const r: Route = { view: 'search', id: '', tab: 'chat' };
    const q = qs.get('q');
    if (q) r.q = q;
    if (qs.get('re') === '1') r.re = true;
    if (qs.get('case') === '1') r.cs = true;
    const roles = (qs.get('role') ?? '').split(',').filter(Boolean);
    if (roles.length) r.roles = roles;
    const cwd = qs.get('cwd');
    if (cwd) r.cwd = cwd;
    return r;
  }
  if (/^\/v\/usage\/?$/.test(pathname)) {
    const r: Route = { view: 'usage', id: '', tab: 'chat' };
    const days = Number(qs.get('days'));
    if (Number.isSafeInteger(days) && days > 0) r.days = days;
    const m = qs.get('m');
    if (m === 'cost' || m === 'tokens') r.metric = m;
    return r;
  }
  const m = /^\/s\/([^/]+)(?:\/(term|info|chat))?\/?$/.exec(pathname);
  if (!m) return listState(qs, { view: 'list', id: '', tab: 'chat' });
  const r: Route = { view: 'session', id: decodeURIComponent(m[1]), tab: (m[2] as Tab) ?? 'chat' };
  const at = Number(qs.get('at'));
  if (r.tab === 'chat' && Number.isSafeInteger(at) && at > 0) {
    r.at = at;
    r.hl = qs.get('hl') ?? '';
  }
  const kind = qs.get('agent');
  if (r.tab === 'chat' && kind && AGENT_KINDS.includes(kind)) {
    const a: AgentRef = { kind: kind as AgentRef['kind'] };
    for (const [key, field] of [['tool', 'toolUseId'], ['run', 'runId'], ['aid', 'agentId'], ['title', 'title']] as const) {
      const v = qs.get(key);
      if (v) a[field] = v;
    }
    r.agent = a;
  }
  return listState(qs, r);
}

export function routePath(r: Partial<Route>): string {
  const qs = new URLSearchParams();
  const withQuery = (path: string) => (qs.toString() ? `${path}?${qs}` : path);
  if (r.view === 'search') {
    if (r.q) qs.set('q', r.q);
    if (r.re) qs.set('re', '1');
    if (r.cs) qs.set('case', '1');
    if (r.roles?.length) qs.set('role', r.roles.join(','));
    if (r.cwd) qs.set('cwd', r.cwd);
    return withQuery('/v/search');
  }
  if (r.view === 'usage') {
    if (r.days) qs.set('days', String(r.days));
    if (r.metric) qs.set('m', r.metric);
    return withQuery('/v/usage');
  }
  const list = () => {
    if (r.lf) qs.set('lf', r.lf);
    if (r.lchip) qs.set('lchip', r.lchip);
    if (r.larch) qs.set('larch', '1');
  };
  if (r.view !== 'session' || !r.id) {
    list();
    return withQuery('/');
  }
  const tab = r.tab && r.tab !== 'chat' ? '/' + r.tab : '';
  if (!tab && r.at) {
    qs.set('at', String(r.at));
    qs.set('hl', r.hl ?? '');
  }
  if (!tab && r.agent) {
    qs.set('agent', r.agent.kind);
    if (r.agent.toolUseId) qs.set('tool', r.agent.toolUseId);
    if (r.agent.runId) qs.set('run', r.agent.runId);
    if (r.agent.agentId) qs.set('aid', r.agent.agentId);
    if (r.agent.title) qs.set('title', r.agent.title);
  }
  list();
  return withQuery(`/s/${encodeURIComponent(r.id)}${tab}`);
}

const listeners = new Set<() => void>();
let listening = false;
function listen(): void {
  if (listening) return;
  listening = true;
  window.addEventListener('popstate', () => listeners.forEach((f) => f()));
}

/**
 * Goes to a route; `replace` keeps the history entry (redirects, and state that changes as the
 * user types, such as a filter). The list's filter and chip go along to the screens that show
 * the list, unless the route sets them.
 */
export function navigate(r: Partial<Route>, replace = false): void {
  if (r.view === 'list' || r.view === 'session' || r.view === undefined) {
    const now = parseRoute(location.pathname, location.search);
    r = { lf: now.lf, lchip: now.lchip, larch: now.larch, ...r };
  }
  const path = routePath(r);
  const from = location.pathname + location.search;
  if (path === from) return;
  if (replace) history.replaceState(history.state, '', path);
  // An agent view opened here can go back to the entry it was opened from.
  else history.pushState(r.agent ? { agentFrom: from } : null, '', path);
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
