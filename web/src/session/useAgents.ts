// The session's agents: the ones still running (read while the chat shows), and the agent view
// open over the conversation, which lives in the address so that Back closes it and a reload
// keeps it. Opening one adds a history entry; closing it goes back to the entry it came from.

import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { usePoll } from '../lib/poll';
import { type AgentRef, navigate, type Route, routePath } from '../lib/router';
import type { RunningAgent } from '../lib/types';
import type { AgentTarget } from '../components/AgentView';

export interface AgentsState {
  running: RunningAgent[];
  open: AgentTarget | null;
  setOpen: (t: AgentTarget | null) => void;
}

export function useAgents(route: Route, sid: string): AgentsState {
  const [running, setRunning] = useState<RunningAgent[]>([]);
  usePoll(
    async () => {
      try {
        setRunning(await api.subagents(sid));
      } catch {
        setRunning([]);
      }
    },
    sid && route.tab === 'chat' ? 5000 : 0,
    [sid, route.tab],
  );
  const setOpen = (t: AgentTarget | null) => {
    const here = { ...route, at: undefined, hl: undefined };
    if (t) return navigate({ ...here, agent: agentRef(t) });
    if (history.state?.agentFrom === routePath({ ...here, agent: undefined })) history.back();
    else navigate({ ...here, agent: undefined }, true);
  };
  return { running, open: agentTarget(route.agent), setOpen };
}

function agentTarget(a?: AgentRef): AgentTarget | null {
  if (!a) return null;
  const title = a.title ?? '';
  switch (a.kind) {
    case 'list':
      return { kind: 'list' };
    case 'sub':
      return a.toolUseId ? { kind: 'sub', toolUseId: a.toolUseId, title } : null;
    case 'workflow':
      return { kind: 'workflow', toolUseId: a.toolUseId, runId: a.runId, title };
    case 'wfagent':
      return a.runId && a.agentId ? { kind: 'wfagent', runId: a.runId, agentId: a.agentId, title } : null;
  }
}

function agentRef(t: AgentTarget): AgentRef {
  if (t.kind === 'list') return { kind: 'list' };
  if (t.kind === 'sub') return { kind: 'sub', toolUseId: t.toolUseId, title: t.title || undefined };
  if (t.kind === 'workflow') return { kind: 'workflow', toolUseId: t.toolUseId, runId: t.runId, title: t.title || undefined };
  return { kind: 'wfagent', runId: t.runId, agentId: t.agentId, title: t.title || undefined };
}
