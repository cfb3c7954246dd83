// Shapes of the control service's JSON answers, as the UI reads them. Every field a
// server might leave out is optional here, so a missing key never breaks a screen.

/** One row of GET /sessions. */
export interface SessionRow {
  hostname?: string;
  session_id: string;
  title?: string;
  state: string; // "error" | "closed" | "awaiting_input" | "working" | "idle"
  turns?: number;
  tokens?: number;
  model?: string;
  cwd?: string;
  last_ts?: string;
  mtime_ms?: number;
  age_sec?: number;
  preview?: string;
  live?: boolean;
  cols?: number;
  rows?: number;
  attached?: number;
  tmux?: string;
  /** The first prompt the user typed: the title of a session without one. */
  first_prompt?: string;
  /** Claude Code runs in the pane but has written no transcript yet (no message sent). */
  pending?: boolean;
  /**
   * Claude Code waits at its question whether to trust the pane's folder, before it has started
   * a session: the row's id is the tmux session's name, and the pane is all there is to show.
   */
  trust?: boolean;
  /** Put away by the user: the list leaves it out unless archived sessions are shown. */
  archived?: boolean;
}

export interface CtrlOption {
  num: string;
  label: string;
  cur: boolean;
  checked?: boolean;
}

export interface CtrlAction {
  label: string;
  keys?: string[];
  text?: string;
}

/**
 * A run of the lines a dialog shows above its menu: plain text (the tool, a description, a
 * folder), or the content of the dialog's box (the command to run, the diff, the file to write).
 */
export interface CtrlContext {
  lines: string[];
  boxed?: boolean;
}

/** GET /state: what the pane's screen shows. */
export interface CtrlState {
  kind: 'select' | 'input' | 'busy' | 'offline' | string;
  title?: string;
  options?: CtrlOption[];
  effort?: string;
  actions?: CtrlAction[];
  verb?: string;
  tokens?: string;
  tip?: string;
  elapsed?: string;
  phase?: string;
  percent?: number;
  suggest?: string;
  context?: CtrlContext[];
}

/** GET /info: usage of one session. */
export interface SessionInfo {
  model: string;
  ctxTokens: number;
  ctxLimit: number;
  inTokens: number;
  outTokens: number;
  cacheTokens: number;
  turns: number;
  msgCount: number;
  cwd: string;
  gitBranch?: string;
  lastTs: string;
}

/** The meta event of GET /sse/jsonl. */
export interface StreamMeta {
  path: string;
  switched: boolean;
  fresh: boolean;
  headStart: number;
  hasMore: boolean;
}

/** GET /jsonl/before. */
export interface JsonlPage {
  path: string;
  lines: string[];
  firstStart: number;
  hasMore: boolean;
}

/** GET /subagents element. */
export interface RunningAgent {
  toolUseId: string;
  agentType: string;
  description: string;
  startedAt: string;
  kind?: string;
  runId?: string;
}

export interface WfAgent {
  agentId: string;
  label: string;
  phaseIndex: number;
  phaseTitle: string;
  model: string;
  state: string;
  tokens: number;
  toolCalls: number;
  durationMs: number;
  lastToolSummary: string;
  startedAt: number;
}

/** GET /workflow. */
export interface WfSummary {
  name: string;
  summary: string;
  status: string;
  durationMs: number;
  startTime: number;
  defaultModel: string;
  agentCount: number;
  totalTokens: number;
  totalToolCalls: number;
  phases: { index: number; title: string }[];
  agents: WfAgent[];
}

/** A server-rendered content block (subagent and workflow-agent streams). */
export interface TBlock {
  type: string;
  text?: string;
  id?: string;
  name?: string;
  input?: unknown;
  forId?: string;
  content?: string;
  isError?: boolean;
  patch?: unknown;
  mediaType?: string;
  path?: string;
  imgIdx?: number;
}

/** A server-rendered message (subagent and workflow-agent streams). */
export interface TItem {
  role: string;
  kind: string;
  text: string;
  ts: string;
  uuid?: string;
  model?: string;
  outTokens?: number;
  blocks?: TBlock[];
}

export interface DirList {
  path: string;
  parent: string;
  dirs: string[];
}

export interface UploadResult {
  path: string;
  size: number;
  name: string;
}

export interface TakeoverResult {
  sid: string;
  killed: number[];
}
