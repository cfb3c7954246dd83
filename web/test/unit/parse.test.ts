// The line renderer against real Claude Code transcripts (tests/fixtures/claude).

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { Conversation } from '../../src/transcript/conversation';
import { entryFromItem, parseLine, toolBrief, trunc, type Block, type Entry } from '../../src/transcript/parse';

const FIXTURES = new URL('../../../tests/fixtures/claude/', import.meta.url).pathname;
const T = join(FIXTURES, 'transcripts');
const LIVE = join(FIXTURES, 'claude-live/transcripts');

function walk(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...walk(p));
    else if (name.endsWith('.jsonl')) out.push(p);
  }
  return out;
}

function lines(path: string): string[] {
  return readFileSync(path, 'utf8').split('\n').filter((l) => l.trim() !== '');
}

function entries(path: string): Entry[] {
  return lines(path)
    .map((l, i) => parseLine(l, `k${i}`, i))
    .filter((e): e is Entry => e !== null);
}

function blocks(path: string): Block[] {
  return entries(path).flatMap((e) => e.blocks);
}

// Every block of every published fixture, parsed once for the tests that search them all.
let everything: Block[] | null = null;
const allBlocks = () => (everything ??= walk(T).flatMap(blocks));

const byKind = <K extends Block['k']>(bs: Block[], k: K) => bs.filter((b): b is Extract<Block, { k: K }> => b.k === k);

describe('every fixture line', () => {
  const files = [...walk(T), ...walk(LIVE)];

  it('finds the fixtures', () => {
    expect(files.length).toBeGreaterThan(50);
  });

  it('renders or skips without throwing, and never yields an empty entry', () => {
    let shown = 0;
    for (const f of files) {
      for (const [i, l] of lines(f).entries()) {
        const e = parseLine(l, `k${i}`);
        if (!e) continue;
        shown++;
        expect(e.blocks.length, `${f}:${i + 1}`).toBeGreaterThan(0);
        for (const b of e.blocks) {
          if (b.k === 'text' || b.k === 'prompt') expect(b.text.trim(), `${f}:${i + 1}`).not.toBe('');
        }
      }
    }
    expect(shown).toBeGreaterThan(3000);
  });

  it('skips broken and non-object lines', () => {
    for (const l of ['{"type":"user","message":', '[1,2]', '"text"', '42', 'null', '']) {
      expect(parseLine(l, 'x')).toBeNull();
    }
  });

  it('shows nothing for bookkeeping records', () => {
    const hidden = [
      '{"type":"progress","data":{"type":"hook_progress"}}',
      '{"type":"file-history-snapshot","messageId":"m","snapshot":{}}',
      '{"type":"queue-operation","operation":"dequeue"}',
      '{"type":"summary","summary":"A title","leafUuid":"u"}',
      '{"type":"system","subtype":"turn_duration","durationMs":10018}',
      '{"type":"system","subtype":"stop_hook_summary","level":"suggestion"}',
      '{"type":"user","isMeta":true,"message":{"role":"user","content":"<local-command-caveat>Caveat: run locally</local-command-caveat>"}}',
    ];
    for (const l of hidden) expect(parseLine(l, 'x'), l).toBeNull();
  });
});

describe('a live Claude Code 2.1 session', () => {
  const dir = join(LIVE, 'fake-api/-home-alice-proj');
  const main = join(dir, '7c560201-9e57-4e10-875f-8cc7afa3f63a.jsonl');

  it('renders the typed prompts as prompts, in order', () => {
    const prompts = byKind(blocks(main), 'prompt').map((b) => b.text);
    expect(prompts).toContain('write a haiku about tmux');
    expect(prompts).toContain('LIST the files please');
    expect(prompts.indexOf('write a haiku about tmux')).toBeLessThan(prompts.indexOf('LIST the files please'));
  });

  it('joins every tool result to a call of the same session', () => {
    const bs = blocks(main);
    const calls = new Set(byKind(bs, 'tool').map((b) => b.id));
    const results = byKind(bs, 'result');
    expect(results.length).toBeGreaterThan(0);
    for (const r of results) expect(calls.has(r.forId)).toBe(true);
  });

  it('keeps the session id, uuid and short model of assistant lines', () => {
    const a = entries(main).find((e) => e.role === 'assistant')!;
    expect(a.sid).toBe('7c560201-9e57-4e10-875f-8cc7afa3f63a');
    expect(a.uuid).toMatch(/^[0-9a-f-]{36}$/);
    expect(a.model).not.toBe('');
  });

  it('shows slash commands as commands and hides the caveat', () => {
    const f = join(dir, '0bb92411-8609-4dfd-848c-f4c25bccb9b6.jsonl');
    const cmds = byKind(blocks(f), 'command').map((b) => b.name);
    expect(cmds).toContain('/clear');
    expect(blocks(f).some((b) => (b.k === 'meta' || b.k === 'prompt') && b.text.includes('local-command-caveat'))).toBe(false);
  });

  it('shows the output of a cancelled slash command', () => {
    const f = join(LIVE, 'slash-commands-only/-home-alice-proj/bc4c088d-c592-4684-bc30-e61359fc1541.jsonl');
    const outs = byKind(blocks(f), 'cmdout').map((b) => b.text);
    expect(outs).toContain('Cancelled');
  });

  it('turns API failures into error notices, not assistant prose', () => {
    const f = join(LIVE, 'offline-api-error/-home-alice-proj/b7ccdbb4-e18f-433e-a3de-9c25dac1acb0.jsonl');
    const errs = byKind(blocks(f), 'notice').filter((b) => b.tone === 'error');
    expect(errs.length).toBeGreaterThan(0);
    expect(byKind(blocks(f), 'text').some((b) => b.text.startsWith('API Error'))).toBe(false);
  });
});

describe('published transcripts', () => {
  it('puts the structured patch of an edit on its result', () => {
    const f = join(T, 'daaain__claude-code-log/test/test_data/edit_tool.jsonl');
    const bs = blocks(f);
    const call = byKind(bs, 'tool')[0];
    expect(call.name).toBe('Edit');
    const res = byKind(bs, 'result')[0];
    expect(res.forId).toBe(call.id);
    expect(res.patch?.length).toBeGreaterThan(0);
    expect(res.patch![0].lines.some((l) => l.startsWith('+'))).toBe(true);
  });

  it('numbers a message\'s images as the image endpoint counts them', () => {
    const f = join(T, 'moredip__session-share/session-viewer/test/INTEGRATION/fixtures/images-in-user-messages.jsonl');
    const es = entries(f);
    const first = es.find((e) => e.uuid === '0c629afe-8d02-4f22-9dd6-c930c7776e1c')!;
    expect(first.blocks.map((b) => b.k)).toEqual(['meta', 'image', 'prompt']);
    const img = first.blocks[1] as Extract<Block, { k: 'image' }>;
    expect(img.idx).toBe(0);
    expect(img.mediaType).toMatch(/^image\//);
    // The ide_opened_file note is context, folded; the question is the prompt.
    expect((first.blocks[2] as { text: string }).text).toBe("what's this an image of?");
  });

  it('counts image references and image blocks together, in order', () => {
    const line = JSON.stringify({
      type: 'user',
      uuid: 'u1',
      message: {
        role: 'user',
        content: [
          { type: 'text', text: '  [Image: source: /tmp/a.png]  ' },
          { type: 'image', source: { type: 'base64', data: 'AAAA' } },
          { type: 'text', text: 'look' },
        ],
      },
    });
    const e = parseLine(line, 'x')!;
    expect(e.blocks).toEqual([
      { k: 'image', idx: 0, path: '/tmp/a.png' },
      { k: 'image', idx: 1, mediaType: 'image/png' },
      { k: 'prompt', text: 'look' },
    ]);
  });

  it('folds system reminders out of a prompt', () => {
    const line = JSON.stringify({
      type: 'user',
      message: { role: 'user', content: 'fix the bug\n<system-reminder>\nThe file changed.\n</system-reminder>' },
    });
    const e = parseLine(line, 'x')!;
    expect(e.blocks).toEqual([
      { k: 'prompt', text: 'fix the bug' },
      { k: 'meta', title: 'The file changed.', text: 'The file changed.' },
    ]);
  });

  it('renders compaction, away summaries, warnings and hook output', () => {
    const all = allBlocks();
    expect(byKind(all, 'divider').some((b) => b.text === 'Conversation compacted')).toBe(true);
    const notices = byKind(all, 'notice');
    expect(notices.some((b) => b.tone === 'warn' && b.text.includes('limit reached'))).toBe(true);
    expect(notices.some((b) => b.text.includes('PostToolUse:MultiEdit') && !b.text.includes('\x1b'))).toBe(true);
    expect(notices.some((b) => b.tone === 'error' && b.text.startsWith('API error:') && b.text.includes('attempt'))).toBe(true);
  });

  it('renders task notifications of background agents', () => {
    const f = join(T, 'daaain__claude-code-log/test/test_data/async_agents/eb000000-0000-4000-8000-000000000001.jsonl');
    const tasks = byKind(blocks(f), 'task');
    expect(tasks.length).toBeGreaterThan(0);
    expect(tasks[0].status).not.toBe('');
  });

  it('keeps the run id of a workflow launched in the background', () => {
    const f = join(T, 'daaain__claude-code-log/test/test_data/workflow_basic/11110000-0000-4000-8000-000000000001.jsonl');
    const bs = blocks(f);
    const wf = byKind(bs, 'tool').find((b) => b.name === 'Workflow')!;
    expect(wf).toBeDefined();
    const res = byKind(bs, 'result').find((r) => r.forId === wf.id)!;
    expect(res.runId).toBe('wf_demo01');
  });

  it('folds skill bodies that Claude Code adds as meta lines', () => {
    const all = allBlocks();
    const metas = byKind(all, 'meta');
    expect(metas.some((m) => m.text.startsWith('Base directory for this skill'))).toBe(true);
    expect(byKind(all, 'prompt').some((p) => p.text.startsWith('Base directory for this skill'))).toBe(false);
  });
});

describe('toolBrief', () => {
  it.each([
    ['Bash', { command: 'ls -la', description: 'List' }, 'ls -la'],
    ['Read', { file_path: '/a/b.ts', description: 'x' }, '/a/b.ts'],
    ['Grep', { pattern: 'TODO', path: 'src' }, 'src'],
    ['Task', { description: 'Find the bug', prompt: 'long…', subagent_type: 'general' }, 'Find the bug'],
    ['TodoWrite', { todos: [{}, {}] }, '2 items'],
    // A workflow is named by its script's meta, not shown as the script's JSON.
    ['Workflow', { script: "export const meta = {\n  name: 'demo-review',\n  description: 'Review changed files',\n}\nphase('Map')" }, 'demo-review — Review changed files'],
    ['Workflow', { script: 'export const meta = { name: "it\\"s" }' }, 'it\\"s'],
    ['Other', { b: 1, a: [2] }, '{"a":[2],"b":1}'],
    ['Other', 'not an object', ''],
  ])('%s %j → %s', (name, input, want) => {
    expect(toolBrief(name, input)).toBe(want);
  });

  it('cuts long values at 100 characters', () => {
    expect(toolBrief('Bash', { command: 'x'.repeat(150) })).toBe('x'.repeat(100) + '…');
    expect(trunc(' a\nb ', 10)).toBe('a b');
  });
});

describe('Conversation', () => {
  const call = (id: string, key: string): Entry => ({
    key, off: -1, uuid: key, sid: '', role: 'assistant', ts: '', model: '', sidechain: false, outTokens: 0,
    blocks: [{ k: 'tool', id, name: 'Bash', input: {}, brief: '' }],
  });
  const result = (id: string, key: string): Entry => ({
    key, off: -1, uuid: key, sid: '', role: 'user', ts: '', model: '', sidechain: false, outTokens: 0,
    blocks: [{ k: 'result', forId: id, text: 'out', isError: false, images: 0 }],
  });

  it('hides a result row once its call is loaded, also when the call is paged in later', () => {
    const c = new Conversation();
    c.append([result('t1', 'r1')]);
    expect(c.rows().map((r) => r.entry.key)).toEqual(['r1']);
    c.prepend([call('t1', 'c1')]);
    expect(c.rows().map((r) => r.entry.key)).toEqual(['c1']);
    expect(c.result('t1')?.text).toBe('out');
  });

  it('ignores lines it already holds and marks speaker changes', () => {
    const c = new Conversation();
    c.append([call('a', 'c1'), call('b', 'c2')]);
    c.append([call('a', 'c1')]);
    const rows = c.rows();
    expect(rows.map((r) => [r.entry.key, r.first])).toEqual([
      ['c1', true],
      ['c2', false],
    ]);
  });

  it('adapts server-rendered items of agent streams', () => {
    const e = entryFromItem(
      {
        role: 'assistant', kind: 'tool_use', text: '', ts: '2026-01-01T00:00:00Z', uuid: 'u',
        blocks: [
          { type: 'text', text: 'Checking.' },
          { type: 'tool_use', id: 't', name: 'Read', input: { file_path: '/x' } },
        ],
      },
      'c1',
    )!;
    expect(e.blocks.map((b) => b.k)).toEqual(['text', 'tool']);
    expect((e.blocks[1] as { brief: string }).brief).toBe('/x');
  });
});
