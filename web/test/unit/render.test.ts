// @vitest-environment jsdom
// Markdown through the sanitiser, and diffs from structured patches.

import { describe, expect, it } from 'vitest';
import { editHunk, patchRows, patchStats } from '../../src/transcript/diff';
import { nestsTooDeep, renderMarkdown } from '../../src/transcript/markdown';
import { visibleBidi } from '../../src/lib/bidi';
import { rowStarts } from '../../src/components/LongText';

describe('renderMarkdown', () => {
  it('renders code blocks, lists and emphasis', () => {
    const html = renderMarkdown('# Title\n\n- one\n- **two**\n\n```ts\nconst a = 1 < 2;\n```');
    expect(html).toContain('<h1>Title</h1>');
    expect(html).toContain('<strong>two</strong>');
    expect(html).toContain('<pre><code class="language-ts">const a = 1 &lt; 2;');
  });

  it.each([
    ['<script>alert(1)</script>hi', '<script'],
    ['<img src=x onerror=alert(1)>', '<img'],
    ['![t](https://tracker.example/p.png)', '<img'],
    ['<a href="javascript:alert(1)">x</a>', 'javascript:'],
    ['[x](javascript:alert(1))', 'javascript:'],
    ['<div onclick="alert(1)">x</div>', 'onclick'],
    ['<iframe src="https://e.example"></iframe>', '<iframe'],
    ['<style>body{display:none}</style>', '<style'],
    ['<p style="position:fixed">x</p>', 'style='],
    ['<form action="/sendkeys"><button>go</button></form>', '<form'],
    ['<svg><script>alert(1)</script></svg>', '<svg'],
    ['[rel](/term?session=x)', 'href="/term'],
  ])('removes %s', (md, bad) => {
    expect(renderMarkdown(md).toLowerCase()).not.toContain(bad.toLowerCase());
  });

  it('opens links in a new tab without a referrer', () => {
    const html = renderMarkdown('[docs](https://example.org/a)');
    expect(html).toContain('href="https://example.org/a"');
    expect(html).toContain('target="_blank"');
    expect(html).toContain('rel="noopener noreferrer nofollow"');
  });
});

describe('line breaks as written', () => {
  it('a single newline breaks the line; a blank line starts a paragraph; code keeps its lines', () => {
    const html = renderMarkdown('Roses are red,\nviolets are blue.\n\nNext verse\n\n```\na\nb\n```');
    expect(html).toContain('<p>Roses are red,<br>violets are blue.</p>');
    expect(html).toContain('<p>Next verse</p>');
    expect(html).toContain('a\nb');
  });
});

describe('deeply nested markdown', () => {
  const lists = (n: number) => Array.from({ length: n }, (_, i) => '  '.repeat(i) + '- item').join('\n');
  const quotes = (n: number) => '>'.repeat(n) + ' deep <b>x</b>';
  it.each([
    ['32 list levels', lists(32), false],
    ['40 list levels', lists(40), true],
    ['16 quote levels', quotes(16), false],
    ['17 quote levels', quotes(17), true],
    ['indented lines inside a code fence', '```\n' + ' '.repeat(200) + 'x\n```\nafter', false],
    ['indented lines after a closed fence', '```\ncode\n```\n' + ' '.repeat(200) + 'x', true],
  ])('%s', (_, md, deep) => expect(nestsTooDeep(md)).toBe(deep));

  it('renders text nested too deeply as an escaped plain block, quickly', () => {
    const t = performance.now();
    const html = renderMarkdown(lists(2000) + '\n' + quotes(5000));
    expect(performance.now() - t).toBeLessThan(5000);
    expect(html.startsWith('<pre class="plain">- item\n  - item')).toBe(true);
    expect(html).toContain('deep &#60;b&#62;x&#60;/b&#62;');
  });
});

describe('visibleBidi', () => {
  it.each([
    ['/w/\u202Egnp.exe', '/w/⟨U+202E⟩gnp.exe'],
    ['a\u202Ab\u202Bc\u202Cd\u202De', 'a⟨U+202A⟩b⟨U+202B⟩c⟨U+202C⟩d⟨U+202D⟩e'],
    ['\u2066x\u2067y\u2068z\u2069', '⟨U+2066⟩x⟨U+2067⟩y⟨U+2068⟩z⟨U+2069⟩'],
    ['\u200Eltr \u200Frtl \u061Carabic', '⟨U+200E⟩ltr ⟨U+200F⟩rtl ⟨U+061C⟩arabic'],
    ['שלום plain ü 中文', 'שלום plain ü 中文'],
  ])('%j', (raw, shown) => expect(visibleBidi(raw)).toBe(shown));
});

describe('diffs', () => {
  const hunk = { oldStart: 10, oldLines: 3, newStart: 10, newLines: 4, lines: [' a', '-b', '+B', '+C', ' d'] };

  it('numbers old and new lines from the hunk header', () => {
    expect(patchRows([hunk])).toEqual([
      { kind: 'hunk', text: '@@ -10,3 +10,4 @@' },
      { kind: 'ctx', oldNo: 10, newNo: 10, text: 'a' },
      { kind: 'del', oldNo: 11, text: 'b' },
      { kind: 'add', newNo: 11, text: 'B' },
      { kind: 'add', newNo: 12, text: 'C' },
      { kind: 'ctx', oldNo: 12, newNo: 13, text: 'd' },
    ]);
    expect(patchStats([hunk])).toEqual({ add: 2, del: 1 });
  });

  it('builds a hunk from an edit whose patch is not known yet', () => {
    expect(editHunk('a\nb\nc', 'a\nX\nc').lines).toEqual([' a', '-b', '+X', ' c']);
    expect(editHunk('same', 'same').lines).toEqual([' same']);
    expect(editHunk('', 'new').lines).toEqual(['-', '+new']);
  });
});

describe('rows of a long text', () => {
  it.each([
    ['', 5, [0, 0]],
    ['abc', 5, [0, 3]],
    ['abcdefgh', 3, [0, 3, 6, 8]],
    ['abc\ndef', 3, [0, 4, 7]], // a row that ends where its line does makes no empty row
    ['ab\n\ncd', 5, [0, 3, 4, 6]],
    ['abc\n', 5, [0, 4, 4]],
  ])('%j in rows of %i', (text, cols, want) => {
    expect([...rowStarts(text, cols)]).toEqual(want);
  });
});
