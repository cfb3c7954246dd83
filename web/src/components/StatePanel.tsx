// What the pane shows, above the composer: the busy spinner with its verb, time, tokens and
// tip, or a waiting menu as its title, what the dialog asks about (the command to run, the diff
// of an edit, the folder to trust), one button per option and per action, and ←/→ for a slider.
// Every text of the pane shows its bidirectional controls (visibleBidi): what is approved here
// must read in the order the program will get it.

import { visibleBidi } from '../lib/bidi';
import { word } from '../lib/i18n';
import type { CtrlAction, CtrlContext, CtrlState } from '../lib/types';
import { type DiffRow, screenDiffRows } from '../transcript/diff';

export function BusyLine({ st }: { st: CtrlState }) {
  const bits = [st.elapsed, st.tokens && `${st.tokens} tokens`].filter(Boolean).join(' · ');
  return (
    <div class="busy" role="status" aria-live="polite">
      <span class="spin" aria-hidden="true">✻</span>
      <span class="verb">{visibleBidi(st.verb || 'Working')}…</span>
      {st.phase === 'compacting' && !!st.percent && <span class="pct">{st.percent}%</span>}
      {bits && <span class="bits">{bits}</span>}
      {st.tip && <span class="tip">Tip: {visibleBidi(st.tip)}</span>}
    </div>
  );
}

/** The keys that move a slider, sent as the composer's key row sends them. */
const SLIDER_KEYS = [
  { label: '←', key: 'Left', title: 'Left' },
  { label: '→', key: 'Right', title: 'Right' },
];

export function MenuCard(p: {
  st: CtrlState;
  onOption: (index: number) => void;
  onAction: (a: CtrlAction) => void;
  onKey?: (key: string) => void;
  disabled?: boolean;
}) {
  const { st } = p;
  const title = st.title ? visibleBidi(word(st.title)) : '';
  // An effort line, or a menu of no options at all, is a slider that ←/→ move.
  const slider = !!st.effort || !st.options?.length;
  return (
    <div class="menu" role="group" aria-label={title || 'Menu'}>
      <div class="menu-title">{title || 'Claude Code asks'}</div>
      {!!st.context?.length && <DialogContext runs={st.context} drawing={!st.options?.length} />}
      {(st.effort || (slider && p.onKey)) && (
        <div class="menu-effort">
          {st.effort && <span>{visibleBidi(st.effort)}</span>}
          {slider && p.onKey && (
            <span class="slider-keys" role="toolbar" aria-label="Slider">
              {SLIDER_KEYS.map((k) => (
                <button type="button" key={k.key} class="key" title={k.title} aria-label={k.title} disabled={p.disabled} onClick={() => p.onKey?.(k.key)}>
                  {k.label}
                </button>
              ))}
            </span>
          )}
        </div>
      )}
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
              <span class="lbl">{visibleBidi(o.label)}</span>
            </button>
          ))}
        </div>
      )}
      {!!st.actions?.length && (
        <div class="menu-acts">
          {st.actions.map((a) => (
            <button type="button" key={a.label} class="btn small" title={visibleBidi(word(a.label))} disabled={p.disabled} onClick={() => p.onAction(a)}>
              {actionLabel(a)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// The screen parser names its actions in its own words; the button says them in the browser's
// language, with the key they press.
function actionLabel(a: CtrlAction): string {
  const key = a.keys?.length ? a.keys.join('+') : a.text ? `"${a.text}"` : '';
  return visibleBidi(`${word(a.label)}${key ? ' · ' + key : ''}`);
}

/**
 * The lines a dialog shows above its menu. Plain runs read as text; the dialog's box holds what
 * is to be approved, shown as Claude Code lists it: a diff for an edit or a new file, else code
 * (the command). The tool's name ("Bash command", "Edit file") heads a dialog that has a box.
 * A dialog without options draws a slider, whose lines keep their columns (`drawing`).
 */
function DialogContext({ runs, drawing }: { runs: CtrlContext[]; drawing: boolean }) {
  const boxed = runs.some((r) => r.boxed);
  return (
    <div class="menu-ctx">
      {runs.map((r, i) => {
        if (!r.boxed) {
          return (
            <div key={i} class={drawing ? 'ctx-text drawing' : 'ctx-text'}>
              {r.lines.map((l, j) => (
                <div key={j} class={boxed && i === 0 && j === 0 ? 'ctx-tool' : 'ctx-line'}>
                  {visibleBidi(l) || '\u00a0'}
                </div>
              ))}
            </div>
          );
        }
        const newFile = runs[i - 1]?.lines[0] === 'Create file';
        const rows = screenDiffRows(r.lines, newFile);
        if (rows) return <ScreenDiff key={i} rows={rows} />;
        return (
          <pre key={i} class="ctx-code">
            <code>{visibleBidi(r.lines.join('\n'))}</code>
          </pre>
        );
      })}
    </div>
  );
}

/** A diff as the dialog shows it: one line number (old for a removed line), mark, text. */
function ScreenDiff({ rows }: { rows: DiffRow[] }) {
  return (
    <div class="diff ctx-diff" role="table">
      {rows.map((r, i) => (
        <div key={i} class={`dl ${r.kind}`} role="row">
          <span class="no">{r.oldNo ?? r.newNo ?? ''}</span>
          <span class="mk">{r.kind === 'add' ? '+' : r.kind === 'del' ? '−' : ''}</span>
          <span class="tx">{visibleBidi(r.text)}</span>
        </div>
      ))}
    </div>
  );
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
