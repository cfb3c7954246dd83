// A sheet over the conversation that shows what a session's agents do: the running agents,
// a subagent's own transcript, or a workflow's phases and agents with each agent's transcript.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { api, ApiError } from '../lib/api';
import { visibleBidi } from '../lib/bidi';
import { fmtTokens } from '../lib/format';
import type { RunningAgent, WfSummary } from '../lib/types';
import { Conversation } from '../transcript/conversation';
import { ItemStream, type StreamStatus } from '../transcript/stream';
import { EntryView, type RowContext } from './EntryView';
import { VirtualList } from './VirtualList';

export type AgentTarget =
  | { kind: 'list' }
  | { kind: 'sub'; toolUseId: string; title: string }
  | { kind: 'workflow'; toolUseId?: string; runId?: string; title: string }
  | { kind: 'wfagent'; runId: string; agentId: string; title: string };

export function AgentView(p: {
  sid: string;
  cwd: string;
  target: AgentTarget;
  /** Whether the session runs; agents of a stopped one that never ended are unfinished. */
  live: boolean;
  running: RunningAgent[];
  onOpen: (t: AgentTarget) => void;
  onClose: () => void;
}) {
  const t = p.target;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && p.onClose();
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, [p.onClose]);
  return (
    <div class="sheet" role="dialog" aria-modal="true" aria-label="Agents">
      <div class="sheet-head">
        <button type="button" class="iconbtn" onClick={p.onClose} aria-label="Close">
          ✕
        </button>
        <div class="sheet-title">
          {t.kind === 'list' ? (p.live ? 'Running agents' : 'Unfinished agents') : visibleBidi(t.title || (t.kind === 'workflow' ? 'Workflow' : 'Agent'))}
        </div>
      </div>
      {t.kind === 'list' && <RunningList running={p.running} live={p.live} onOpen={p.onOpen} />}
      {t.kind === 'sub' && (
        <ItemTranscript
          url="/subtranscript/stream"
          params={{ sid: p.sid, toolUseId: t.toolUseId }}
          sid={p.sid}
          cwd={p.cwd}
          live={p.live}
          onOpen={p.onOpen}
        />
      )}
      {t.kind === 'wfagent' && (
        <ItemTranscript
          url="/workflowagent/stream"
          params={{ sid: p.sid, runId: t.runId, agentId: t.agentId }}
          sid={p.sid}
          cwd={p.cwd}
          live={p.live}
          onOpen={p.onOpen}
        />
      )}
      {t.kind === 'workflow' && <Workflow sid={p.sid} runId={t.runId} toolUseId={t.toolUseId} onOpen={p.onOpen} />}
    </div>
  );
}

function RunningList({ running, live, onOpen }: { running: RunningAgent[]; live: boolean; onOpen: (t: AgentTarget) => void }) {
  if (!running.length) return <div class="pane-pad empty">No agent is running.</div>;
  return (
    <div class="pane-pad">
      {running.map((a) => (
        <button
          type="button"
          key={a.toolUseId}
          class="agent-row"
          onClick={() =>
            onOpen(
              a.kind === 'workflow'
                ? { kind: 'workflow', runId: a.runId, toolUseId: a.toolUseId, title: a.description }
                : { kind: 'sub', toolUseId: a.toolUseId, title: a.description },
            )
          }
        >
          <span class={`dot ${live ? 'run' : 'stop'}`} />
          <span class="tname">{visibleBidi(a.kind === 'workflow' ? 'Workflow' : a.agentType || 'Agent')}</span>
          <span class="tbrief">{visibleBidi(a.description)}</span>
        </button>
      ))}
    </div>
  );
}

function ItemTranscript(p: {
  url: string;
  params: Record<string, string>;
  sid: string;
  cwd: string;
  live: boolean;
  onOpen: (t: AgentTarget) => void;
}) {
  const conv = useMemo(() => new Conversation(), [p.url, JSON.stringify(p.params)]);
  const [, setV] = useState(0);
  const [status, setStatus] = useState<StreamStatus>('connecting');
  useEffect(() => {
    const un = conv.subscribe(() => setV(conv.version));
    const s = new ItemStream(p.url, p.params, conv, setStatus);
    s.start();
    return () => {
      s.stop();
      un();
    };
  }, [conv]);
  const rows = conv.rows();
  const ctx: RowContext = {
    conv,
    sid: p.sid,
    cwd: p.cwd,
    live: p.live,
    openAgent: (id, name, title, runId) =>
      p.onOpen(name === 'Workflow' ? { kind: 'workflow', toolUseId: id, runId, title } : { kind: 'sub', toolUseId: id, title }),
  };
  return (
    <div class="sheet-body">
      {rows.length === 0 && (
        <div class="pane-pad empty">{status === 'missing' ? 'This agent has no transcript (yet).' : status === 'retrying' ? 'Reconnecting…' : 'Loading transcript…'}</div>
      )}
      <VirtualList
        items={rows}
        itemKey={(r) => r.entry.key}
        render={(r) => <EntryView entry={r.entry} first={r.first} ctx={ctx} v={conv.version} />}
        class="conv"
      />
    </div>
  );
}

function Workflow(p: { sid: string; runId?: string; toolUseId?: string; onOpen: (t: AgentTarget) => void }) {
  const [wf, setWf] = useState<WfSummary | null>(null);
  const [err, setErr] = useState('');
  useEffect(() => {
    let dead = false;
    const load = () =>
      api
        .workflow(p.sid, p.runId ? { runId: p.runId } : { toolUseId: p.toolUseId })
        .then((w) => !dead && (setWf(w), setErr('')))
        .catch((e) => !dead && setErr(e instanceof ApiError ? e.message : String(e)));
    load();
    const t = setInterval(load, 5000);
    return () => {
      dead = true;
      clearInterval(t);
    };
  }, [p.sid, p.runId, p.toolUseId]);
  if (!wf) return <div class="pane-pad empty">{err || 'Loading workflow…'}</div>;
  const runId = p.runId || '';
  return (
    <div class="pane-pad wf">
      <div class="wf-head">
        <b>{visibleBidi(wf.name)}</b> <span class={`state ${wf.status}`}>{visibleBidi(wf.status)}</span>
      </div>
      {wf.summary && <p class="dim">{visibleBidi(wf.summary)}</p>}
      <div class="dim small">
        {wf.agentCount} agents · {fmtTokens(wf.totalTokens)} tokens · {wf.totalToolCalls} tool calls
        {wf.durationMs ? ` · ${Math.round(wf.durationMs / 1000)}s` : ''}
      </div>
      {phaseGroups(wf).map((g) => (
        <section key={g.key} class="wf-phase">
          {g.title && <h4>{visibleBidi(g.title)}</h4>}
          {g.agents.map((a) => (
            <button
              type="button"
              key={a.agentId}
              class="agent-row"
              disabled={!runId}
              onClick={() => p.onOpen({ kind: 'wfagent', runId, agentId: a.agentId, title: a.label })}
            >
              <span class={`dot ${/done|complete/.test(a.state) ? 'ok' : /fail|error/.test(a.state) ? 'err' : 'run'}`} />
              <span class="tname">{visibleBidi(a.label || a.agentId)}</span>
              <span class="tbrief">{visibleBidi(a.lastToolSummary)}</span>
              <span class="dim small" title="tokens this agent used">{fmtTokens(a.tokens)} tokens</span>
            </button>
          ))}
        </section>
      ))}
    </div>
  );
}

/** Agents grouped under their phase, in phase order; agents of no listed phase come last. */
function phaseGroups(wf: WfSummary): { key: string; title: string; agents: WfSummary['agents'] }[] {
  const groups = wf.phases.map((ph) => ({
    key: `p${ph.index}`,
    title: `${ph.index}. ${ph.title}`,
    agents: wf.agents.filter((a) => a.phaseIndex === ph.index),
  }));
  const known = new Set(wf.phases.map((ph) => ph.index));
  const rest = wf.agents.filter((a) => !known.has(a.phaseIndex));
  if (rest.length) groups.push({ key: 'rest', title: groups.length ? 'Other' : '', agents: rest });
  return groups.filter((g) => g.agents.length);
}
