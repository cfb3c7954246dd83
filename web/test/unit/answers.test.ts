// The checks the service's answers go through where they enter the app: what a route promises
// passes unchanged, anything else is refused with where it went wrong.

import { afterEach, describe, expect, it, vi } from 'vitest';
import * as A from '../../src/lib/answers';
import { api, ApiError, MALFORMED } from '../../src/lib/api';
import { checked } from '../../src/lib/check';

const row = { session_id: 'abc', state: 'idle', live: true, cwd: '/p', extra: { kept: 1 } };
const pane = { kind: 'select', title: 'Bash command', options: [{ num: '1', label: 'Yes', cur: true }] };

describe('answer checks', () => {
  it.each([
    ['a session list', A.sessionRows, [row, { session_id: 'b', state: 'closed', title: null }]],
    ['a pane state', A.ctrlState, pane],
    ['an empty agent list', A.runningAgents, []],
    ['a page of lines', A.jsonlPage, { path: '/x.jsonl', lines: ['{}'], firstStart: 0, hasMore: false }],
    ['completions', A.completions, [{ name: 'compact', description: 'Free up context', source: 'builtin' }, { name: 'src/', dir: true }]],
  ])('passes %s unchanged', (_, check, v) => {
    expect(checked(check as (v: unknown, at: string) => unknown, v, '/x')).toBe(v);
  });

  it.each([
    ['a list that is an object', A.sessionRows, { rows: [] }, 'malformed answer from /x: the answer is object, not an array'],
    ['a row without its id', A.sessionRows, [row, { state: 'idle' }], 'malformed answer from /x: [1].session_id is undefined, not a string'],
    ['live as a string', A.sessionRows, [{ ...row, live: 'yes' }], 'malformed answer from /x: [0].live is string, not true or false'],
    ['a state without a kind', A.ctrlState, { title: 'x' }, 'malformed answer from /x: kind is undefined, not a string'],
    ['an option without a label', A.ctrlState, { kind: 'select', options: [{ num: '1', cur: false }] }, 'malformed answer from /x: options[0].label is undefined, not a string'],
    ['a figure that is text', A.sessionInfo, { model: 'm', ctxTokens: '5' }, 'malformed answer from /x: ctxTokens is string, not a number'],
    ['a figure that is not finite', A.cmdResult, { found: false, markdown: '', cursor: NaN }, 'malformed answer from /x: cursor is number, not a number'],
    ['null for an answer', A.ctrlState, null, 'malformed answer from /x: the answer is null, not an object'],
    ['lines that are an object', A.jsonlPage, { path: '', lines: {}, firstStart: 0, hasMore: true }, 'malformed answer from /x: lines is object, not an array'],
  ])('refuses %s', (_, check, v, text) => {
    expect(() => checked(check as (v: unknown, at: string) => unknown, v, '/x')).toThrow(text);
  });
});

describe('api calls', () => {
  afterEach(() => vi.unstubAllGlobals());
  const answer = (body: unknown) =>
    vi.stubGlobal('fetch', async () => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } }));

  it('give a malformed answer as an ApiError of that kind', async () => {
    answer({ kind: 7 });
    const e = await api.state('cc-1').catch((x) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect(e.body.kind).toBe(MALFORMED);
    expect(e.message).toBe('malformed answer from /state: kind is number, not a string');
  });

  it('give a sound answer as it came', async () => {
    answer(pane);
    expect(await api.state('cc-1')).toEqual(pane);
  });
});
