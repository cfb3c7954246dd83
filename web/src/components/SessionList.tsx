// The session list: every session grouped by directory, the most recently active group and
// session first, with a filter and state chips; each row says in one word what the session does
// (its pane's word when it is live and its pane was read) and whether it is live.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { fmtAge, fmtTokens, plainPreview, shortDir } from '../lib/format';
import type { Panes } from '../lib/panes';
import { navigate, useRoute } from '../lib/router';
import { useHome, type SessionsState } from '../lib/sessions';
import { CHIPS, type Chip, chipMatches, type SessionState, sessionState } from '../lib/state';
import type { CtrlState, SessionRow } from '../lib/types';
import { StateChips } from './StateChips';
import { visibleBidi } from '../lib/bidi';

/**
 * What an empty list says: where no sessions were found (the projects folder, when the service
 * names it) and how to start one.
 */
export function emptyListText(projectsDir: string, home: string): string {
  const where = projectsDir ? ` in ${shortDir(visibleBidi(projectsDir), 60, home)}` : '';
  return (
    `No Claude Code sessions found${where}. Start one with + New, ` +
    'or run `vorby new DIR` or `claude` in a tmux pane.'
  );
}

export function SessionList(p: { sessions: SessionsState; panes: Panes; activeId?: string; onNew: () => void }) {
  // The filter and the chip live in the address too (lf, lchip), so a reload or Back keeps them.
  // What is typed stays the truth while typing: the address's echo of one keystroke may come
  // after the next, and must not undo it.
  const route = useRoute();
  const [filter, setFilterText] = useState(route.lf ?? '');
  const sent = useRef(new Set<string>());
  useEffect(() => {
    if (sent.current.delete(route.lf ?? '')) return;
    setFilterText(route.lf ?? '');
  }, [route.lf]);
  const setFilter = (v: string) => {
    setFilterText(v);
    sent.current.add(v);
    navigate({ ...route, lf: v || undefined }, true);
  };
  const chip = CHIPS.some((c) => c.chip === route.lchip) ? (route.lchip as Chip) : null;
  const setChip = (c: Chip | null) => navigate({ ...route, lchip: c ?? undefined }, true);
  const all = p.sessions.rows;
  const showArchived = !!route.larch;
  const archivedCount = useMemo(() => all.filter((r) => r.archived).length, [all]);
  const rows = useMemo(() => (showArchived ? all : all.filter((r) => !r.archived)), [all, showArchived]);
  const panes = p.panes;
  const states = useMemo(() => stateMap(rows, panes), [rows, panes]);
  const shown = useMemo(() => (chip ? rowsForChip(rows, states, chip) : rows), [rows, states, chip]);
  const groups = useMemo(() => groupRows(shown, filter), [shown, filter]);

  const host = rows.find((r) => r.hostname)?.hostname;
  const home = useHome();
  return (
    <div class="sessions">
      <header class="bar">
        <div class="brand">
          <span class="logo" aria-hidden="true" />
          <h1>vorby</h1>
          {host && <span class="host">{host}</span>}
        </div>
        <button type="button" class="iconbtn navbtn" onClick={() => navigate({ view: 'search' })} aria-label="Search all sessions" title="Search all sessions (/)">
          <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
            <circle cx="10.5" cy="10.5" r="6" fill="none" stroke="currentColor" stroke-width="2" />
            <path d="M15 15l5.5 5.5" stroke="currentColor" stroke-width="2" stroke-linecap="round" />
          </svg>
        </button>
        <button type="button" class="iconbtn navbtn" onClick={() => navigate({ view: 'usage' })} aria-label="Usage" title="Tokens and cost">
          <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
            <path d="M5 20V12M10 20V6M15 20V10M20 20V4" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" />
          </svg>
        </button>
        <button type="button" class="btn primary" onClick={p.onNew} aria-label="New session">
          + New
        </button>
      </header>
      <div class="filter">
        <input
          type="search"
          placeholder={`Filter ${rows.length} session${rows.length === 1 ? '' : 's'}`}
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
          aria-label="Filter sessions"
          enterkeyhint="search"
        />
      </div>
      {filter.trim() && (
        <button type="button" class="searchall" onClick={() => navigate({ view: 'search', q: filter.trim() })}>
          Search all sessions for “{filter.trim()}”
        </button>
      )}
      <StateChips states={states} chip={chip} onChip={setChip} />
      {(archivedCount > 0 || showArchived) && (
        <label class="check small archtoggle">
          <input
            type="checkbox"
            checked={showArchived}
            onChange={(e) => navigate({ ...route, larch: (e.target as HTMLInputElement).checked || undefined }, true)}
          />
          <span>Show archived ({archivedCount})</span>
        </label>
      )}
      <div class="slist">
        {p.sessions.error && <div class="banner err">Cannot list sessions: {p.sessions.error}</div>}
        {!p.sessions.loaded && <div class="empty">Loading sessions…</div>}
        {p.sessions.loaded && !p.sessions.error && rows.length === 0 && archivedCount > 0 && (
          <div class="empty">Every session is archived.</div>
        )}
        {p.sessions.loaded && !p.sessions.error && all.length === 0 && (
          <div class="empty">{emptyListText(p.sessions.projectsDir, home)}</div>
        )}
        {p.sessions.loaded && rows.length > 0 && groups.length === 0 && (
          <div class="empty">{chip && !shown.length ? CHIPS.find((c) => c.chip === chip)?.none : `Nothing matches “${filter}”.`}</div>
        )}
        {groups.map((g) => (
          <section key={g.dir} class="group">
            <h2 title={visibleBidi(g.dir)}>{g.dir ? shortDir(visibleBidi(g.dir), 44, home) : '(unknown directory)'}</h2>
            {g.rows.map((r) => (
              <SessionItem
                key={r.session_id}
                r={r}
                st={states.get(r.session_id)!}
                pane={panes[r.session_id]}
                active={r.session_id === p.activeId || (!!r.pending && r.tmux === p.activeId)}
              />
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}

export const NEW_SESSION = 'new session — send the first prompt';
/** The title of a Claude Code that asks whether to trust its folder before its session starts. */
export const TRUST_SESSION = 'new session — trust the folder first';

/** A row's title: its title, else the first prompt typed, else what the row is; and its preview. */
export function rowTitle(r: SessionRow): { title: string; preview: string } {
  const preview = r.preview ? plainPreview(r.preview) : '';
  const prompt = r.first_prompt ? plainPreview(r.first_prompt) : '';
  const title = r.title || prompt || (r.trust ? TRUST_SESSION : r.pending ? NEW_SESSION : '') || preview || r.session_id.slice(0, 8);
  return { title, preview: preview === title ? '' : preview };
}

function SessionItem({ r, st, pane, active }: { r: SessionRow; st: SessionState; pane?: CtrlState; active: boolean }) {
  const { title, preview } = rowTitle(r);
  // A session without a transcript is reached through its pane until it has written one.
  const to = r.pending && r.tmux?.startsWith('cc-') ? r.tmux : r.session_id;
  return (
    <a
      class={`srow${active ? ' active' : ''}${st.needsYou ? ' attention' : ''}`}
      href={`/s/${encodeURIComponent(to)}`}
      data-sid={r.session_id}
      onClick={(e) => {
        if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
        e.preventDefault();
        navigate({ view: 'session', id: to });
      }}
    >
      <div class="l1">
        <span class={`sdot ${st.key}`} aria-hidden="true" />
        <span class="stitle">{visibleBidi(title)}</span>
        <span class="age">{fmtAge(r.age_sec)}</span>
      </div>
      <div class="l2">
        <span class={`badge ${r.live ? 'live' : 'off'}`}>{r.live ? 'live' : 'offline'}</span>
        <span class={`state ${st.key}`}>{st.label}</span>
        {r.live && pane?.kind === 'busy' && pane.verb && <span class="verb">{pane.verb}…</span>}
        {r.model && <span class="model">{r.model}</span>}
        {!!r.tokens && <span class="tok">{fmtTokens(r.tokens)} ctx</span>}
      </div>
      {preview && <div class="l3">{visibleBidi(preview)}</div>}
      {r.archived && <div class="l3 dim">archived</div>}
    </a>
  );
}

/** Each row's one state: its pane's, when one was read for a live session, else its transcript's. */
export function stateMap(rows: SessionRow[], panes: Panes): Map<string, SessionState> {
  return new Map(rows.map((r) => [r.session_id, sessionState(r.state, !!r.live, panes[r.session_id])]));
}

function rowsForChip(rows: SessionRow[], states: Map<string, SessionState>, chip: Chip): SessionRow[] {
  return rows.filter((r) => {
    const st = states.get(r.session_id);
    return !!st && chipMatches(chip, st);
  });
}

interface Group {
  dir: string;
  rows: SessionRow[];
  newest: number;
}

/** Groups rows by directory (groups ordered by their newest row), keeping only rows matching the filter. */
export function groupRows(rows: SessionRow[], filter: string): Group[] {
  const f = filter.trim().toLowerCase();
  const words = f ? f.split(/\s+/) : [];
  const map = new Map<string, Group>();
  const sorted = [...rows].sort((a, b) => (b.mtime_ms ?? 0) - (a.mtime_ms ?? 0));
  for (const r of sorted) {
    if (words.length) {
      const hay = [r.title, r.first_prompt, r.preview, r.cwd, r.session_id, r.model, r.state, r.tmux].join(' ').toLowerCase();
      if (!words.every((w) => hay.includes(w))) continue;
    }
    const dir = r.cwd ?? '';
    let g = map.get(dir);
    if (!g) {
      g = { dir, rows: [], newest: r.mtime_ms ?? 0 };
      map.set(dir, g);
    }
    g.rows.push(r);
  }
  return [...map.values()].sort((a, b) => b.newest - a.newest);
}
