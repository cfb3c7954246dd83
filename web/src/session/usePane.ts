// What the open session's pane shows, read every second while the session can have a pane.

import { useEffect, useState } from 'preact/hooks';
import { api, ApiError, MALFORMED } from '../lib/api';
import { notePane } from '../lib/panes';
import { usePoll } from '../lib/poll';
import type { CtrlState } from '../lib/types';

export interface PaneState {
  pane: CtrlState | null;
  /** Why the pane cannot be read when the service's answer made no sense ('' otherwise). */
  error: string;
}

/**
 * `target` is the tmux name the pane routes take; `listed` whether the list knows the session
 * and `listedLive` whether it runs (an unlisted session is asked as if live: it may be a pane
 * with no transcript yet). `noteAs` is the id the list keys its pane readings by.
 */
export function usePane(target: string, listed: boolean, listedLive: boolean, noteAs: string): PaneState {
  const [pane, setPane] = useState<CtrlState | null>(null);
  const [error, setError] = useState('');
  const asked = !listed || listedLive;
  usePoll(
    async () => {
      try {
        const st = await api.state(target);
        setPane(st);
        setError('');
        // The list and the waiting count read the same screen as this header.
        if (listedLive) notePane(noteAs, st);
      } catch (e) {
        // A service that cannot be reached is said by the reach notice; a broken answer here.
        if (e instanceof ApiError && e.body.kind === MALFORMED) setError(e.message);
        throw e;
      }
    },
    asked ? 1000 : 0,
    [target, asked],
  );
  useEffect(() => {
    if (listed && !listedLive) setPane(null);
  }, [listedLive]);
  return { pane, error };
}
