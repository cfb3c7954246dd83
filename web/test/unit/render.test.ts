// @vitest-environment jsdom
// Markdown through the sanitiser, and diffs from structured patches.

import { describe, expect, it } from 'vitest';
import { editHunk, patchRows, patchStats } from '../../src/transcript/diff';
import { renderMarkdown } from '../../src/transcript/markdown';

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
