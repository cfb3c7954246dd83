// One transcript row: the blocks of one line. Text is rendered as markdown through the
// sanitiser; everything else goes through Preact's text nodes, which escape it. Every text shown
// has its bidirectional controls made visible (visibleBidi; markdown does it in its text nodes),
// so a command or a diff reads in the order its characters really come.

import { memo } from 'preact/compat';
import { useState } from 'preact/hooks';
import { imageURL } from '../lib/api';
import { visibleBidi } from '../lib/bidi';
import { fmtTime } from '../lib/format';
import type { Conversation, ResultBlock } from '../transcript/conversation';
import { editHunk, patchRows, patchStats } from '../transcript/diff';
import { renderMarkdown } from '../transcript/markdown';
import type { Block, Entry, Hunk } from '../transcript/parse';
import { LongTextView } from './LongText';

export interface RowContext {
  conv: Conversation;
  sid: string;
  cwd: string;
  /** Whether the session runs: a call without a result in a stopped session never ends. */
  live?: boolean;
  /** Opens the transcript of a subagent or the summary of a workflow started by a tool call. */
  openAgent?: (toolUseId: string, name: string, title: string, runId?: string) => void;
}

interface EntryProps {
  entry: Entry;
  first: boolean;
  ctx: RowContext;
  /** The conversation's version: tool rows show results that arrive later. */
  v: number;
}

/** A row re-renders only when its line, its place or the conversation changed, not on scroll. */
export const EntryView = memo(
  EntryRow,
  (a: EntryProps, b: EntryProps) =>
    a.entry === b.entry && a.first === b.first && a.v === b.v && a.ctx.sid === b.ctx.sid && a.ctx.cwd === b.ctx.cwd,
);

function EntryRow({ entry, first, ctx }: EntryProps) {
  const role = entry.role;
  return (
    <div class={`entry ${role}${first ? ' first' : ''}`}>
      {first && role !== 'system' && (
        <div class="who">
          <span class="name">{role === 'user' ? 'You' : 'Claude'}</span>
          {entry.model && !entry.model.startsWith('<') && <span class="model">{entry.model}</span>}
          {entry.ts && <time dateTime={entry.ts}>{fmtTime(entry.ts)}</time>}
        </div>
      )}
      {entry.blocks.map((b, i) => (ctx.conv.joined(b) ? null : <BlockView key={i} b={b} entry={entry} ctx={ctx} />))}
    </div>
  );
}

// Every field a row renders is bounded: a transcript may hold a megabyte-long command, tool
// result or answer, and laying out one such field whole holds the page for seconds. A field
// shows its first CLIP characters (a diff its first CLIP_ROWS rows), and "Show more" adds the
// next part only when asked.
const CLIP = 20000;
const CLIP_ROWS = 400;

// Past this many characters a field also offers the whole text in a view that lays out only the
// rows on screen: adding 20,000 characters a tap would take fifty taps for a megabyte, each
// slower than the one before.
const LONG = 100000;

/**
 * The limit of a clipped field and its "Show more" button, which raises the limit by one step;
 * with `whole` (the field's text), a long field also opens whole in a view of its own.
 */
function useClip(total: number, step = CLIP, unit = 'characters', whole?: string): [number, preact.ComponentChildren] {
  const [limit, setLimit] = useState(step);
  const [open, setOpen] = useState(false);
  const more =
    total > limit ? (
      <div class="morebar">
        <button type="button" class="linkbtn more" onClick={() => setLimit(limit + step)}>
          Show more ({(total - limit).toLocaleString()} more {unit})
        </button>
        {whole !== undefined && total > LONG && (
          <button type="button" class="linkbtn more" onClick={() => setOpen(true)}>
            Open all {total.toLocaleString()} {unit}
          </button>
        )}
        {open && whole !== undefined && <LongTextView text={whole} title="The whole text" onClose={() => setOpen(false)} />}
      </div>
    ) : null;
  return [limit, more];
}

/** Text in a preformatted block, clipped; `lead` is drawn before it (the "$ " of a command). */
function Clipped({ text, class: cls, lead }: { text: string; class: string; lead?: string }) {
  const [limit, more] = useClip(text.length, CLIP, 'characters', text);
  return (
    <>
      <pre class={cls}>
        {lead}
        {visibleBidi(text.length > limit ? text.slice(0, limit) + '…' : text)}
      </pre>
      {more}
    </>
  );
}

function Markdown({ text }: { text: string }) {
  const [limit, more] = useClip(text.length, CLIP, 'characters', text);
  const shown = text.length > limit ? text.slice(0, limit) : text;
  return (
    <>
      <div class="md" dangerouslySetInnerHTML={{ __html: renderMarkdown(shown) }} />
      {more}
    </>
  );
}

function BlockView({ b, entry, ctx }: { b: Block; entry: Entry; ctx: RowContext }) {
  switch (b.k) {
    case 'prompt':
      return <ClippedPrompt text={b.text} />;
    case 'text':
      return <Markdown text={b.text} />;
    case 'thinking':
      return <Fold class="thinking" summary="Thinking" body={() => <Markdown text={b.text} />} />;
    case 'tool':
      return <ToolCall b={b} ctx={ctx} />;
    case 'result':
      return <OrphanResult b={b} />;
    case 'image': {
      // The transcript's file name is what the image endpoint looks up; a line's own id may differ.
      const sid = ctx.sid || entry.sid;
      if (!entry.uuid || !sid) return <div class="notice info">[image]</div>;
      const src = imageURL(sid, entry.uuid, b.idx);
      return (
        <a class="img" href={src} target="_blank" rel="noopener noreferrer">
          <img src={src} alt={b.path ? b.path.slice(b.path.lastIndexOf('/') + 1) : 'image'} loading="lazy" />
        </a>
      );
    }
    case 'command':
      return (
        <div class="command">
          <span class="slash">{visibleBidi(b.name)}</span>
          {b.args && <span class="args"> {visibleBidi(b.args)}</span>}
        </div>
      );
    case 'cmdout':
      return <Clipped class={`cmdout${b.isError ? ' err' : ''}`} text={b.text} />;
    case 'bash':
      return <BashInput command={b.command} />;
    case 'bashout':
      return (
        <>
          {b.stdout && <Clipped class="cmdout" text={b.stdout} />}
          {b.stderr && <Clipped class="cmdout err" text={b.stderr} />}
        </>
      );
    case 'notice':
      return <div class={`notice ${b.tone}`}>{visibleBidi(b.text)}</div>;
    case 'divider':
      return <div class="divider"><span>{visibleBidi(b.text)}</span></div>;
    case 'meta':
      return <Fold class="meta" summary={visibleBidi(b.title || 'Context')} body={() => <Clipped class="plain" text={b.text} />} />;
    case 'task':
      return (
        <div class={`notice ${/fail|error|kill|abort/.test(b.status) ? 'error' : 'info'}`}>
          Agent {visibleBidi(`${b.status || 'update'}${b.summary ? `: ${b.summary}` : ''}`)}
        </div>
      );
  }
}

/** The user's prompt, clipped like every other field. */
function ClippedPrompt({ text }: { text: string }) {
  const [limit, more] = useClip(text.length, CLIP, 'characters', text);
  return (
    <>
      <div class="prompt">{visibleBidi(text.length > limit ? text.slice(0, limit) + '…' : text)}</div>
      {more}
    </>
  );
}

/** A shell command the user ran with "!", clipped. */
function BashInput({ command }: { command: string }) {
  const [limit, more] = useClip(command.length, CLIP);
  return (
    <>
      <div class="command bash">
        <span class="slash">!</span> {visibleBidi(command.length > limit ? command.slice(0, limit) + '…' : command)}
      </div>
      {more}
    </>
  );
}

/** A folded section whose body is only rendered once opened. */
function Fold(p: { class: string; summary: string; body: () => preact.ComponentChildren; open?: boolean }) {
  const [open, setOpen] = useState(!!p.open);
  return (
    <div class={`fold ${p.class}${open ? ' open' : ''}`}>
      <button type="button" class="fold-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="chev" aria-hidden="true">›</span>
        <span class="fold-title">{p.summary}</span>
      </button>
      {open && <div class="fold-body">{p.body()}</div>}
    </div>
  );
}

type ToolBlock = Extract<Block, { k: 'tool' }>;
type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const s = (v: unknown) => (typeof v === 'string' ? v : '');

function relPath(p: string, cwd: string): string {
  if (cwd && p.startsWith(cwd + '/')) return p.slice(cwd.length + 1);
  return p;
}

function ToolCall({ b, ctx }: { b: ToolBlock; ctx: RowContext }) {
  const [open, setOpen] = useState(false);
  const res = b.id ? ctx.conv.result(b.id) : undefined;
  const input = isObj(b.input) ? b.input : {};
  const brief = visibleBidi(s(input.file_path) ? relPath(s(input.file_path), ctx.cwd) : b.brief);
  const status = !res ? (ctx.live === false ? 'stop' : 'run') : res.isError ? 'err' : 'ok';
  const patch = res?.patch;
  const stats = patch ? patchStats(patch) : null;
  const agentish = b.name === 'Task' || b.name === 'Agent' || b.name === 'Workflow';
  return (
    <div class={`tool ${status}${open ? ' open' : ''}`}>
      <button type="button" class="tool-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class={`dot ${status}`} aria-label={status === 'run' ? 'running' : status === 'stop' ? 'unfinished' : status === 'err' ? 'failed' : 'done'} />
        <span class="tname">{visibleBidi(b.name)}</span>
        <span class="tbrief">{brief}</span>
        {stats && (
          <span class="tstats">
            <span class="add">+{stats.add}</span> <span class="del">−{stats.del}</span>
          </span>
        )}
      </button>
      {agentish && ctx.openAgent && b.id && (
        <button type="button" class="linkbtn agent-open" onClick={() => ctx.openAgent!(b.id, b.name, b.brief, res?.runId)}>
          {b.name === 'Workflow' ? 'Open workflow' : 'Open agent transcript'} →
        </button>
      )}
      {open && (
        <div class="tool-body">
          <ToolInput name={b.name} input={b.input} patch={patch} cwd={ctx.cwd} />
          {res && <ResultText r={res} />}
        </div>
      )}
    </div>
  );
}

function ToolInput({ name, input, patch, cwd }: { name: string; input: unknown; patch?: Hunk[]; cwd: string }) {
  const i = isObj(input) ? input : {};
  if (patch) return <Diff hunks={patch} />;
  if (name === 'Edit' && (s(i.old_string) || s(i.new_string))) return <Diff hunks={[editHunk(s(i.old_string), s(i.new_string))]} />;
  if (name === 'MultiEdit' && Array.isArray(i.edits)) {
    const hunks = i.edits.filter(isObj).map((e) => editHunk(s(e.old_string), s(e.new_string)));
    return <Diff hunks={hunks} />;
  }
  if (name === 'Bash' && s(i.command)) {
    return (
      <>
        {s(i.description) && <div class="tdesc">{visibleBidi(s(i.description))}</div>}
        <Clipped class="code" lead="$ " text={s(i.command)} />
      </>
    );
  }
  if (name === 'Write' && s(i.file_path)) {
    return (
      <>
        <div class="tdesc">{visibleBidi(relPath(s(i.file_path), cwd))}</div>
        <Clipped class="code" text={s(i.content)} />
      </>
    );
  }
  if ((name === 'Task' || name === 'Agent') && s(i.prompt)) {
    return (
      <>
        {s(i.subagent_type) && <div class="tdesc">{visibleBidi(s(i.subagent_type))}</div>}
        <Markdown text={s(i.prompt)} />
      </>
    );
  }
  if (name === 'TodoWrite' && Array.isArray(i.todos)) {
    return (
      <ul class="todos">
        {i.todos.filter(isObj).map((t, k) => (
          <li key={k} class={s(t.status)}>
            <span class="box" aria-hidden="true">{t.status === 'completed' ? '✓' : t.status === 'in_progress' ? '◐' : '○'}</span>
            {visibleBidi(s(t.content) || s(t.activeForm))}
          </li>
        ))}
      </ul>
    );
  }
  if (input === undefined) return null;
  return <Clipped class="code json" text={JSON.stringify(input, null, 2) ?? ''} />;
}

function ResultText({ r }: { r: ResultBlock }) {
  const text = r.text.trim();
  if (!text && !r.images) return <div class="tres empty">(no output)</div>;
  return (
    <div class={`tres${r.isError ? ' err' : ''}`}>
      {text && <Clipped class="plain" text={text} />}
      {r.images > 0 && <div class="tdesc">{r.images} image{r.images > 1 ? 's' : ''} returned</div>}
    </div>
  );
}

function OrphanResult({ b }: { b: ResultBlock }) {
  const first = b.text.slice(0, 200).trim().split('\n', 1)[0] ?? '';
  return (
    <Fold
      class={`result${b.isError ? ' err' : ''}`}
      summary={visibleBidi(`Result${first ? ': ' + first.slice(0, 80) : ''}`)}
      body={() => (
        <>
          {b.patch && <Diff hunks={b.patch} />}
          <ResultText r={b} />
        </>
      )}
    />
  );
}

export function Diff({ hunks }: { hunks: Hunk[] }) {
  const rows = patchRows(hunks);
  const [limit, more] = useClip(rows.length, CLIP_ROWS, 'rows');
  return (
    <div class="diff" role="table">
      {rows.slice(0, limit).map((r, i) => (
        <div key={i} class={`dl ${r.kind}`} role="row">
          <span class="no">{r.oldNo ?? ''}</span>
          <span class="no">{r.newNo ?? ''}</span>
          <span class="mk">{r.kind === 'add' ? '+' : r.kind === 'del' ? '−' : ''}</span>
          <span class="tx">{visibleBidi(r.text.length > CLIP ? r.text.slice(0, CLIP) + '…' : r.text)}</span>
        </div>
      ))}
      {more}
    </div>
  );
}
