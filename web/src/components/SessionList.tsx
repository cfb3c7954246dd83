// The session list: every session grouped by directory, the most recently active group and
// session first, with a filter, its state, liveness and, for live sessions, what the pane shows.

import { useMemo, useState } from 'preact/hooks';
import { api, paneTarget } from '../lib/api';
import { fmtAge, fmtTokens, plainPreview, shortDir, STATE_LABEL } from '../lib/format';
import { usePoll } from '../lib/poll';
import { navigate } from '../lib/router';
import type { SessionsState } from '../lib/sessions';
import type { CtrlState, SessionRow } from '../lib/types';
import { visibleBidi } from '../lib/bidi';

const PANE_LABEL: Record<string, string> = { busy: 'busy', select: 'menu waiting', input: 'ready', offline: 'no claude' };
const MAX_PANE_POLLS = 12;

export function SessionList(p: { sessions: SessionsState; activeId?: string; onNew: () => void }) {
  const [filter, setFilter] = useState('');
  const rows = p.sessions.rows;
  const groups = useMemo(() => groupRows(rows, filter), [rows, filter]);
  const live = rows.filter((r) => r.live).slice(0, MAX_PANE_POLLS);
  const liveKey = live.map((r) => r.session_id).join(',');
  const [panes, setPanes] = useState<Record<string, CtrlState>>({});
  usePoll(async () => {
    const next: Record<string, CtrlState> = {};
    await Promise.all(
      live.map(async (r) => {
        try {
          next[r.session_id] = await api.state(paneTarget(r.tmux || r.session_id));
        } catch {
          /* leave it out */
        }
      }),
    );
    setPanes(next);
  }, 4000, [liveKey]);

  const host = rows.find((r) => r.hostname)?.hostname;
  return (
    <div class="sessions">
      <header class="bar">
        <div class="brand">
          <span class="logo" aria-hidden="true" />
          <h1>vorby</h1>
          {host && <span class="host">{host}</span>}
        </div>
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
      <div class="slist">
        {p.sessions.error && <div class="banner err">Cannot list sessions: {p.sessions.error}</div>}
        {!p.sessions.loaded && <div class="empty">Loading sessions…</div>}
        {p.sessions.loaded && !p.sessions.error && rows.length === 0 && (
          <div class="empty">
            No Claude Code sessions yet. Start one with <b>+ New</b>.
          </div>
        )}
        {p.sessions.loaded && rows.length > 0 && groups.length === 0 && <div class="empty">Nothing matches “{filter}”.</div>}
        {groups.map((g) => (
          <section key={g.dir} class="group">
            <h2 title={visibleBidi(g.dir)}>{g.dir ? shortDir(visibleBidi(g.dir)) : '(unknown directory)'}</h2>
            {g.rows.map((r) => (
              <SessionItem key={r.session_id} r={r} pane={panes[r.session_id]} active={r.session_id === p.activeId} />
            ))}
          </section>
        ))}
      </div>
    </div>
  );
}

function SessionItem({ r, pane, active }: { r: SessionRow; pane?: CtrlState; active: boolean }) {
  const preview = r.preview ? plainPreview(r.preview) : '';
  const title = r.title || preview || r.session_id.slice(0, 8);
  const paneKind = r.live ? pane?.kind : undefined;
  const attention = paneKind === 'select' || (r.live && r.state === 'awaiting_input');
  return (
    <a
      class={`srow${active ? ' active' : ''}${attention ? ' attention' : ''}`}
      href={`/s/${r.session_id}`}
      data-sid={r.session_id}
      onClick={(e) => {
        if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
        e.preventDefault();
        navigate({ view: 'session', id: r.session_id });
      }}
    >
      <div class="l1">
        <span class={`sdot ${r.state}`} aria-hidden="true" />
        <span class="stitle">{visibleBidi(title)}</span>
        <span class="age">{fmtAge(r.age_sec)}</span>
      </div>
      <div class="l2">
        <span class={`badge ${r.live ? 'live' : 'off'}`}>{r.live ? 'live' : 'offline'}</span>
        <span class={`state ${r.state}`}>{STATE_LABEL[r.state] ?? r.state}</span>
        {paneKind && paneKind !== 'input' && <span class={`pane ${paneKind}`}>{PANE_LABEL[paneKind] ?? paneKind}</span>}
        {pane?.kind === 'busy' && pane.verb && <span class="verb">{pane.verb}…</span>}
        {r.model && <span class="model">{r.model}</span>}
        {!!r.tokens && <span class="tok">{fmtTokens(r.tokens)} ctx</span>}
      </div>
      {r.title && preview && <div class="l3">{preview}</div>}
    </a>
  );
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
      const hay = [r.title, r.preview, r.cwd, r.session_id, r.model, r.state, r.tmux].join(' ').toLowerCase();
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
