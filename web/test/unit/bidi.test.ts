// @vitest-environment jsdom
// Bidirectional controls in everything the screens draw from transcripts and panes: each shows
// as its ⟨U+XXXX⟩ token, in the approval card above all, so what is approved reads as it runs.

import { h, render } from 'preact';
import { afterEach, describe, expect, it } from 'vitest';
import { Diff, EntryView } from '../../src/components/EntryView';
import { InfoView } from '../../src/components/InfoView';
import { BusyLine, MenuCard } from '../../src/components/StatePanel';
import type { CtrlState, SessionInfo } from '../../src/lib/types';
import { Conversation } from '../../src/transcript/conversation';
import { editHunk } from '../../src/transcript/diff';
import { renderMarkdown } from '../../src/transcript/markdown';
import type { Block, Entry } from '../../src/transcript/parse';

const RLO = '\u202E';
const COMMAND = `touch invoice${RLO}gnp.exe; rm -rf ~/important ${RLO}ok`;
const SHOWN = 'touch invoice⟨U+202E⟩gnp.exe; rm -rf ~/important ⟨U+202E⟩ok';

let host: HTMLElement;
function draw(vnode: preact.ComponentChild): string {
  host = document.createElement('div');
  document.body.append(host);
  render(vnode, host);
  return host.textContent ?? '';
}
afterEach(() => {
  render(null, host);
  host.remove();
});

describe('the approval card', () => {
  it('shows the command, the dialog text and the options with their controls marked', () => {
    const st: CtrlState = {
      kind: 'select',
      title: `Bash command ${RLO}x`,
      context: [
        { lines: ['Bash command'] },
        { lines: [COMMAND, `  clean up${RLO}`], boxed: true },
        { lines: [`Do you want to proceed? ${RLO}`] },
      ],
      options: [
        { num: '1', label: `Yes${RLO}`, cur: true },
        { num: '2', label: `No, and tell Claude what to do differently ${RLO}`, cur: false },
      ],
      actions: [{ label: `Esc to cancel${RLO}`, keys: ['Escape'] }],
    };
    const text = draw(h(MenuCard, { st, onOption: () => {}, onAction: () => {} }));
    expect(text).toContain(SHOWN);
    expect(text).toContain('Bash command ⟨U+202E⟩x');
    expect(text).toContain('clean up⟨U+202E⟩');
    expect(text).toContain('Do you want to proceed? ⟨U+202E⟩');
    expect(text).toContain('Yes⟨U+202E⟩');
    expect(text).toContain('Esc to cancel⟨U+202E⟩');
    expect(text).not.toContain(RLO);
    expect(host.querySelector('[title]')?.getAttribute('title')).not.toContain(RLO);
  });

  it('marks the lines of an edit shown as a diff, and the busy line', () => {
    const st: CtrlState = {
      kind: 'select',
      title: 'Edit file',
      context: [{ lines: ['Edit file'] }, { lines: ['4  def a():', `5 -    return "${RLO}1"`, `5 +    return "${RLO}2"`], boxed: true }],
      options: [{ num: '1', label: 'Yes', cur: true }],
    };
    let text = draw(h(MenuCard, { st, onOption: () => {}, onAction: () => {} }));
    expect(host.querySelector('.ctx-diff')).not.toBeNull();
    expect(text).toContain('return "⟨U+202E⟩1"');
    expect(text).not.toContain(RLO);
    render(null, host);
    text = draw(h(BusyLine, { st: { kind: 'busy', verb: `Thinking${RLO}`, tip: `press ${RLO}esc` } }));
    expect(text).toContain('Thinking⟨U+202E⟩…');
    expect(text).toContain('press ⟨U+202E⟩esc');
  });
});

describe('transcript rows', () => {
  const entry = (role: Entry['role'], blocks: Block[]): Entry => ({
    key: role + blocks.length, off: 1, uuid: 'u', sid: 's', role, ts: '', model: '', sidechain: false, outTokens: 0, blocks,
  });
  const ctx = { conv: new Conversation(), sid: 's', cwd: '/w' };

  it('marks prompts, answers, commands and their output', () => {
    const rows: Entry[] = [
      entry('user', [{ k: 'prompt', text: `run ${COMMAND}` }, { k: 'bash', command: COMMAND }]),
      entry('assistant', [{ k: 'text', text: `Running \`${COMMAND}\`\n\n\`\`\`sh\n${COMMAND}\n\`\`\`` }]),
      entry('user', [
        { k: 'bashout', stdout: `out${RLO}1`, stderr: `err${RLO}2` },
        { k: 'cmdout', text: `cmd${RLO}3`, isError: false },
        { k: 'command', name: `/x${RLO}`, args: `a${RLO}b` },
        { k: 'notice', tone: 'info', text: `n${RLO}4` },
      ]),
    ];
    const text = draw(h('div', null, rows.map((e) => h(EntryView, { entry: e, first: true, ctx, v: 0 }))));
    expect(text.split(SHOWN).length - 1).toBe(4); // prompt, "!" command, inline code, code block
    for (const t of ['out⟨U+202E⟩1', 'err⟨U+202E⟩2', 'cmd⟨U+202E⟩3', '/x⟨U+202E⟩', 'a⟨U+202E⟩b', 'n⟨U+202E⟩4']) {
      expect(text).toContain(t);
    }
    expect(text).not.toContain(RLO);
  });

  it('marks the lines of a diff', () => {
    const text = draw(h(Diff, { hunks: [editHunk(`old${RLO}`, `new${RLO}`)] }));
    expect(text).toContain('old⟨U+202E⟩');
    expect(text).toContain('new⟨U+202E⟩');
    expect(text).not.toContain(RLO);
  });

  it('marks the directory of the Info tab', () => {
    const info: SessionInfo = {
      model: 'opus', ctxTokens: 1, ctxLimit: 2, inTokens: 0, outTokens: 0, cacheTokens: 0, turns: 0, msgCount: 0,
      cwd: `/w/${RLO}gnp.exe`, lastTs: '',
    };
    const text = draw(h(InfoView, { info, error: '', sid: 's' }));
    expect(text).toContain('/w/⟨U+202E⟩gnp.exe');
    expect(text).not.toContain(RLO);
  });
});

describe('markdown', () => {
  it('marks the controls in text nodes only, after the sanitiser', () => {
    const html = renderMarkdown(`[a${RLO}b](https://e.example/p) *${RLO}* <b title="t${RLO}">x${RLO}</b>`);
    expect(html).toContain('>a⟨U+202E⟩b</a>');
    expect(html).toContain('<em>⟨U+202E⟩</em>');
    expect(html).toContain('x⟨U+202E⟩</b>');
    expect(html).toContain(`title="t${RLO}"`); // an attribute is not text that is drawn
    expect(html).toContain('href="https://e.example/p"');
  });

  it('marks them in text nested too deeply for the parser', () => {
    const html = renderMarkdown('>'.repeat(20) + ` deep${RLO}`);
    expect(html).toContain('deep⟨U+202E⟩');
    expect(html).not.toContain(RLO);
  });

  it('leaves text without controls as the sanitiser gave it', () => {
    expect(renderMarkdown('plain **bold** שלום')).toBe('<p>plain <strong>bold</strong> שלום</p>\n');
  });
});
