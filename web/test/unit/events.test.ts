// @vitest-environment jsdom
// The events stream's notifications: news of a session that now wants the user, never of the
// session in view, of a snapshot or of a state that did not change.

import { describe, expect, it } from 'vitest';
import { noticeFor, type SessionEvent } from '../../src/lib/events';

const ev = (state: string, extra: Partial<SessionEvent> = {}): SessionEvent => ({
  session_id: '3f2a9c1e-1111',
  title: 'Release notes',
  cwd: '/home/me/app',
  tmux: 'cc-3f2a9c1e',
  state,
  ...extra,
});

const menu = ev('select', {
  pane: {
    kind: 'select',
    title: 'Do you want to proceed?',
    context: [{ lines: ['Bash command'] }, { lines: ['rm -rf build'], boxed: true }],
  },
});

describe('noticeFor', () => {
  // event, state before, session in view → title and body, or null
  const cases: [string, SessionEvent, string | undefined, string | undefined, [string, string] | null][] = [
    ['a menu shows the command it asks about', menu, 'working', undefined, ['Release notes: waiting for you', 'rm -rf build']],
    ['a menu without a box shows its question', ev('select', { pane: { kind: 'select', title: 'Pick one?' } }), 'working', undefined, ['Release notes: waiting for you', 'Pick one?']],
    ['a finished turn', ev('awaiting_input'), 'working', undefined, ['Release notes: your turn', 'Claude finished and waits for input.']],
    ['an error', ev('error'), 'working', undefined, ['Release notes: stopped on an error', 'The last turn ended on an error.']],
    ['no title: the tmux name', ev('select', { title: undefined }), undefined, undefined, ['cc-3f2a9c1e: waiting for you', 'A menu is waiting.']],
    ['the session in view, by id', menu, 'working', '3f2a9c1e-1111', null],
    ['the session in view, by tmux name', menu, 'working', 'cc-3f2a9c1e', null],
    ['another session in view', menu, 'working', 'other', ['Release notes: waiting for you', 'rm -rf build']],
    ['the snapshot of a new connection', ev('select', { initial: true }), undefined, undefined, null],
    ['no change', menu, 'select', undefined, null],
    ['the prompt after a menu', ev('awaiting_input'), 'select', undefined, null],
    ['work starts', ev('working'), 'awaiting_input', undefined, null],
    ['gone', ev('closed'), 'working', undefined, null],
  ];
  for (const [name, e, before, looking, want] of cases) {
    it(name, () => {
      const n = noticeFor(e, before, looking);
      expect(n && [n.title, n.body]).toEqual(want);
      if (n) expect(n.url).toBe('/s/3f2a9c1e-1111');
    });
  }
});
