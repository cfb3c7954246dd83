// The open session's usage and context figures, read every few seconds.

import { useState } from 'preact/hooks';
import { api, ApiError } from '../lib/api';
import { usePoll } from '../lib/poll';
import type { SessionInfo } from '../lib/types';

export interface InfoState {
  info: SessionInfo | null;
  error: string;
}

export function useInfo(sid: string): InfoState {
  const [info, setInfo] = useState<SessionInfo | null>(null);
  const [error, setError] = useState('');
  usePoll(
    async () => {
      try {
        setInfo(await api.info(sid));
        setError('');
      } catch (e) {
        setError(e instanceof ApiError ? e.message : String(e));
      }
    },
    sid ? 5000 : 0,
    [sid],
  );
  return { info, error };
}
