// One state per session: what a live pane shows beats the transcript's guess, the transcript
// speaks only where no pane was read, and the list's chips and the waiting count follow it.

import { describe, expect, it } from 'vitest';
import { stateMap } from '../../src/components/SessionList';
import { chipMatches, pageTitle, sessionState } from '../../src/lib/state';
import type { CtrlState, SessionRow } from '../../src/lib/types';

const pane = (kind: string): CtrlState => ({ kind });

describe('sessionState', () => {
  // transcript word, live, pane kind (undefined: not read) → key, label, waiting at a menu, your turn
  const cases: [string, boolean, string | undefined, string, string, boolean, boolean][] = [
    // The screen wins for a live session, whatever the transcript guessed.
    ['idle', true, 'busy', 'working', 'working', false, false],
    ['awaiting_input', true, 'busy', 'working', 'working', false, false],
    ['working', true, 'select', 'asking', 'waiting for you', true, false],
    ['idle', true, 'select', 'asking', 'waiting for you', true, false],
    // At the input prompt it is the user's turn at once, before the transcript's word catches up
    // (a finished answer, an interrupt, a refused tool, a fresh session alike).
    ['awaiting_input', true, 'input', 'turn', 'your turn', false, true],
    ['working', true, 'input', 'turn', 'your turn', false, true],
    ['idle', true, 'input', 'turn', 'your turn', false, true],
    ['', true, 'input', 'turn', 'your turn', false, true],
    ['error', true, 'input', 'error', 'error', false, false],
    ['awaiting_input', true, 'offline', 'noclaude', 'no claude', false, false],
    // No pane read: the transcript's word.
    ['awaiting_input', true, undefined, 'turn', 'your turn', false, true],
    ['working', true, undefined, 'working', 'working', false, false],
    ['error', false, undefined, 'error', 'error', false, false],
    ['closed', false, undefined, 'closed', 'closed', false, false],
    ['something-new', false, undefined, 'idle', 'idle', false, false],
    // An offline session's pane (its tmux name now runs something else) says nothing about it.
    ['awaiting_input', false, 'busy', 'turn', 'your turn', false, false],
    ['idle', false, 'select', 'idle', 'idle', false, false],
  ];
  it.each(cases)('transcript %j, live %j, pane %j → %s', (word, live, kind, key, label, needsYou, yourTurn) => {
    expect(sessionState(word, live, kind ? pane(kind) : undefined)).toEqual({ key, label, needsYou, yourTurn });
  });
});

describe('chips and the waiting count', () => {
  const row = (id: string, state: string, live: boolean): SessionRow => ({ session_id: id, state, live });
  const rows = [
    row('menu', 'working', true),
    row('turn', 'awaiting_input', true),
    row('busy', 'awaiting_input', true),
    row('old-answer', 'awaiting_input', false),
    row('broken', 'error', false),
    row('noclaude', 'awaiting_input', true),
  ];
  const states = stateMap(rows, { menu: pane('select'), turn: pane('input'), busy: pane('busy'), noclaude: pane('offline') });
  const pick = (chip: 'waiting' | 'turn' | 'working' | 'error') => rows.filter((r) => chipMatches(chip, states.get(r.session_id)!)).map((r) => r.session_id);

  it('waiting is a live session at a menu; your turn one at its prompt; an offline one waits for nobody', () => {
    expect(pick('waiting')).toEqual(['menu']);
    expect(pick('turn')).toEqual(['turn']);
  });

  it('working and error follow the one state word', () => {
    expect(pick('working')).toEqual(['busy']);
    expect(pick('error')).toEqual(['broken']);
  });

  it('the title leads with the number waiting', () => {
    expect(pageTitle('vorby', 2, false)).toBe('(2) vorby');
    expect(pageTitle('vorby', 0, false)).toBe('vorby');
    expect(pageTitle('Fix it · your turn · vorby', 1, true)).toBe('● (1) Fix it · your turn · vorby');
  });
});
