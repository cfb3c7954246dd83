// Where the composer offers completions and what taking one does to the prompt.

import { describe, expect, it } from 'vitest';
import { applyCompletion, completionAt, matchCommands } from '../../src/lib/complete';

describe('completionAt', () => {
  it.each([
    ['/', 1, { kind: 'command', query: '', start: 0, end: 1 }],
    ['/comp', 5, { kind: 'command', query: 'comp', start: 0, end: 5 }],
    ['/compact now', 12, null], // past the command's word
    [' /comp', 6, null], // a slash that does not start the prompt
    ['see /etc', 8, null],
    ['/a/b', 4, null], // a path, not a command
    ['@', 1, { kind: 'file', query: '', start: 0, end: 1 }],
    ['look at @src/ma', 15, { kind: 'file', query: 'src/ma', start: 8, end: 15 }],
    ['mail me@example', 15, null], // an address, not a file
    ['@src/main.cpp and', 17, null],
    ['fix @src/ma please', 11, { kind: 'file', query: 'src/ma', start: 4, end: 11 }], // caret mid-text
  ])('%j at %i', (text, caret, want) => {
    expect(completionAt(text, caret)).toEqual(want);
  });
});

describe('matchCommands', () => {
  const all = [
    { name: 'add-dir', description: 'Add a working directory' },
    { name: 'compact', description: 'Free up context by summarizing' },
    { name: 'context', description: 'Show what fills the context' },
    { name: 'frontend:component', description: 'Make a component', source: 'project' },
    { name: 'config', description: 'Open settings' },
  ];
  it.each([
    ['', ['add-dir', 'compact', 'context', 'frontend:component', 'config']],
    ['co', ['compact', 'context', 'config', 'frontend:component']],
    ['COMP', ['compact', 'frontend:component']],
    ['dir', ['add-dir']],
    ['settings', ['config']],
    ['zzz', []],
  ])('%j', (q, want) => {
    expect(matchCommands(all, q).map((c) => c.name)).toEqual(want);
  });
});

describe('applyCompletion', () => {
  it.each([
    ['/comp', 5, { name: 'compact' }, '/compact ', 9],
    ['/comp tail', 5, { name: 'compact' }, '/compact tail', 8],
    ['fix @src/ma please', 11, { name: 'src/main.cpp' }, 'fix @src/main.cpp please', 17],
    ['fix @sr', 7, { name: 'src/', dir: true }, 'fix @src/', 9], // a folder: its files come next
  ])('%j takes %j', (text, caret, c, want, wantCaret) => {
    const at = completionAt(text, caret)!;
    expect(applyCompletion(text, at, c)).toEqual({ text: want, caret: wantCaret });
  });
});
