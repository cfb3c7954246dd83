// Whether the conversation sticks to its newest message, and how many arrived while the
// reader was scrolled up.

import { useState } from 'preact/hooks';
import type { Conversation } from '../transcript/conversation';

export interface Stick {
  stuck: boolean;
  unseen: number;
  /** Bumped to bring the newest message into view. */
  bottom: number;
  toBottom: () => void;
  onStick: (v: boolean) => void;
}

export function useStick(conv: Conversation): Stick {
  const [stuck, setStuck] = useState(true);
  const [lastSeen, setLastSeen] = useState('');
  const [bottom, setBottom] = useState(0);
  const rows = conv.rows();
  let unseen = 0;
  if (!stuck && lastSeen) {
    // Only rows after the last one the reader saw count as new; older pages do not.
    for (let i = rows.length - 1; i >= 0 && rows[i].entry.key !== lastSeen; i--) unseen++;
    if (unseen === rows.length) unseen = 0;
  }
  return {
    stuck,
    unseen,
    bottom,
    toBottom: () => setBottom((b) => b + 1),
    onStick: (v: boolean) => {
      setStuck(v);
      const r = conv.rows();
      if (!v) setLastSeen(r.length ? r[r.length - 1].entry.key : '');
    },
  };
}
