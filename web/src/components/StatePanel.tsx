// What the pane shows, above the composer: the busy spinner with its verb, time, tokens and
// tip, or a waiting menu as its title with one button per option and per action.

import type { CtrlAction, CtrlState } from '../lib/types';

export function BusyLine({ st }: { st: CtrlState }) {
  const bits = [st.elapsed, st.tokens && `${st.tokens} tokens`].filter(Boolean).join(' · ');
  return (
    <div class="busy" role="status" aria-live="polite">
      <span class="spin" aria-hidden="true">✻</span>
      <span class="verb">{st.verb || 'Working'}…</span>
      {st.phase === 'compacting' && !!st.percent && <span class="pct">{st.percent}%</span>}
      {bits && <span class="bits">{bits}</span>}
      {st.tip && <span class="tip">Tip: {st.tip}</span>}
    </div>
  );
}

export function MenuCard(p: {
  st: CtrlState;
  onOption: (index: number) => void;
  onAction: (a: CtrlAction) => void;
  disabled?: boolean;
}) {
  const { st } = p;
  return (
    <div class="menu" role="group" aria-label={st.title || 'Menu'}>
      <div class="menu-title">{st.title || 'Claude Code asks'}</div>
      {st.effort && <div class="menu-effort">{st.effort}</div>}
      {!!st.options?.length && (
        <div class="menu-opts">
          {st.options.map((o, i) => (
            <button
              type="button"
              key={i}
              class={`opt${o.cur ? ' cur' : ''}`}
              disabled={p.disabled}
              onClick={() => p.onOption(i)}
            >
              <span class="num">{o.num || (o.cur ? '❯' : '')}</span>
              {o.checked !== undefined && <span class="chk" aria-hidden="true">{o.checked ? '☑' : '☐'}</span>}
              <span class="lbl">{o.label}</span>
            </button>
          ))}
        </div>
      )}
      {!!st.actions?.length && (
        <div class="menu-acts">
          {st.actions.map((a) => (
            <button type="button" key={a.label} class="btn small" title={a.label} disabled={p.disabled} onClick={() => p.onAction(a)}>
              {actionLabel(a)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// The screen parser names its actions in Chinese; the button says it in English with its key.
function actionLabel(a: CtrlAction): string {
  const key = a.keys?.length ? a.keys.join('+') : a.text ? `"${a.text}"` : '';
  const words: Record<string, string> = { 切换: 'Toggle', 确认: 'Confirm', 本次: 'This session', 取消: 'Cancel' };
  const en = words[a.label];
  return `${en ?? a.label}${key ? ' · ' + key : ''}`;
}

/**
 * What to send to pick an option: its number when it has one (Claude Code picks a numbered
 * option on the digit alone); otherwise arrow keys from the cursor's option, then Enter.
 */
export function optionInput(st: CtrlState, index: number): { text?: string; keys?: string[] } {
  const opts = st.options ?? [];
  const o = opts[index];
  if (!o) return {};
  if (o.num) return { text: o.num };
  const cur = Math.max(0, opts.findIndex((x) => x.cur));
  const d = index - cur;
  return { keys: [...Array(Math.abs(d)).fill(d > 0 ? 'Down' : 'Up'), 'Enter'] };
}
