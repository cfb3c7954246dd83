// Search and usage screens: the event stream read in pieces, results grouped by session, where a
// match sits in rendered text, the row a hit opens at, and the geometry of the usage bars.

import { describe, expect, it } from 'vitest';
import { parseRoute, routePath } from '../../src/lib/router';
import { addSession, findMatches, searchEvent, searchParams, SseParser, type SearchSession } from '../../src/lib/search';
import { chartBars, dayRange, nextDay, type UsageRow } from '../../src/lib/usage';
import { Conversation } from '../../src/transcript/conversation';
import { lineTarget, rowForTarget } from '../../src/transcript/openat';
import { parseLine } from '../../src/transcript/parse';

describe('SseParser', () => {
  const stream = 'event: session\ndata: {"a":1}\n\n: keep-alive\r\nevent: done\r\ndata: {"b":\r\ndata: 2}\r\n\r\ndata: x\n\n';
  const want = [
    { event: 'session', data: '{"a":1}' },
    { event: 'done', data: '{"b":\n2}' },
    { event: 'message', data: 'x' },
  ];
  it.each([1, 2, 3, 7, stream.length])('gives the same events whatever the chunk size (%i)', (n) => {
    const p = new SseParser();
    const got = [];
    for (let i = 0; i < stream.length; i += n) got.push(...p.feed(stream.slice(i, i + n)));
    expect(got).toEqual(want);
  });
});

const hit = (cursor: number, match = 'x') => ({ role: 'answer', start: cursor - 10, cursor, timestamp: '', before: '', match, after: '' });
const sess = (id: string, cursors: number[]): SearchSession => ({ session_id: id, title: id, cwd: '/w', path: `/p/${id}.jsonl`, mtime: 0, hits: cursors.map((c) => hit(c)) });

describe('search results', () => {
  it('reads session and done events and drops anything else', () => {
    const s = searchEvent({ event: 'session', data: JSON.stringify({ session_id: 'a', hits: [hit(5)] }) });
    expect(s).toMatchObject({ kind: 'session', session: { session_id: 'a', title: '', hits: [{ cursor: 5 }] } });
    expect(searchEvent({ event: 'done', data: '{"matches":3,"cancelled":false}' })).toMatchObject({ kind: 'done', done: { matches: 3 } });
    expect(searchEvent({ event: 'session', data: '{"hits":[]}' })).toBeNull();
    expect(searchEvent({ event: 'session', data: 'not json' })).toBeNull();
    expect(searchEvent({ event: 'other', data: '{}' })).toBeNull();
  });

  it('groups by session in arrival order, a session sent again gaining only new lines', () => {
    let g: SearchSession[] = [];
    g = addSession(g, sess('new', [10, 20]));
    g = addSession(g, sess('old', [5]));
    g = addSession(g, sess('new', [20, 30]));
    expect(g.map((s) => s.session_id)).toEqual(['new', 'old']);
    expect(g[0].hits.map((h) => h.cursor)).toEqual([10, 20, 30]);
  });

  it('asks for a role only when some but not all are chosen', () => {
    const base = { q: 'a "b"', regexp: true, matchCase: false, cwd: '/w', roles: [] as never[] };
    expect(Object.fromEntries(searchParams(base, 'c1'))).toEqual({ q: 'a "b"', regexp: '1', cwd: '/w', client: 'c1' });
    expect(searchParams({ ...base, roles: ['prompt', 'tool_output'] }, 'c1').get('role')).toBe('prompt,tool_output');
    expect(searchParams({ ...base, roles: ['prompt', 'answer', 'tool_call', 'tool_output'] }, 'c1').has('role')).toBe(false);
  });

  it.each([
    ['Handler  Request', 'the handler\nrequest and HANDLER request', [[4, 19], [24, 39]]],
    ['a.b (c)', 'axb (c) then a.b (c)', [[13, 20]]],
    ['   ', 'anything', []],
  ])('finds %j in rendered text, letters folded and blanks loose', (needle, text, want) => {
    expect(findMatches(text, needle)).toEqual(want);
  });
});

describe('opening at a line', () => {
  const line = (o: object) => JSON.stringify({ sessionId: 's', timestamp: '2026-01-01T00:00:00Z', ...o });
  const call = line({ type: 'assistant', uuid: 'u-call', message: { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls' } }] } });
  const out = line({ type: 'user', uuid: 'u-out', message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: 'file.txt' }] } });
  const prompt = line({ type: 'user', uuid: 'u-p', message: { role: 'user', content: 'hello there' } });

  it('finds the row of the line, or the call a tool output is shown in', () => {
    const conv = new Conversation();
    conv.append([parseLine(prompt, 'k1')!, parseLine(call, 'k2')!, parseLine(out, 'k3')!]);
    const rows = conv.rows();
    expect(rowForTarget(rows, lineTarget(prompt)!)?.entry.key).toBe('k1');
    expect(lineTarget(out)).toEqual({ uuid: 'u-out', forId: 'toolu_1' });
    expect(rowForTarget(rows, lineTarget(out)!)?.entry.key).toBe('k2');
    expect(rowForTarget(rows, { uuid: 'gone', forId: '' })).toBeUndefined();
  });

  it.each([
    ['/s/abc?at=1234&hl=a%20b', { view: 'session', id: 'abc', tab: 'chat', at: 1234, hl: 'a b' }],
    ['/s/abc?at=-3', { view: 'session', id: 'abc', tab: 'chat' }],
    ['/v/search?q=x%2Fy', { view: 'search', id: '', tab: 'chat', q: 'x/y' }],
    ['/v/usage', { view: 'usage', id: '', tab: 'chat' }],
    // Each screen's state rides in the address, so a reload or Back keeps it.
    ['/v/search?q=a%7Cb&re=1&case=1&role=prompt%2Canswer&cwd=%2Fw', { view: 'search', id: '', tab: 'chat', q: 'a|b', re: true, cs: true, roles: ['prompt', 'answer'], cwd: '/w' }],
    ['/v/usage?days=7&m=tokens', { view: 'usage', id: '', tab: 'chat', days: 7, metric: 'tokens' }],
    ['/v/usage?days=-1&m=pounds', { view: 'usage', id: '', tab: 'chat' }],
    ['/s/abc?agent=workflow&tool=toolu_1&run=wf_1&title=demo', { view: 'session', id: 'abc', tab: 'chat', agent: { kind: 'workflow', toolUseId: 'toolu_1', runId: 'wf_1', title: 'demo' } }],
    ['/s/abc?agent=wfagent&run=wf_1&aid=a1', { view: 'session', id: 'abc', tab: 'chat', agent: { kind: 'wfagent', runId: 'wf_1', agentId: 'a1' } }],
    ['/s/abc?agent=nonsense', { view: 'session', id: 'abc', tab: 'chat' }],
    ['/s/abc/term?agent=list', { view: 'session', id: 'abc', tab: 'term' }],
    ['/?lf=fix&lchip=waiting', { view: 'list', id: '', tab: 'chat', lf: 'fix', lchip: 'waiting' }],
    ['/s/abc?lf=fix', { view: 'session', id: 'abc', tab: 'chat', lf: 'fix' }],
  ])('route %s', (url, want) => {
    const u = new URL(url, 'http://h');
    const r = parseRoute(u.pathname, u.search);
    expect(r).toEqual(want);
    const back = new URL(routePath(r), 'http://h');
    expect(parseRoute(back.pathname, back.search)).toEqual(want);
  });
});

describe('usage bars', () => {
  const row = (key: string, models: [string, number][]): UsageRow => {
    const ms = models.map(([model, cost]) => ({ model, input: 0, output: 1000, cache_write: 0, cache_read: 0, cost }));
    return { key, input: 0, output: 1000 * ms.length, cache_write: 0, cache_read: 0, cost: models.reduce((a, [, c]) => a + c, 0), models: ms };
  };

  it('gives every day a slot, scales to the tallest day and stacks models largest first', () => {
    const rows = [row('2026-03-01', [['opus', 3], ['haiku', 1]]), row('2026-03-03', [['haiku', 1.5]])];
    const c = chartBars(rows, '2026-03-01', '2026-03-04', 'cost', 300, 100);
    expect(c.models).toEqual(['opus', 'haiku']);
    expect(c.max).toBe(4);
    expect(c.bars.map((b) => [b.day, b.total])).toEqual([['2026-03-01', 4], ['2026-03-02', 0], ['2026-03-03', 1.5]]);
    expect(c.bars.map((b) => b.x + b.w / 2)).toEqual([50, 150, 250]);
    const [first, gap, third] = c.bars;
    expect(first.segs).toEqual([
      { model: 'opus', value: 3, y: 25, h: 75 },
      { model: 'haiku', value: 1, y: 0, h: 25 },
    ]);
    expect(gap.segs).toEqual([]);
    expect(third.segs).toEqual([{ model: 'haiku', value: 1.5, y: 62.5, h: 37.5 }]);
  });

  it('keeps a pixel for a sliver and counts tokens when asked', () => {
    const c = chartBars([row('2026-03-01', [['opus', 1000], ['haiku', 0.001]])], '2026-03-01', '2026-03-02', 'cost', 10, 100);
    expect(c.bars[0].segs.map((s) => [s.y, s.h])).toEqual([[1, 99], [0, 1]].map(([y, h]) => [expect.closeTo(y, 6), expect.closeTo(h, 6)]));
    const t = chartBars([row('2026-03-01', [['opus', 1000], ['haiku', 0]])], '2026-03-01', '2026-03-02', 'tokens', 10, 100);
    expect(t.bars[0].segs.map((s) => s.h)).toEqual([50, 50]);
  });

  it('counts UTC days across a month end', () => {
    expect(nextDay('2026-02-28')).toBe('2026-03-01');
    expect(dayRange(3, Date.parse('2026-03-01T23:30:00Z'))).toEqual({ from: '2026-02-27', to: '2026-03-02' });
  });
});
