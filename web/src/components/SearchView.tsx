// Search over every session: the query and its filters, results streamed in grouped by session,
// each hit opening its conversation at that line. A new query ends the one still running, in
// the page (the fetch is aborted) and in the service (the same client name).

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { visibleBidi } from '../lib/bidi';
import { fmtTime, shortDir } from '../lib/format';
import { navigate, useRoute } from '../lib/router';
import {
  addSession, HIT_ROLES, runSearch, SearchError, type HitRole, type SearchDone, type SearchHit, type SearchQuery, type SearchSession,
} from '../lib/search';
import { findSession, useHome, type SessionsState } from '../lib/sessions';
import { rowTitle } from './SessionList';

const CLIENT = 'ui-' + Math.random().toString(36).slice(2, 10);
const ROLE_WORD: Record<string, string> = { prompt: 'you', answer: 'Claude', tool_call: 'tool call', tool_output: 'tool output' };

export function SearchView(p: { q: string; sessions: SessionsState; showBack: boolean }) {
  const home = useHome();
  // The options live in the address beside the query (re, case, role, cwd): a reload runs the
  // same search, a regexp as a regexp.
  const route = useRoute();
  const [text, setText] = useState(p.q);
  const [regexp, setRegexp] = useState(!!route.re);
  const [matchCase, setMatchCase] = useState(!!route.cs);
  const [roles, setRoles] = useState<HitRole[]>(() => (route.roles ?? []).filter((r): r is HitRole => HIT_ROLES.some((h) => h.role === r)));
  const [cwd, setCwd] = useState(route.cwd ?? '');
  const [groups, setGroups] = useState<SearchSession[]>([]);
  const [done, setDone] = useState<SearchDone | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  const box = useRef<HTMLInputElement>(null);

  useEffect(() => box.current?.focus(), []);
  // The route follows the box (so a reload keeps the query); only a query set from elsewhere
  // (the list's filter beside this view) replaces what is typed. The route's echo of a
  // keystroke can arrive after the next keystroke and must not undo it.
  const sent = useRef(new Set<string>());
  useEffect(() => {
    if (sent.current.delete(p.q)) return;
    setText(p.q);
  }, [p.q]);

  const dirs = useMemo(() => [...new Set(p.sessions.rows.map((r) => r.cwd ?? '').filter(Boolean))].sort(), [p.sessions.rows]);

  const query: SearchQuery = { q: text, regexp, matchCase, roles, cwd };
  const key = JSON.stringify(query);
  useEffect(() => {
    setGroups([]);
    setDone(null);
    setError('');
    if (!text.trim()) {
      setRunning(false);
      return;
    }
    const ac = new AbortController();
    // Typing settles before a query goes out; each keystroke after that starts a new one.
    const timer = setTimeout(() => {
      setRunning(true);
      runSearch(query, CLIENT, ac.signal, (e) => {
        if (e.kind === 'session') setGroups((g) => addSession(g, e.session));
        else setDone(e.done);
      })
        .catch((e) => setError(e instanceof SearchError ? e.message : String(e)))
        .finally(() => !ac.signal.aborted && setRunning(false));
    }, 250);
    return () => {
      clearTimeout(timer);
      ac.abort();
    };
  }, [key]);

  const address = (q: string) => navigate({ view: 'search', q, re: regexp, cs: matchCase, roles, cwd: cwd || undefined }, true);
  useEffect(() => address(text), [regexp, matchCase, roles, cwd]);
  const onInput = (v: string) => {
    setText(v);
    sent.current.add(v);
    address(v);
  };
  const toggleRole = (r: HitRole) => setRoles((rs) => (rs.includes(r) ? rs.filter((x) => x !== r) : [...rs, r]));

  return (
    <div class="searchview">
      <header class="bar">
        {p.showBack && (
          <button type="button" class="iconbtn back" aria-label="Back to sessions" onClick={() => navigate({ view: 'list' })}>
            ‹
          </button>
        )}
        <h1 class="vtitle">Search</h1>
        <button type="button" class="btn small" onClick={() => navigate({ view: 'usage' })}>
          Usage
        </button>
      </header>
      <form
        class="sform"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          box.current?.blur();
        }}
      >
        <input
          ref={box}
          type="search"
          class="sbox"
          placeholder="Search every session"
          aria-label="Search every session"
          value={text}
          onInput={(e) => onInput((e.target as HTMLInputElement).value)}
          enterkeyhint="search"
          autocomplete="off"
          spellcheck={false}
        />
        <div class="sopts">
          <label class="check small">
            <input type="checkbox" checked={regexp} onChange={(e) => setRegexp((e.target as HTMLInputElement).checked)} />
            <span>Regexp</span>
          </label>
          <label class="check small">
            <input type="checkbox" checked={matchCase} onChange={(e) => setMatchCase((e.target as HTMLInputElement).checked)} />
            <span>Match case</span>
          </label>
          <select class="sdir" value={cwd} onChange={(e) => setCwd((e.target as HTMLSelectElement).value)} aria-label="Project">
            <option value="">All projects</option>
            {dirs.map((d) => (
              <option key={d} value={d}>
                {shortDir(visibleBidi(d), 40, home)}
              </option>
            ))}
          </select>
        </div>
        <div class="sroles" role="group" aria-label="Where to look">
          {HIT_ROLES.map((r) => (
            <button
              type="button"
              key={r.role}
              class={`chip${roles.includes(r.role) ? ' on' : ''}`}
              aria-pressed={roles.includes(r.role)}
              onClick={() => toggleRole(r.role)}
            >
              {r.label}
            </button>
          ))}
        </div>
      </form>
      <div class="sresults">
        {error && <div class="banner err">{error}</div>}
        {!error && text.trim() && (
          <div class="sstatus" aria-live="polite">
            {running && !done ? 'Searching…' : done ? doneLine(done) : ''}
          </div>
        )}
        {!text.trim() && <div class="empty">Type to search prompts, answers and tool calls of every session. Press / anywhere to come here.</div>}
        {groups.map((g) => (
          <section key={g.session_id} class="sgroup" data-sid={g.session_id}>
            <a
              class="sghead"
              href={`/s/${encodeURIComponent(g.session_id)}`}
              onClick={(e) => {
                if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
                e.preventDefault();
                navigate({ view: 'session', id: g.session_id });
              }}
            >
              <span class="sgtitle">{visibleBidi(groupTitle(g, p.sessions))}</span>
              <span class="sgdir">{shortDir(visibleBidi(g.cwd), 44, home)}</span>
            </a>
            {g.hits.map((h) => (
              <HitLine key={h.cursor} sid={g.session_id} h={h} />
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}

function HitLine({ sid, h }: { sid: string; h: SearchHit }) {
  const href = `/s/${encodeURIComponent(sid)}?${new URLSearchParams({ at: String(h.cursor), hl: h.match })}`;
  return (
    <a
      class="shit"
      href={href}
      onClick={(e) => {
        if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
        e.preventDefault();
        navigate({ view: 'session', id: sid, at: h.cursor, hl: h.match });
      }}
    >
      <span class={`srole r-${h.role}`}>{ROLE_WORD[h.role] ?? h.role}</span>
      <span class="ssnip">
        {visibleBidi(h.before)}
        <mark>{visibleBidi(h.match)}</mark>
        {visibleBidi(h.after)}
      </span>
      {h.timestamp && <span class="stime">{fmtTime(h.timestamp)}</span>}
    </a>
  );
}

/** A session's title as the list shows it, when the list knows the session. */
function groupTitle(g: SearchSession, s: SessionsState): string {
  const row = findSession(s.rows, g.session_id);
  return g.title || (row ? rowTitle(row).title : '') || g.session_id.slice(0, 8);
}

function doneLine(d: SearchDone): string {
  if (d.cancelled) return 'Stopped.';
  const n = `${d.matches} match${d.matches === 1 ? '' : 'es'} in ${d.sessions} session${d.sessions === 1 ? '' : 's'}`;
  // `files` counts transcripts, subagents' and workflows' included: more than the list's sessions.
  return d.matches === 0 ? `Nothing found in ${d.files} transcript${d.files === 1 ? '' : 's'}.` : d.truncated ? `${n} (stopped at the limit; narrow the search)` : n;
}
