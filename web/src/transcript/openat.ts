// Opening a conversation at one line (a search hit): the line is named by the offset just past
// it, so older pages are loaded until the loaded part reaches back over it, and the line itself
// (read alone with GET /jsonl/before) tells which row shows it: the row of its message, or for a
// tool's output the row of the call that shows the output inside it.

import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { findMatches } from '../lib/search';
import type { Row } from './conversation';
import { parseLine } from './parse';
import type { JsonlStream } from './stream';

export interface LineTarget {
  uuid: string;
  /** For a tool's output: the call it answers. */
  forId: string;
}

/** The row that shows the target line: its own, else the tool call its output is shown in. */
export function rowForTarget(rows: Row[], t: LineTarget): Row | undefined {
  if (t.uuid) {
    const own = rows.find((r) => r.entry.uuid === t.uuid);
    if (own) return own;
  }
  if (t.forId) return rows.find((r) => r.entry.blocks.some((b) => b.k === 'tool' && b.id === t.forId));
  return undefined;
}

/** What the line read alone says about where it shows. */
export function lineTarget(raw: string): LineTarget | null {
  const e = parseLine(raw, 'target');
  if (!e) return null;
  const res = e.blocks.find((b) => b.k === 'result');
  return { uuid: e.uuid, forId: res && res.k === 'result' ? res.forId : '' };
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * Loads the conversation back to the line ending at `at` of the transcript `path` and returns
 * the key of the row showing it (once that row exists), or an error text.
 */
export function useOpenAt(stream: { current: JsonlStream | null }, path: string, at: number | undefined, rows: Row[]) {
  const [target, setTarget] = useState<LineTarget | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setTarget(null);
    setError('');
    if (!at || !path) return;
    let dead = false;
    (async () => {
      try {
        const page = await api.before({ path, before: at });
        const t = page.lines.length ? lineTarget(page.lines[page.lines.length - 1]) : null;
        if (!t) throw new Error('the line is not in this transcript');
        // Paging can be busy for the reader's own scroll: then try again shortly.
        for (let s = stream.current; !dead && s && s.path === path && s.before >= at && s.hasMore; s = stream.current) {
          if (!(await s.loadOlder())) await pause(100);
        }
        if (!dead) setTarget(t);
      } catch (e) {
        if (!dead) setError(e instanceof Error ? e.message : String(e));
      }
    })();
    return () => {
      dead = true;
    };
  }, [path, at]);
  const row = target ? rowForTarget(rows, target) : undefined;
  return { focusKey: row?.entry.key, error };
}

/**
 * Marks `text` inside `el` with the page's "search-hit" highlight (no change to the DOM, so the
 * view's own rendering is untouched). Returns how many places were marked.
 */
export function markText(el: Element | null, text: string): number {
  const reg = (globalThis as { CSS?: { highlights?: Map<string, unknown> } }).CSS?.highlights;
  const HighlightCtor = (globalThis as { Highlight?: new (...r: Range[]) => unknown }).Highlight;
  if (!reg || !HighlightCtor) return 0;
  if (!el || !text) {
    reg.delete('search-hit');
    return 0;
  }
  const nodes: Text[] = [];
  const starts: number[] = [];
  let all = '';
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    nodes.push(n as Text);
    starts.push(all.length);
    all += (n as Text).data;
  }
  const locate = (pos: number, end: boolean): [Text, number] => {
    let i = nodes.length - 1;
    while (i > 0 && (end ? starts[i] >= pos : starts[i] > pos)) i--;
    return [nodes[i], pos - starts[i]];
  };
  const ranges = findMatches(all, text).map(([a, b]) => {
    const r = document.createRange();
    r.setStart(...locate(a, false));
    r.setEnd(...locate(b, true));
    return r;
  });
  if (ranges.length) reg.set('search-hit', new HighlightCtor(...ranges));
  else reg.delete('search-hit');
  return ranges.length;
}
