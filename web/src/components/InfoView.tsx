// Usage of a session from GET /info: model, a context bar, tokens, turns, directory, branch.

import { visibleBidi } from '../lib/bidi';
import { fmtTime, fmtTokens } from '../lib/format';
import type { SessionInfo, SessionRow } from '../lib/types';

export function ContextBar({ info, compact }: { info: SessionInfo; compact?: boolean }) {
  const limit = info.ctxLimit || 200000;
  const pct = Math.min(100, Math.round((info.ctxTokens / limit) * 100));
  const tone = pct >= 85 ? 'hot' : pct >= 60 ? 'warm' : '';
  return (
    <div class={`ctx${compact ? ' compact' : ''}`} title={`${info.ctxTokens} of ${limit} tokens of context`}>
      <div class="ctx-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label="Context used">
        <div class={`ctx-fill ${tone}`} style={{ width: `${pct}%` }} />
      </div>
      <span class="ctx-text">
        {fmtTokens(info.ctxTokens)} / {fmtTokens(limit)}
        {!compact && ` (${pct}%)`}
      </span>
    </div>
  );
}

export function InfoView({ info, row, error, sid }: { info: SessionInfo | null; row?: SessionRow; error: string; sid: string }) {
  if (!info) return <div class="pane-pad empty">{error ? `No usage yet: ${error}` : 'Loading usage…'}</div>;
  const items: [string, string][] = [
    ['Model', info.model || '—'],
    ['Tokens in', fmtTokens(info.inTokens)],
    ['Tokens out', fmtTokens(info.outTokens)],
    ['Cached', fmtTokens(info.cacheTokens)],
    ['Turns', String(info.turns)],
    ['Messages', String(info.msgCount)],
    ['Directory', info.cwd || '—'],
    ['Branch', info.gitBranch || '—'],
    ['Last activity', info.lastTs ? fmtTime(info.lastTs) : '—'],
    ['Session', sid],
  ];
  if (row?.tmux) items.push(['tmux', `${row.tmux}${row.cols ? ` (${row.cols}×${row.rows})` : ''}`]);
  return (
    <div class="pane-pad info">
      <h3>Context</h3>
      <ContextBar info={info} />
      <dl>
        {items.map(([k, v]) => (
          <div key={k} class="kv">
            <dt>{k}</dt>
            <dd>{visibleBidi(v)}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
