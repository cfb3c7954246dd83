// The line renderer: turns one raw transcript line (a JSON object written by Claude Code)
// into an Entry of display blocks, or null when the line shows nothing (progress records,
// file snapshots, hook bookkeeping, caveats). It never produces HTML: every text stays a
// plain string, and only the markdown module turns assistant text into sanitised HTML.

export interface Hunk {
  oldStart: number;
  oldLines: number;
  newStart: number;
  newLines: number;
  lines: string[];
}

export type Block =
  | { k: 'prompt'; text: string }
  | { k: 'text'; text: string }
  | { k: 'thinking'; text: string }
  | { k: 'tool'; id: string; name: string; input: unknown; brief: string }
  | { k: 'result'; forId: string; text: string; isError: boolean; patch?: Hunk[]; images: number; runId?: string }
  | { k: 'image'; idx: number; mediaType?: string; path?: string }
  | { k: 'command'; name: string; args: string }
  | { k: 'cmdout'; text: string; isError: boolean }
  | { k: 'bash'; command: string }
  | { k: 'bashout'; stdout: string; stderr: string }
  | { k: 'notice'; tone: 'info' | 'warn' | 'error'; text: string }
  | { k: 'divider'; text: string }
  | { k: 'meta'; title: string; text: string }
  | { k: 'task'; id: string; status: string; summary: string };

export type Role = 'user' | 'assistant' | 'system';

export interface Entry {
  /** Stable list key: unique within one conversation. */
  key: string;
  /** Byte offset just past the line, or -1 when not known (paged lines). */
  off: number;
  uuid: string;
  sid: string;
  role: Role;
  ts: string;
  model: string;
  sidechain: boolean;
  outTokens: number;
  blocks: Block[];
}

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

// Terminal escapes show up in hook messages; they are noise in a browser.
const ANSI_RE = /\x1b(?:\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_])/g;
export const stripAnsi = (s: string): string => s.replace(ANSI_RE, '');

const IMAGE_REF_RE = /^\[Image: source: (.+)\]$/;

/** The short model name the session list uses as well. */
export function shortModel(name: string): string {
  if (name.includes('opus')) return 'opus';
  if (name.includes('sonnet')) return 'sonnet';
  if (name.includes('haiku')) return 'haiku';
  return name;
}

/** Cuts a text to n code points after trimming and joining its lines, adding "…". */
export function trunc(s: string, n: number): string {
  const t = s.trim().replace(/\n/g, ' ');
  const cps = Array.from(t);
  return cps.length <= n ? t : cps.slice(0, n).join('') + '…';
}

const BRIEF_KEYS = ['command', 'file_path', 'path', 'pattern', 'url', 'query', 'description'];

/** One line that says what a tool call does: its command, file, pattern or description. */
export function toolBrief(name: string, input: unknown): string {
  if (!isObj(input)) return '';
  if ((name === 'Task' || name === 'Agent') && str(input.description)) {
    return trunc(str(input.description), 100);
  }
  if (name === 'Workflow' && str(input.script)) {
    // A workflow's script declares its name and what it does in `export const meta = {...}`.
    const field = (key: string) => new RegExp(`\\b${key}\\s*:\\s*(['"\`])((?:(?!\\1)[^\\\\]|\\\\.)*)\\1`).exec(str(input.script))?.[2];
    const wfName = field('name');
    const what = field('description');
    if (wfName) return trunc(what ? `${wfName} — ${what}` : wfName, 100);
  }
  if (name === 'TodoWrite' && Array.isArray(input.todos)) {
    const n = input.todos.length;
    return `${n} item${n === 1 ? '' : 's'}`;
  }
  for (const k of BRIEF_KEYS) {
    const v = input[k];
    if (typeof v === 'string' && v !== '') return trunc(v, 100);
  }
  return trunc(stableJSON(input), 100);
}

function stableJSON(v: unknown): string {
  if (Array.isArray(v)) return '[' + v.map(stableJSON).join(',') + ']';
  if (isObj(v)) {
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + stableJSON(v[k])).join(',') + '}';
  }
  return JSON.stringify(v) ?? 'null';
}

/** Text of a tool result's content (a string, or the text blocks of an array) and its image count. */
export function resultContent(c: unknown): { text: string; images: number } {
  if (typeof c === 'string') return { text: c, images: 0 };
  if (!Array.isArray(c)) return { text: '', images: 0 };
  let text = '';
  let images = 0;
  for (const b of c) {
    if (!isObj(b)) continue;
    if (b.type === 'image') images++;
    else if (typeof b.text === 'string') text += (text ? '\n' : '') + b.text;
  }
  return { text, images };
}

function asHunks(v: unknown): Hunk[] | undefined {
  if (!Array.isArray(v) || v.length === 0) return undefined;
  const out: Hunk[] = [];
  for (const h of v) {
    if (!isObj(h) || !Array.isArray(h.lines)) continue;
    out.push({
      oldStart: Number(h.oldStart) || 0,
      oldLines: Number(h.oldLines) || 0,
      newStart: Number(h.newStart) || 0,
      newLines: Number(h.newLines) || 0,
      lines: h.lines.filter((l): l is string => typeof l === 'string'),
    });
  }
  return out.length ? out : undefined;
}

const tag = (s: string, name: string): string | null => {
  const m = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(s);
  return m ? m[1] : null;
};

const REMINDER_RE = /<system-reminder>([\s\S]*?)<\/system-reminder>/g;

function firstLine(s: string, n = 80): string {
  const l = s.trim().split('\n', 1)[0] ?? '';
  return trunc(l, n);
}

/** Blocks for a user's text, which may hold Claude Code's own markup instead of a prompt. */
function userTextBlocks(raw: string, isMeta: boolean): Block[] {
  const s = raw;
  const t = s.trim();
  if (t === '') return [];
  if (t.includes('<local-command-caveat>') || t.startsWith('Caveat: The messages below')) return [];
  const cmd = tag(s, 'command-name');
  if (cmd !== null) {
    const name = cmd.trim();
    return [{ k: 'command', name: name.startsWith('/') ? name : '/' + name, args: (tag(s, 'command-args') ?? '').trim() }];
  }
  const out = tag(s, 'local-command-stdout');
  if (out !== null) {
    const text = stripAnsi(out).trim();
    return text ? [{ k: 'cmdout', text, isError: false }] : [];
  }
  const err = tag(s, 'local-command-stderr');
  if (err !== null) {
    const text = stripAnsi(err).trim();
    return text ? [{ k: 'cmdout', text, isError: true }] : [];
  }
  const bashIn = tag(s, 'bash-input');
  if (bashIn !== null) return [{ k: 'bash', command: bashIn }];
  const bashOut = tag(s, 'bash-stdout');
  const bashErr = tag(s, 'bash-stderr');
  if (bashOut !== null || bashErr !== null) {
    return [{ k: 'bashout', stdout: stripAnsi(bashOut ?? '').trimEnd(), stderr: stripAnsi(bashErr ?? '').trimEnd() }];
  }
  if (t.includes('<task-notification>')) {
    const n = tag(s, 'task-notification') ?? '';
    return [{
      k: 'task',
      id: (tag(n, 'tool-use-id') ?? tag(n, 'task-id') ?? '').trim(),
      status: (tag(n, 'status') ?? '').trim(),
      summary: (tag(n, 'summary') ?? '').trim(),
    }];
  }
  const ide = /^<(ide_[a-z_]+)>([\s\S]*)<\/\1>$/.exec(t);
  if (ide) return [{ k: 'meta', title: firstLine(ide[2]), text: ide[2].trim() }];
  if (/^\[Request interrupted by user/.test(t)) {
    return [{ k: 'notice', tone: 'warn', text: t.replace(/^\[|\]$/g, '') }];
  }
  if (isMeta) return [{ k: 'meta', title: firstLine(t.replace(REMINDER_RE, '$1')), text: t }];
  // Reminders that Claude Code folds into a prompt are context, not what the user typed.
  const blocks: Block[] = [];
  const prompt = s.replace(REMINDER_RE, (_m, inner: string) => {
    blocks.push({ k: 'meta', title: firstLine(inner), text: inner.trim() });
    return '';
  });
  if (prompt.trim()) blocks.unshift({ k: 'prompt', text: prompt.trim() });
  return blocks;
}

function contentBlocks(role: Role, content: unknown, isMeta: boolean, patch: Hunk[] | undefined, runId = ''): Block[] {
  if (typeof content === 'string') {
    if (role === 'user') return userTextBlocks(content, isMeta);
    return content.trim() ? [{ k: 'text', text: content }] : [];
  }
  if (!Array.isArray(content)) return [];
  const out: Block[] = [];
  let img = 0;
  let patchUsed = false;
  for (const b of content) {
    if (!isObj(b)) continue;
    switch (b.type) {
      case 'text': {
        const text = str(b.text);
        const m = IMAGE_REF_RE.exec(text.trim());
        if (m) {
          out.push({ k: 'image', idx: img++, path: m[1] });
        } else if (text.trim()) {
          if (role === 'user') out.push(...userTextBlocks(text, isMeta));
          else out.push({ k: 'text', text });
        }
        break;
      }
      case 'image': {
        const src = isObj(b.source) ? b.source : {};
        out.push({ k: 'image', idx: img++, mediaType: str(src.media_type) || 'image/png' });
        break;
      }
      case 'thinking': {
        const text = str(b.thinking);
        if (text.trim()) out.push({ k: 'thinking', text });
        break;
      }
      case 'redacted_thinking':
        break;
      case 'tool_use': {
        const name = str(b.name);
        out.push({ k: 'tool', id: str(b.id), name, input: b.input, brief: toolBrief(name, b.input) });
        break;
      }
      case 'tool_result': {
        const { text, images } = resultContent(b.content);
        const r: Block = { k: 'result', forId: str(b.tool_use_id), text, isError: b.is_error === true, images };
        if (patch && !patchUsed) {
          r.patch = patch;
          patchUsed = true;
        }
        if (runId) r.runId = runId;
        out.push(r);
        break;
      }
      default:
        break;
    }
  }
  if (isMeta && role === 'user') {
    // Skill bodies and hook context arrive as meta text blocks: fold them.
    return out.map((b) => (b.k === 'prompt' ? { k: 'meta', title: firstLine(b.text), text: b.text } : b));
  }
  return out;
}

function systemBlocks(o: Obj): Block[] {
  const sub = str(o.subtype);
  const content = stripAnsi(str(o.content));
  switch (sub) {
    case 'turn_duration':
    case 'stop_hook_summary':
      return [];
    case 'compact_boundary':
      return [{ k: 'divider', text: content || 'Conversation compacted' }];
    case 'away_summary':
      return content ? [{ k: 'notice', tone: 'info', text: content }] : [];
    case 'local_command':
      return userTextBlocks(str(o.content), false);
    case 'api_error': {
      const attempt = Number(o.retryAttempt) || 0;
      const max = Number(o.maxRetries) || 0;
      const err = isObj(o.error) ? o.error : {};
      const cause = isObj(err.cause) ? str(err.cause.code) : '';
      const what = content || str(err.message) || cause || 'request failed';
      const retry = attempt ? ` (attempt ${attempt}${max ? '/' + max : ''})` : '';
      return [{ k: 'notice', tone: 'error', text: `API error: ${what}${retry}` }];
    }
    default: {
      if (!content.trim()) return [];
      const level = str(o.level);
      const tone = level === 'error' ? 'error' : level === 'warning' ? 'warn' : 'info';
      return [{ k: 'notice', tone, text: content.trim() }];
    }
  }
}

/**
 * Renders one raw line. `key` must be unique in the conversation; `off` is the line's end
 * offset when known. Returns null for anything that is not an object or shows nothing.
 */
export function parseLine(raw: string, key: string, off = -1): Entry | null {
  let o: unknown;
  try {
    o = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isObj(o)) return null;
  const type = str(o.type);
  const base = {
    key,
    off,
    uuid: str(o.uuid),
    sid: str(o.sessionId),
    ts: str(o.timestamp),
    model: '',
    sidechain: o.isSidechain === true,
    outTokens: 0,
  };
  if (type === 'system') {
    const blocks = systemBlocks(o);
    return blocks.length ? { ...base, role: 'system', blocks } : null;
  }
  if (type !== 'user' && type !== 'assistant') return null;
  const msg = o.message;
  if (!isObj(msg)) return null;
  const role: Role = type === 'assistant' ? 'assistant' : 'user';
  const isMeta = o.isMeta === true;
  const tur = o.toolUseResult;
  const patch = isObj(tur) ? asHunks(tur.structuredPatch) : undefined;
  // A workflow launched in the background names its run, which its agents' transcripts need.
  const runId = isObj(tur) && tur.status === 'async_launched' ? str(tur.runId) : '';
  let blocks = contentBlocks(role, msg.content, isMeta, patch, runId);
  if (role === 'assistant' && o.isApiErrorMessage === true) {
    const text = blocks.map((b) => (b.k === 'text' ? b.text : '')).join('\n').trim();
    blocks = [{ k: 'notice', tone: 'error', text: text || 'API error' }];
  }
  if (!blocks.length) return null;
  const usage = isObj(msg.usage) ? msg.usage : null;
  return {
    ...base,
    role,
    model: shortModel(str(msg.model)),
    outTokens: role === 'assistant' && usage ? Number(usage.output_tokens) || 0 : 0,
    blocks,
  };
}

/** Adapts a server-rendered item (subagent and workflow streams) to the same Entry form. */
export function entryFromItem(item: import('../lib/types').TItem, key: string): Entry | null {
  const role: Role = item.role === 'assistant' ? 'assistant' : 'user';
  const blocks: Block[] = [];
  for (const b of item.blocks ?? []) {
    switch (b.type) {
      case 'text':
        if (role === 'user') blocks.push(...userTextBlocks(b.text ?? '', false));
        else if ((b.text ?? '').trim()) blocks.push({ k: 'text', text: b.text ?? '' });
        break;
      case 'thinking':
        if ((b.text ?? '').trim()) blocks.push({ k: 'thinking', text: b.text ?? '' });
        break;
      case 'tool_use':
        blocks.push({ k: 'tool', id: b.id ?? '', name: b.name ?? '', input: b.input, brief: toolBrief(b.name ?? '', b.input) });
        break;
      case 'tool_result':
        blocks.push({ k: 'result', forId: b.forId ?? '', text: b.content ?? '', isError: !!b.isError, patch: asHunks(b.patch), images: 0 });
        break;
      case 'image':
        blocks.push({ k: 'image', idx: b.imgIdx ?? 0, mediaType: b.mediaType, path: b.path });
        break;
    }
  }
  if (!blocks.length && item.text.trim()) blocks.push(role === 'user' ? { k: 'prompt', text: item.text.trim() } : { k: 'text', text: item.text });
  if (!blocks.length) return null;
  return {
    key,
    off: -1,
    uuid: item.uuid ?? '',
    sid: '',
    role,
    ts: item.ts,
    model: item.model ?? '',
    sidechain: true,
    outTokens: item.outTokens ?? 0,
    blocks,
  };
}
