// Unified-diff rows from Claude Code's structured patch (the hunks an edit tool reports),
// or, before the result is in, from the edit call's own old and new text.

import type { Hunk } from './parse';

export interface DiffRow {
  kind: 'hunk' | 'add' | 'del' | 'ctx';
  oldNo?: number;
  newNo?: number;
  text: string;
}

/** Rows of a structured patch, each hunk opened by its @@ header, with line numbers. */
export function patchRows(hunks: Hunk[]): DiffRow[] {
  const rows: DiffRow[] = [];
  for (const h of hunks) {
    rows.push({ kind: 'hunk', text: `@@ -${h.oldStart},${h.oldLines} +${h.newStart},${h.newLines} @@` });
    let o = h.oldStart;
    let n = h.newStart;
    for (const l of h.lines) {
      const mark = l[0];
      const text = l.slice(1);
      if (mark === '+') rows.push({ kind: 'add', newNo: n++, text });
      else if (mark === '-') rows.push({ kind: 'del', oldNo: o++, text });
      else if (mark === '\\') rows.push({ kind: 'ctx', text: l });
      else rows.push({ kind: 'ctx', oldNo: o++, newNo: n++, text });
    }
  }
  return rows;
}

/** Counts of added and deleted lines of a patch. */
export function patchStats(hunks: Hunk[]): { add: number; del: number } {
  let add = 0;
  let del = 0;
  for (const h of hunks) for (const l of h.lines) {
    if (l[0] === '+') add++;
    else if (l[0] === '-') del++;
  }
  return { add, del };
}

/**
 * A hunk for an edit whose old and new strings are known but whose patch is not: the common
 * leading and trailing lines become context, the middle is deleted and added.
 */
export function editHunk(oldStr: string, newStr: string): Hunk {
  const a = oldStr.split('\n');
  const b = newStr.split('\n');
  let pre = 0;
  while (pre < a.length && pre < b.length && a[pre] === b[pre]) pre++;
  let suf = 0;
  while (suf < a.length - pre && suf < b.length - pre && a[a.length - 1 - suf] === b[b.length - 1 - suf]) suf++;
  const lines = [
    ...a.slice(0, pre).map((l) => ' ' + l),
    ...a.slice(pre, a.length - suf).map((l) => '-' + l),
    ...b.slice(pre, b.length - suf).map((l) => '+' + l),
    ...a.slice(a.length - suf).map((l) => ' ' + l),
  ];
  return { oldStart: 1, oldLines: a.length, newStart: 1, newLines: b.length, lines };
}

/**
 * Rows of a listing as Claude Code draws it in an approval dialog's box. An edit shows each line
 * as its number, a blank and a mark (" " kept, "-" removed, "+" added) before the text, and a
 * kept empty line as its number alone; removed lines carry their old number, the others their
 * new one. A new file (`newFile`) shows its number, a blank and the text, every line added.
 * Null when the lines are no such listing (a command, say) or an edit changes nothing.
 */
export function screenDiffRows(lines: string[], newFile: boolean): DiffRow[] | null {
  const rows: DiffRow[] = [];
  let changed = newFile;
  for (const l of lines) {
    const m = newFile ? /^\s*(\d+)(?: (.*))?$/.exec(l) : /^\s*(\d+)(?: ([ +-])(.*))?$/.exec(l);
    if (!m) return null;
    const no = Number(m[1]);
    const mark = newFile ? '+' : (m[2] ?? ' ');
    const text = (newFile ? m[2] : m[3]) ?? '';
    if (mark === '+') rows.push({ kind: 'add', newNo: no, text });
    else if (mark === '-') rows.push({ kind: 'del', oldNo: no, text });
    else rows.push({ kind: 'ctx', newNo: no, text });
    changed ||= mark !== ' ';
  }
  return changed && rows.length ? rows : null;
}
