// The small decisions of the screens: list grouping and filtering, how a menu option is
// answered, previews and numbers as shown, and the client routes.

import { describe, expect, it } from 'vitest';
import { optionInput } from '../../src/components/StatePanel';
import { uiLang, word } from '../../src/lib/i18n';
import { screenDiffRows } from '../../src/transcript/diff';
import { emptyListText, groupRows, NEW_SESSION, rowTitle } from '../../src/components/SessionList';
import { projectsDirOf } from '../../src/lib/api';
import { fmtAge, fmtTokens, plainPreview, shortDir } from '../../src/lib/format';
import { parseRoute, routePath } from '../../src/lib/router';
import type { CtrlState, SessionRow } from '../../src/lib/types';

const row = (id: string, cwd: string, mtime: number, extra: Partial<SessionRow> = {}): SessionRow => ({
  session_id: id, cwd, mtime_ms: mtime, state: 'idle', ...extra,
});

describe('groupRows', () => {
  const rows = [
    row('a', '/p/one', 100),
    row('b', '/p/two', 300, { title: 'Fix the login bug' }),
    row('c', '/p/one', 500, { preview: 'running the tests' }),
    row('d', '/p/three', 0),
  ];

  it('orders groups by their newest session and sessions newest first', () => {
    const g = groupRows(rows, '');
    expect(g.map((x) => x.dir)).toEqual(['/p/one', '/p/two', '/p/three']);
    expect(g[0].rows.map((r) => r.session_id)).toEqual(['c', 'a']);
  });

  it('keeps sessions that match every word of the filter, in any field', () => {
    expect(groupRows(rows, 'login').flatMap((g) => g.rows.map((r) => r.session_id))).toEqual(['b']);
    expect(groupRows(rows, 'ONE tests').flatMap((g) => g.rows.map((r) => r.session_id))).toEqual(['c']);
    expect(groupRows(rows, 'nothing-like-this')).toEqual([]);
  });

  it('matches the first prompt as well as the last message', () => {
    const r = [row('e', '/p', 1, { first_prompt: 'add dark mode', preview: 'result' })];
    expect(groupRows(r, 'dark').length).toBe(1);
    expect(groupRows(r, 'result').length).toBe(1);
  });
});

describe('the empty list', () => {
  it('names the projects folder the service read, home as ~, and how to start a session', () => {
    expect(emptyListText('/home/ann/.claude/projects', '/home/ann')).toBe(
      'No Claude Code sessions found in ~/.claude/projects. Start one with + New, or run `vorby new DIR` or `claude` in a tmux pane.',
    );
    expect(emptyListText('', '')).toBe(
      'No Claude Code sessions found. Start one with + New, or run `vorby new DIR` or `claude` in a tmux pane.',
    );
  });

  it('reads the folder from the percent-encoded header', () => {
    expect(projectsDirOf(new Headers({ 'X-Vorby-Projects-Dir': '/home/ann/my%20p/.claude/projects' }))).toBe(
      '/home/ann/my p/.claude/projects',
    );
    expect(projectsDirOf(new Headers())).toBe('');
    expect(projectsDirOf(new Headers({ 'X-Vorby-Projects-Dir': '%E0%A4%A' }))).toBe('');
  });
});

describe('rowTitle', () => {
  it.each([
    ['the ai title first', { title: 'Fix login', first_prompt: 'fix it', preview: 'done' }, 'Fix login', 'done'],
    ['else the first prompt, the last message staying the preview', { first_prompt: 'add **dark** mode', preview: '[Request interrupted by user]' }, 'add dark mode', '[Request interrupted by user]'],
    ['a pane without transcript', { pending: true }, NEW_SESSION, ''],
    ['else the last message, once', { preview: 'hello' }, 'hello', ''],
    ['else the id', {}, 'abcdef12', ''],
  ])('%s', (_name, extra, title, preview) => {
    expect(rowTitle(row('abcdef12-3456', '/p', 1, extra as Partial<SessionRow>))).toEqual({ title, preview });
  });
});

describe('optionInput', () => {
  const st = (options: CtrlState['options']): CtrlState => ({ kind: 'select', options });

  it('sends a numbered option\'s number', () => {
    expect(optionInput(st([{ num: '1', label: 'Yes', cur: true }, { num: '2', label: 'No', cur: false }]), 1)).toEqual({ text: '2' });
  });

  it('moves the cursor with arrows and presses Enter when options have no numbers', () => {
    const opts = [
      { num: '', label: 'No, exit', cur: false },
      { num: '', label: 'Yes, I trust this folder', cur: true },
      { num: '', label: 'Later', cur: false },
    ];
    expect(optionInput(st(opts), 0)).toEqual({ keys: ['Up', 'Enter'] });
    expect(optionInput(st(opts), 1)).toEqual({ keys: ['Enter'] });
    expect(optionInput(st(opts), 2)).toEqual({ keys: ['Down', 'Enter'] });
    expect(optionInput(st(opts), 7)).toEqual({});
  });
});

describe('the service\'s words in the browser\'s language', () => {
  it.each([
    [['zh-CN', 'en-US'], 'zh'],
    [['zh'], 'zh'],
    [['zh-Hant-TW'], 'zh'],
    [['en-GB', 'zh-CN'], 'en'],
    [['fr-FR', 'zh-CN'], 'zh'],
    [['fr-FR', 'de'], 'en'],
    [[], 'en'],
  ])('%j reads %s', (langs, want) => {
    expect(uiLang(langs)).toBe(want);
  });

  it.each([
    ['取消', 'Cancel', '取消'],
    ['确认', 'Confirm', '确认'],
    ['切换', 'Toggle', '切换'],
    ['本次', 'This session', '本次'],
    ['调整力度', 'Adjust effort', '调整力度'],
    ['Do you want to proceed?', 'Do you want to proceed?', 'Do you want to proceed?'],
    ['未知', '未知', '未知'],
  ])('%s is %s in English and %s in Chinese; unknown words stay as they came', (w, en, zh) => {
    expect(word(w, 'en')).toBe(en);
    expect(word(w, 'zh')).toBe(zh);
  });
});

describe('screenDiffRows: the box of an approval dialog', () => {
  it('reads an edit as Claude Code lists it: old numbers on removed lines, new on the rest', () => {
    const lines = ['2', '4  def hello():', '5 -    return 1', '5 +    # the answer', '6 +    return 42', ' 9  print(hello())'];
    expect(screenDiffRows(lines, false)).toEqual([
      { kind: 'ctx', newNo: 2, text: '' },
      { kind: 'ctx', newNo: 4, text: 'def hello():' },
      { kind: 'del', oldNo: 5, text: '    return 1' },
      { kind: 'add', newNo: 5, text: '    # the answer' },
      { kind: 'add', newNo: 6, text: '    return 42' },
      { kind: 'ctx', newNo: 9, text: 'print(hello())' },
    ]);
  });

  it('reads a new file\'s numbered lines as all added', () => {
    expect(screenDiffRows(['1 line one', '2 - item', '3'], true)).toEqual([
      { kind: 'add', newNo: 1, text: 'line one' },
      { kind: 'add', newNo: 2, text: '- item' },
      { kind: 'add', newNo: 3, text: '' },
    ]);
  });

  it.each([
    [['touch notes.txt']],
    [['cat > notes.txt <<\'EOF\'', 'first line', 'EOF']],
    [['1 line one', '2 line two']], // a new file's listing, read as an edit
    [['4  a', '5  b']], // nothing changed
    [[]],
  ])('is no diff for %j', (lines) => {
    expect(screenDiffRows(lines, false)).toBeNull();
  });
});

describe('formatting', () => {
  it.each([
    ['<command-name>/model</command-name>\n<command-message>model</command-message>\n<command-args>opus</command-args>', '/model opus'],
    ['<command-message>init</command-message><command-name>/init</command-name>', '/init'],
    ['<local-command-stdout>Cancelled</local-command-stdout>', 'Cancelled'],
    ['You said: **hi** ```sh echo```', 'You said: hi echo'],
    ['plain  text\nnext', 'plain text next'],
    // The service names a message's parts ("tool:" and the tool's name, "result"); a person reads words.
    ['tool:Bash | result', 'Ran Bash · its result'],
    ['Let me look. | tool:Read', 'Let me look. · ran Read'],
    ['result', 'a tool’s result'],
  ])('plainPreview(%j) = %j', (input, want) => {
    expect(plainPreview(input)).toBe(want);
  });

  it('shows token counts and ages compactly', () => {
    expect([0, 999, 1234, 56_000, 2_500_000].map(fmtTokens)).toEqual(['0', '999', '1.2k', '56k', '2.5M']);
    expect([-1, 3, 42, 600, 7200, 200000].map((s) => fmtAge(s))).toEqual(['', 'now', '42s', '10m', '2h', '2d']);
    expect(shortDir('/a/b', 44)).toBe('/a/b');
    expect(shortDir('/home/alice/' + 'x'.repeat(60), 20)).toBe('…' + 'x'.repeat(19));
  });

  it('writes the home directory as ~ and cuts long folders in the middle, keeping the last', () => {
    const home = '/home/alice';
    expect(shortDir('/home/alice', 44, home)).toBe('~');
    expect(shortDir('/home/alice/proj', 44, home + '/')).toBe('~/proj');
    expect(shortDir('/home/alicette/proj', 44, home)).toBe('/home/alicette/proj');
    const a = shortDir('/home/alice/src/company/product/worktrees/feature-login', 30, home);
    const b = shortDir('/home/alice/src/company/product/worktrees/feature-search', 30, home);
    expect(a).toBe('~/src/company/p…/feature-login');
    expect(b).toBe('~/src/company/…/feature-search');
    expect(a.length).toBeLessThanOrEqual(30);
    expect(b.length).toBeLessThanOrEqual(30);
  });
});

describe('routes', () => {
  it.each([
    ['/', { view: 'list', id: '', tab: 'chat' }],
    ['/s/abc-123', { view: 'session', id: 'abc-123', tab: 'chat' }],
    ['/s/cc-1a2b3c4d/term', { view: 'session', id: 'cc-1a2b3c4d', tab: 'term' }],
    ['/s/x/info/', { view: 'session', id: 'x', tab: 'info' }],
    ['/s/x/other', { view: 'list', id: '', tab: 'chat' }],
    ['/sessions', { view: 'list', id: '', tab: 'chat' }],
  ])('%s', (path, want) => {
    expect(parseRoute(path)).toEqual(want);
    if (want.view === 'session') expect(parseRoute(routePath(want as never))).toEqual(want);
  });
});
