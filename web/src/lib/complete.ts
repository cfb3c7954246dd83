// What the composer completes as the user types: a slash command at the start of the prompt,
// or a file of the session's folder after an "@". Pure text work; the composer fetches the
// candidates and draws the menu.

import type { Completion } from './answers';

export interface CompletionAt {
  kind: 'command' | 'file';
  /** What is typed after the "/" or the "@". */
  query: string;
  /** The span of the prompt the choice replaces: the "/" or "@" up to the caret. */
  start: number;
  end: number;
}

/** The completion the caret is in, or null: a "/" that starts the prompt, an "@" that starts a word. */
export function completionAt(text: string, caret: number): CompletionAt | null {
  const before = text.slice(0, caret);
  const cmd = /^\/([^\s/]*)$/.exec(before);
  if (cmd) return { kind: 'command', query: cmd[1], start: 0, end: caret };
  const file = /(^|\s)@([^\s@]*)$/.exec(before);
  if (file) return { kind: 'file', query: file[2], start: caret - file[2].length - 1, end: caret };
  return null;
}

/** The commands that match what is typed: names that start with it, then names and descriptions that hold it. */
export function matchCommands(all: Completion[], query: string, limit = 60): Completion[] {
  const q = query.toLowerCase();
  if (!q) return all.slice(0, limit);
  const rank = (c: Completion) => {
    const n = c.name.toLowerCase();
    if (n.startsWith(q)) return 0;
    // A namespaced command ("frontend:component") by its last part.
    if (n.split(':').some((part) => part.startsWith(q))) return 1;
    if (n.includes(q)) return 2;
    if ((c.description ?? '').toLowerCase().includes(q)) return 3;
    return -1;
  };
  return all
    .map((c) => [rank(c), c] as const)
    .filter(([r]) => r >= 0)
    .sort((a, b) => a[0] - b[0])
    .slice(0, limit)
    .map(([, c]) => c);
}

/**
 * The prompt with the choice put in place of what was typed, and the caret after it. A
 * command and a file are followed by a space; a folder is not, so its files come next.
 */
export function applyCompletion(text: string, at: CompletionAt, c: Completion): { text: string; caret: number } {
  const word = at.kind === 'command' ? '/' + c.name : '@' + c.name;
  const tail = text.slice(at.end);
  const sep = c.dir || tail.startsWith(' ') ? '' : ' ';
  const next = text.slice(0, at.start) + word + sep + tail;
  return { text: next, caret: at.start + word.length + sep.length };
}
