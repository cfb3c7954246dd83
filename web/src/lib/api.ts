// Calls to the control service. Every function resolves with the decoded answer or throws an
// ApiError that carries the status and the service's own error text, so screens can say why.

import * as A from './answers';
import { type Check, checked, Malformed } from './check';
import type { SessionRow, UploadResult } from './types';
import { noteAnswer, noteNoAnswer } from './reach';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly body: Record<string, unknown> = {},
  ) {
    super(message);
  }
}

/** The kind of an ApiError whose answer came but did not have the shape its route promises. */
export const MALFORMED = 'malformed';

const q = (params: Record<string, string | number | undefined>): string => {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined) u.set(k, String(v));
  return u.toString();
};

async function decode<T>(res: Response, check: Check<T>, what: string): Promise<T> {
  const type = res.headers.get('Content-Type') ?? '';
  let body: unknown = null;
  if (type.includes('json')) {
    try {
      body = await res.json();
    } catch {
      body = null;
    }
  }
  if (!res.ok) {
    const b = (body && typeof body === 'object' ? body : {}) as Record<string, unknown>;
    const msg = typeof b.error === 'string' ? b.error : `${res.status} ${res.statusText || 'error'}`;
    throw new ApiError(res.status, msg, b);
  }
  if (!type.includes('json')) throw new ApiError(res.status, 'the service answered no JSON (is this route built?)');
  try {
    return checked(check, body, what);
  } catch (e) {
    if (e instanceof Malformed) throw new ApiError(res.status, e.message, { kind: MALFORMED });
    throw e;
  }
}

async function get<T>(path: string, check: Check<T>, params: Record<string, string | number | undefined> = {}): Promise<T> {
  const qs = q(params);
  let res: Response;
  try {
    res = await fetch(qs ? `${path}?${qs}` : path, { headers: { Accept: 'application/json' }, cache: 'no-store' });
  } catch (e) {
    noteNoAnswer();
    throw new ApiError(0, 'the control service cannot be reached');
  }
  noteAnswer(res.status);
  return decode(res, check, path);
}

async function post<T>(
  path: string,
  check: Check<T>,
  body?: unknown,
  params: Record<string, string | number | undefined> = {},
): Promise<T> {
  const qs = q(params);
  let res: Response;
  try {
    res = await fetch(qs ? `${path}?${qs}` : path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    noteNoAnswer();
    throw new ApiError(0, 'the control service cannot be reached');
  }
  noteAnswer(res.status);
  return decode(res, check, path);
}

/** The tmux name the pane endpoints take for a session id ("cc-" and 8 characters). */
export function paneTarget(id: string): string {
  return id.startsWith('cc-') ? id : 'cc-' + id.slice(0, 8);
}

export interface SendKeys {
  session: string;
  text?: string;
  keys?: string[];
  enter?: boolean;
  clear?: boolean;
  images?: string[];
}

/** The answer of POST /sendkeys; a refusal (409, or ok false) comes back as a value, not a throw. */
export interface SendResult {
  ok: boolean;
  kind?: string;
  reason?: string;
}

/** The list of GET /sessions and the projects folder it was read from ('' when not said). */
export interface SessionList {
  rows: SessionRow[];
  projectsDir: string;
}

/** The header of GET /sessions that names the projects folder, percent-encoded. */
export const PROJECTS_DIR_HEADER = 'X-Vorby-Projects-Dir';

/** The projects folder a GET /sessions answer names; '' when it names none or cannot be read. */
export function projectsDirOf(headers: Headers): string {
  const v = headers.get(PROJECTS_DIR_HEADER) ?? '';
  try {
    return decodeURIComponent(v);
  } catch {
    return '';
  }
}

async function sessionList(): Promise<SessionList> {
  let res: Response;
  try {
    res = await fetch('/sessions', { headers: { Accept: 'application/json' }, cache: 'no-store' });
  } catch {
    throw new ApiError(0, 'the control service cannot be reached');
  }
  const rows: SessionRow[] = await decode(res, A.sessionRows, '/sessions');
  return { rows, projectsDir: projectsDirOf(res.headers) };
}

export const api = {
  sessions: sessionList,
  state: (session: string) => get('/state', A.ctrlState, { session }),
  info: (sid: string) => get('/info', A.sessionInfo, { sid }),
  before: (p: { path?: string; session?: string; before: number }) => get('/jsonl/before', A.jsonlPage, p),
  cmdResult: (sid: string, since: number) => get('/cmdresult', A.cmdResult, { sid, since }),
  subagents: (sid: string) => get('/subagents', A.runningAgents, { sid }),
  workflow: (sid: string, p: { runId?: string; toolUseId?: string }) => get('/workflow', A.wfSummary, { sid, ...p }),
  dirs: (path?: string) => get('/dirs', A.dirList, { path }),
  commands: (session: string) => get('/complete/commands', A.completions, { session }),
  files: (session: string, prefix: string) => get('/complete/files', A.completions, { session, q: prefix }),

  async sendKeys(body: SendKeys): Promise<SendResult> {
    try {
      return await post('/sendkeys', A.sendResult, body);
    } catch (e) {
      if (e instanceof ApiError && e.status === 409) {
        return { ok: false, kind: String(e.body.kind ?? 'refused') };
      }
      throw e;
    }
  },
  start: (session: string) => post('/start', A.started, { session }),
  newSession: (b: { cwd: string; permission_mode: string; skip_permissions: boolean }) => post('/new', A.newSession, b),
  takeover: (session: string) => post('/takeover', A.takeover, undefined, { session }),
  rename: (session: string, title: string) => post('/rename', A.renamed, { session, title }),
  archive: (session: string, archived: boolean) => post('/archive', A.archived, { session, archived }),
  stop: (session: string) => post('/stop', A.stopped, { session }),

  async upload(file: Blob, name: string, session: string): Promise<UploadResult> {
    const form = new FormData();
    form.append('file', file, name);
    let res: Response;
    try {
      res = await fetch(`/upload?${q({ session })}`, { method: 'POST', body: form });
    } catch {
      throw new ApiError(0, 'the control service cannot be reached');
    }
    return decode(res, A.uploaded, '/upload');
  },
};

export function imageURL(sid: string, uuid: string, idx: number): string {
  return `/image?${q({ sid, uuid, idx })}`;
}
