// Searching every transcript: the request, its event stream read from a fetch body (so a
// refused query shows the service's reason, and a newer query can abort the older one), the
// results grouped by session, and where a match sits in rendered text.

import { noteAnswer, noteNoAnswer } from './reach';

export type HitRole = 'prompt' | 'answer' | 'tool_call' | 'tool_output';
export const HIT_ROLES: { role: HitRole; label: string }[] = [
  { role: 'prompt', label: 'Prompts' },
  { role: 'answer', label: 'Answers' },
  { role: 'tool_call', label: 'Tool calls' },
  { role: 'tool_output', label: 'Tool output' },
];

export interface SearchHit {
  role: string;
  start: number;
  cursor: number;
  timestamp: string;
  before: string;
  match: string;
  after: string;
}

export interface SearchSession {
  session_id: string;
  title: string;
  cwd: string;
  path: string;
  mtime: number;
  hits: SearchHit[];
}

export interface SearchDone {
  files: number;
  bytes: number;
  sessions: number;
  matches: number;
  truncated: boolean;
  cancelled: boolean;
  ms: number;
}

export interface SearchQuery {
  q: string;
  regexp: boolean;
  matchCase: boolean;
  roles: HitRole[];
  cwd: string;
}

/** The query string of GET /search; every role (or none) means no role filter. */
export function searchParams(s: SearchQuery, client: string): URLSearchParams {
  const p = new URLSearchParams({ q: s.q });
  if (s.regexp) p.set('regexp', '1');
  if (s.matchCase) p.set('case', '1');
  if (s.roles.length && s.roles.length < HIT_ROLES.length) p.set('role', s.roles.join(','));
  if (s.cwd) p.set('cwd', s.cwd);
  p.set('client', client);
  return p;
}

export interface SseEvent {
  event: string;
  data: string;
}

/** Splits a Server-Sent Events byte stream, fed in arbitrary chunks, into events. */
export class SseParser {
  private buf = '';
  private event = '';
  private data: string[] = [];

  feed(chunk: string): SseEvent[] {
    this.buf += chunk;
    const out: SseEvent[] = [];
    let nl: number;
    while ((nl = this.buf.search(/\r\n|\r|\n/)) >= 0) {
      // A lone \r at the very end may be the first half of \r\n: wait for more.
      if (this.buf[nl] === '\r' && nl === this.buf.length - 1) break;
      const line = this.buf.slice(0, nl);
      this.buf = this.buf.slice(nl + (this.buf.startsWith('\r\n', nl) ? 2 : 1));
      if (line === '') {
        if (this.data.length) out.push({ event: this.event || 'message', data: this.data.join('\n') });
        this.event = '';
        this.data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') this.event = value;
      else if (field === 'data') this.data.push(value);
    }
    return out;
  }
}

export type SearchEvent = { kind: 'session'; session: SearchSession } | { kind: 'done'; done: SearchDone };

/** A stream event as the view uses it, or null for anything else or malformed. */
export function searchEvent(ev: SseEvent): SearchEvent | null {
  let v: unknown;
  try {
    v = JSON.parse(ev.data);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null) return null;
  if (ev.event === 'session') {
    const s = v as Partial<SearchSession>;
    if (typeof s.session_id !== 'string') return null;
    return {
      kind: 'session',
      session: {
        session_id: s.session_id,
        title: s.title ?? '',
        cwd: s.cwd ?? '',
        path: s.path ?? '',
        mtime: s.mtime ?? 0,
        hits: Array.isArray(s.hits) ? s.hits : [],
      },
    };
  }
  if (ev.event === 'done') return { kind: 'done', done: v as SearchDone };
  return null;
}

/**
 * Adds a session's hits to the groups: a session already shown gains the new hits (no line
 * twice), a new one goes after those before it, as the service sends newest first.
 */
export function addSession(groups: SearchSession[], s: SearchSession): SearchSession[] {
  const i = groups.findIndex((g) => g.session_id === s.session_id);
  if (i < 0) return [...groups, s];
  const seen = new Set(groups[i].hits.map((h) => h.cursor));
  const merged = { ...groups[i], hits: [...groups[i].hits, ...s.hits.filter((h) => !seen.has(h.cursor))] };
  return groups.map((g, j) => (j === i ? merged : g));
}

/**
 * Where `needle` (a match as the search decoded it) occurs in `text` (what the page renders):
 * letters fold, and any run of blanks in the needle matches any run of blanks in the text, as
 * rendering turns newlines into wraps and the search turns control characters into blanks.
 */
export function findMatches(text: string, needle: string, max = 50): [number, number][] {
  const words = needle.trim().split(/\s+/).filter(Boolean);
  if (!words.length) return [];
  const re = new RegExp(words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('\\s+'), 'giu');
  const out: [number, number][] = [];
  for (const m of text.matchAll(re)) {
    out.push([m.index, m.index + m[0].length]);
    if (out.length >= max) break;
  }
  return out;
}

export class SearchError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

/**
 * Runs one search, calling `on` for each event, until the stream ends or `signal` aborts it.
 * Rejects with a SearchError carrying the service's reason when the query is refused.
 */
export async function runSearch(s: SearchQuery, client: string, signal: AbortSignal, on: (e: SearchEvent) => void): Promise<void> {
  let res: Response;
  try {
    res = await fetch(`/search?${searchParams(s, client)}`, { headers: { Accept: 'text/event-stream' }, cache: 'no-store', signal });
  } catch (e) {
    if (signal.aborted) return;
    noteNoAnswer();
    throw new SearchError(0, 'the control service cannot be reached');
  }
  noteAnswer(res.status);
  if (!res.ok || !res.body) {
    let msg = `${res.status} ${res.statusText || 'error'}`;
    try {
      const b = (await res.json()) as { error?: unknown };
      if (typeof b.error === 'string') msg = b.error;
    } catch {
      // keep the status line
    }
    throw new SearchError(res.status, msg);
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new SseParser();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      for (const ev of parser.feed(value)) {
        const e = searchEvent(ev);
        if (e) on(e);
      }
    }
  } catch (e) {
    if (signal.aborted) return;
    throw new SearchError(0, 'the search stream broke off');
  }
}
