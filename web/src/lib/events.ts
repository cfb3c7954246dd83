// The machine's own events stream (GET /sse/events): every change of a live session's state,
// told by the service's watcher whether or not this page reads that session's pane. While a tab
// is open, a session that turns to a menu, to the user's turn or to an error raises a desktop
// notification (once the user has allowed them with a tap), except the session the user is
// looking at in a visible tab. The notification's tag is the one the page's own polling uses,
// so the two never show the same news twice.

import { notifyNow } from './attention';
import type { CtrlState } from './types';

/** One event of the stream, as the service's watcher writes it. */
export interface SessionEvent {
  session_id: string;
  title?: string;
  cwd: string;
  tmux: string;
  /** "working" | "select" | "awaiting_input" | "error" | "closed" */
  state: string;
  /** What GET /state answers, for a menu. */
  pane?: CtrlState;
  /** Part of the snapshot a new connection starts with: the state as it is, not a change. */
  initial?: boolean;
}

export interface Notice {
  tag: string;
  title: string;
  body: string;
  url: string;
}

/** The command or diff a menu asks about (the dialog's boxed context), else its question. */
function menuBody(pane?: CtrlState): string {
  const boxed = pane?.context?.find((c) => c.boxed)?.lines ?? [];
  const text = boxed.join('\n').trim();
  if (text) return text.length > 300 ? text.slice(0, 300) + '…' : text;
  return pane?.title ?? 'A menu is waiting.';
}

/**
 * What to tell the user of one event: `before` is the session's state word before it (undefined
 * when unknown), `looking` the session open in a visible tab (its id or tmux name; undefined when
 * none). Null for nothing: a snapshot, no change, the session in view, or a state that wants nobody.
 */
export function noticeFor(e: SessionEvent, before: string | undefined, looking: string | undefined): Notice | null {
  if (e.initial || before === e.state) return null;
  if (looking && (looking === e.session_id || looking === e.tmux)) return null;
  const name = e.title || e.tmux || 'Claude Code';
  const url = `/s/${e.session_id}`;
  switch (e.state) {
    case 'select':
      return { tag: `menu-${e.session_id}`, title: `${name}: waiting for you`, body: menuBody(e.pane), url };
    case 'awaiting_input':
      // A session that comes to its prompt from anything but work (a menu answered elsewhere,
      // a fresh start) has nothing new to say.
      if (before !== 'working') return null;
      return { tag: `done-${e.session_id}`, title: `${name}: your turn`, body: 'Claude finished and waits for input.', url };
    case 'error':
      return { tag: `done-${e.session_id}`, title: `${name}: stopped on an error`, body: 'The last turn ended on an error.', url };
    default:
      return null;
  }
}

/**
 * Follows the stream for as long as the page lives (EventSource reconnects by itself, and each
 * connection starts with a snapshot). `looking` says which session is open in a visible tab.
 * Returns the function that stops following.
 */
export function followEvents(looking: () => string | undefined): () => void {
  if (typeof EventSource === 'undefined') return () => {};
  const known = new Map<string, string>();
  const es = new EventSource('/sse/events');
  es.onmessage = (m: MessageEvent<string>) => {
    let e: SessionEvent;
    try {
      e = JSON.parse(m.data) as SessionEvent;
    } catch {
      return;
    }
    if (!e || typeof e.session_id !== 'string' || typeof e.state !== 'string') return;
    const n = noticeFor(e, known.get(e.session_id), looking());
    if (e.state === 'closed') known.delete(e.session_id);
    else known.set(e.session_id, e.state);
    if (n) notifyNow(n.tag, n.title, n.body, n.url);
  };
  return () => es.close();
}
