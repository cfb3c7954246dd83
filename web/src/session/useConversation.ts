// The conversation of the open session: its transcript followed live through one JsonlStream,
// the session id the stream finds, and the pages of older messages loaded on demand.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { navigate, type Tab } from '../lib/router';
import { Conversation } from '../transcript/conversation';
import { JsonlStream, sidFromPath, type StreamStatus } from '../transcript/stream';

export interface ConversationState {
  conv: Conversation;
  stream: { current: JsonlStream | null };
  /** The session id: the route's, or the one the stream found for a tmux name. */
  sid: string;
  status: StreamStatus;
  /** The transcript file followed ('' until the stream names it). */
  path: string;
  hasMore: boolean;
  loadingOlder: boolean;
  olderFailed: boolean;
  loadOlder: () => Promise<void>;
  retryOlder: () => void;
  /** Follows the pane afresh (after it moved on to another session). */
  restart: () => void;
}

/**
 * `id` is the route's: a session id, or a tmux name ("cc-…", or the name of the pane of a row
 * with no session yet) whose pane the stream follows. `knownSid` is the list's id for that pane.
 */
export function useConversation(id: string, byPane: boolean, knownSid: string, paneName: string, tab: Tab | undefined): ConversationState {
  const conv = useMemo(() => new Conversation(), [id]);
  const [, setVersion] = useState(0);
  const [status, setStatus] = useState<StreamStatus>('connecting');
  const [hasMore, setHasMore] = useState(false);
  const [loadingOlder, setLoadingOlder] = useState(false);
  const [olderFailed, setOlderFailed] = useState(false);
  const stream = useRef<JsonlStream | null>(null);
  const [restarts, setRestarts] = useState(0);
  const [path, setPath] = useState('');
  const [sid, setSid] = useState(byPane ? knownSid : id);

  useEffect(() => {
    setSid(byPane ? '' : id);
    const un = conv.subscribe(() => setVersion(conv.version));
    const s = new JsonlStream(
      paneName,
      conv,
      {
        status: setStatus,
        more: setHasMore,
        path: (p, switched) => {
          setPath(p);
          const next = sidFromPath(p);
          setSid(next);
          if (next && next !== id && switched) navigate({ view: 'session', id: next, tab }, true);
        },
      },
      byPane ? '' : id,
    );
    stream.current = s;
    s.start();
    return () => {
      s.stop();
      un();
      stream.current = null;
    };
  }, [id, restarts]);

  const loadOlder = useCallback(async () => {
    const s = stream.current;
    if (!s || !s.hasMore || loadingOlder) return;
    setLoadingOlder(true);
    try {
      await s.loadOlder();
    } catch {
      // No automatic retries after a failure; the button tries again.
      setOlderFailed(true);
    } finally {
      setLoadingOlder(false);
    }
  }, [loadingOlder]);

  return {
    conv,
    stream,
    sid,
    status,
    path,
    hasMore,
    loadingOlder,
    olderFailed,
    loadOlder,
    retryOlder: () => {
      setOlderFailed(false);
      void loadOlder();
    },
    restart: () => setRestarts((n) => n + 1),
  };
}
