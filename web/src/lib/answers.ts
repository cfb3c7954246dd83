// The shape of each answer of the control service, as checks (check.ts) that the api calls run
// on what arrives. What the screens compute with is required; what a server may leave out is
// optional, and checked only when present.

import { arr, bool, type Check, num, obj, opt, str } from './check';
import type {
  CtrlState, DirList, JsonlPage, RunningAgent, SessionInfo, SessionRow, TakeoverResult, UploadResult, WfSummary,
} from './types';

export const sessionRow: Check<SessionRow> = obj({
  session_id: str,
  state: str,
  hostname: opt(str),
  title: opt(str),
  turns: opt(num),
  tokens: opt(num),
  model: opt(str),
  cwd: opt(str),
  last_ts: opt(str),
  mtime_ms: opt(num),
  age_sec: opt(num),
  preview: opt(str),
  live: opt(bool),
  cols: opt(num),
  rows: opt(num),
  attached: opt(num),
  tmux: opt(str),
  first_prompt: opt(str),
  pending: opt(bool),
  archived: opt(bool),
  trust: opt(bool),
});
export const sessionRows = arr(sessionRow);

const option = obj({ num: str, label: str, cur: bool, checked: opt(bool) });
const action = obj({ label: str, keys: opt(arr(str)), text: opt(str) });

export const ctrlState: Check<CtrlState> = obj({
  kind: str,
  title: opt(str),
  options: opt(arr(option)),
  effort: opt(str),
  actions: opt(arr(action)),
  verb: opt(str),
  tokens: opt(str),
  tip: opt(str),
  elapsed: opt(str),
  phase: opt(str),
  percent: opt(num),
  suggest: opt(str),
  context: opt(arr(obj({ lines: arr(str), boxed: opt(bool) }))),
});

export const sessionInfo: Check<SessionInfo> = obj({
  model: str,
  ctxTokens: num,
  ctxLimit: num,
  inTokens: num,
  outTokens: num,
  cacheTokens: num,
  turns: num,
  msgCount: num,
  cwd: str,
  gitBranch: opt(str),
  lastTs: str,
});

export const jsonlPage: Check<JsonlPage> = obj({ path: str, lines: arr(str), firstStart: num, hasMore: bool });

export const runningAgents: Check<RunningAgent[]> = arr(
  obj({ toolUseId: str, agentType: str, description: str, startedAt: str, kind: opt(str), runId: opt(str) }),
);

export const wfSummary: Check<WfSummary> = obj({
  name: str,
  summary: str,
  status: str,
  durationMs: num,
  startTime: num,
  defaultModel: str,
  agentCount: num,
  totalTokens: num,
  totalToolCalls: num,
  phases: arr(obj({ index: num, title: str })),
  agents: arr(
    obj({
      agentId: str,
      label: str,
      phaseIndex: num,
      phaseTitle: str,
      model: str,
      state: str,
      tokens: num,
      toolCalls: num,
      durationMs: num,
      lastToolSummary: str,
      startedAt: num,
    }),
  ),
});

export const dirList: Check<DirList> = obj({ path: str, parent: str, dirs: arr(str) });
export const cmdResult = obj({ found: bool, markdown: str, cursor: num });
export const sendResult = obj({ ok: bool, kind: opt(str), reason: opt(str) });
export const started = obj({ ok: bool, already: opt(bool) });
export const newSession = obj({ ok: bool, session: str, session_id: str });
export const takeover: Check<TakeoverResult> = obj({ sid: str, killed: arr(num) });
export const renamed = obj({ ok: bool, session_id: str, title: str });
export const archived = obj({ ok: bool, session_id: str, archived: bool });
export const stopped = obj({ ok: bool, how: str, killed: arr(num) });
export const uploaded: Check<UploadResult> = obj({ path: str, size: num, name: str });

/** A completion the composer offers: a slash command or a file of the session's folder. */
export interface Completion {
  name: string;
  description?: string;
  source?: string;
  dir?: boolean;
}
export const completions: Check<Completion[]> = arr(
  obj({ name: str, description: opt(str), source: opt(str), dir: opt(bool) }),
);

