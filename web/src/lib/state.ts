// What a session is doing, in one word that the list, the session's header and the page title
// all show. Two sources say it: the pane's screen (GET /state) and the transcript's state word
// (GET /sessions). The screen is the truth for a live session: a transcript's last line says
// nothing about a spinner that is turning now or a menu that waits, and its "working" is only
// a guess from the age of the last line. The transcript's word stands in only when no pane can
// be read (an offline session, or a live one whose pane has not been asked yet).

import type { CtrlState } from './types';

export type StateKey = 'asking' | 'turn' | 'working' | 'error' | 'idle' | 'closed' | 'noclaude';

export interface SessionState {
  key: StateKey;
  /** The word the user reads. */
  label: string;
  /**
   * A live session that cannot go on until the user answers: a menu, a question or an approval
   * waits. These are counted in the page title and on the icon.
   */
  needsYou: boolean;
  /** A live session idle at its prompt: Claude has done what it was asked and it is the user's turn. */
  yourTurn: boolean;
}

const LABEL: Record<StateKey, string> = {
  asking: 'waiting for you',
  turn: 'your turn',
  working: 'working',
  error: 'error',
  idle: 'idle',
  closed: 'closed',
  noclaude: 'no claude',
};

const FROM_TRANSCRIPT: Record<string, StateKey> = {
  working: 'working',
  awaiting_input: 'turn',
  error: 'error',
  idle: 'idle',
  closed: 'closed',
};

function make(key: StateKey, live: boolean): SessionState {
  return { key, label: LABEL[key], needsYou: live && key === 'asking', yourTurn: live && key === 'turn' };
}

/**
 * The one state of a session. `transcript` is the list's state word ("" when the session has
 * no transcript yet), `live` whether it runs in a pane, `pane` what that pane shows (absent
 * when it has not been read). A pane at its input prompt is the user's turn as soon as the
 * screen shows it, whatever the transcript's word says yet (it lags the screen by a refresh of
 * the list), unless Claude stopped there on an error.
 */
export function sessionState(transcript: string, live: boolean, pane?: CtrlState | null): SessionState {
  if (live && pane) {
    switch (pane.kind) {
      case 'busy':
        return make('working', live);
      case 'select':
        return make('asking', live);
      case 'input':
        return make(transcript === 'error' ? 'error' : 'turn', live);
      case 'offline':
        return make('noclaude', live);
    }
  }
  return make(FROM_TRANSCRIPT[transcript] ?? 'idle', live);
}

/** The filter chips of the list, each a question about a session's state. */
export type Chip = 'waiting' | 'turn' | 'working' | 'error';

export const CHIPS: { chip: Chip; label: string; none: string }[] = [
  { chip: 'waiting', label: 'Waiting', none: 'No session is waiting for you.' },
  { chip: 'turn', label: 'Your turn', none: 'No session is waiting at its prompt.' },
  { chip: 'working', label: 'Working', none: 'No session is working.' },
  { chip: 'error', label: 'Error', none: 'No session stopped on an error.' },
];

export function chipMatches(chip: Chip, s: SessionState): boolean {
  if (chip === 'waiting') return s.needsYou;
  if (chip === 'turn') return s.yourTurn;
  return s.key === chip;
}

/** The page title: the number of sessions waiting at a menu, then the screen's own title. */
export function pageTitle(base: string, waiting: number, marked: boolean): string {
  return (marked ? '● ' : '') + (waiting > 0 ? `(${waiting}) ` : '') + base;
}
