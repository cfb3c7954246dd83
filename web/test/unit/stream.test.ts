// JsonlStream against a scripted event source: the meta event's fresh and switched flags,
// lines keyed by their end offsets, resuming from the last offset, and paging back.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Conversation } from '../../src/transcript/conversation';
import { JsonlStream, sidFromPath } from '../../src/transcript/stream';

class FakeES {
  static all: FakeES[] = [];
  static CLOSED = 2;
  readyState = 1;
  onmessage: ((ev: { data: string; lastEventId: string }) => void) | null = null;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  private meta: ((ev: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeES.all.push(this);
  }
  addEventListener(name: string, fn: (ev: { data: string }) => void) {
    if (name === 'meta') this.meta = fn;
  }
  close() {
    this.readyState = 2;
  }
  sendMeta(m: object) {
    this.meta?.({ data: JSON.stringify(m) });
  }
  sendLine(off: number, obj: object) {
    this.onmessage?.({ data: JSON.stringify(obj), lastEventId: String(off) });
  }
}

const user = (text: string) => ({ type: 'user', uuid: text, message: { role: 'user', content: text } });
const prompts = (c: Conversation) => c.rows().flatMap((r) => r.entry.blocks.map((b) => ('text' in b ? b.text : '')));

beforeEach(() => {
  vi.useFakeTimers();
  FakeES.all = [];
  vi.stubGlobal('EventSource', FakeES);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('JsonlStream', () => {
  it('asks for the last 200 lines of the session and adds lines in batches', () => {
    const conv = new Conversation();
    const paths: string[] = [];
    const s = new JsonlStream('cc-1a2b3c4d', conv, { path: (p) => paths.push(p) });
    s.start();
    const es = FakeES.all[0];
    expect(es.url).toBe('/sse/jsonl?session=cc-1a2b3c4d&tail=200&follow=1');
    es.sendMeta({ path: '/p/x/1a2b3c4d-0000.jsonl', switched: false, fresh: true, headStart: 500, hasMore: true });
    es.sendLine(600, user('one'));
    es.sendLine(700, user('two'));
    expect(conv.size).toBe(0);
    vi.advanceTimersByTime(20);
    expect(prompts(conv)).toEqual(['one', 'two']);
    expect(paths).toEqual(['/p/x/1a2b3c4d-0000.jsonl']);
    expect(s.hasMore).toBe(true);
    expect(conv.lastOffset()).toBe(700);
  });

  it('starts over on a fresh meta event and follows a switch to a newer session', () => {
    const conv = new Conversation();
    const seen: [string, boolean][] = [];
    const s = new JsonlStream('cc-1a2b3c4d', conv, { path: (p, sw) => seen.push([p, sw]) });
    s.start();
    const es = FakeES.all[0];
    es.sendMeta({ path: '/p/a.jsonl', switched: false, fresh: true, headStart: 0, hasMore: false });
    es.sendLine(10, user('old'));
    vi.advanceTimersByTime(20);
    es.sendMeta({ path: '/p/b.jsonl', switched: true, fresh: true, headStart: 0, hasMore: false });
    es.sendLine(5, user('new'));
    vi.advanceTimersByTime(20);
    expect(prompts(conv)).toEqual(['new']);
    expect(seen).toEqual([
      ['/p/a.jsonl', false],
      ['/p/b.jsonl', true],
    ]);
    expect(sidFromPath('/p/b.jsonl')).toBe('b');
  });

  it('reads an older session\'s own transcript when its pane has moved on to a newer one', () => {
    const conv = new Conversation();
    const s = new JsonlStream('cc-aaaa1111', conv, {}, 'aaaa1111-old');
    s.start();
    FakeES.all[0].sendMeta({ path: '/p/x/bbbb2222-new.jsonl', switched: false, fresh: true, headStart: 0, hasMore: false });
    expect(FakeES.all[0].readyState).toBe(FakeES.CLOSED);
    expect(FakeES.all[1].url).toBe('/sse/jsonl?path=%2Fp%2Fx%2Faaaa1111-old.jsonl&tail=200');
    FakeES.all[1].sendMeta({ path: '/p/x/aaaa1111-old.jsonl', switched: false, fresh: true, headStart: 0, hasMore: false });
    FakeES.all[1].sendLine(9, user('old line'));
    vi.advanceTimersByTime(20);
    expect(prompts(conv)).toEqual(['old line']);
    expect(s.path).toBe('/p/x/aaaa1111-old.jsonl');
    s.stop();
  });

  it('follows the pane when the older transcript is not there, without asking again', () => {
    const conv = new Conversation();
    const s = new JsonlStream('cc-aaaa1111', conv, {}, 'aaaa1111-old');
    s.start();
    FakeES.all[0].sendMeta({ path: '/p/x/bbbb2222-new.jsonl', switched: false, fresh: true, headStart: 0, hasMore: false });
    FakeES.all[1].readyState = FakeES.CLOSED;
    FakeES.all[1].onerror?.();
    expect(FakeES.all[2].url).toBe('/sse/jsonl?session=cc-aaaa1111&tail=200&follow=1');
    FakeES.all[2].sendMeta({ path: '/p/x/bbbb2222-new.jsonl', switched: false, fresh: true, headStart: 0, hasMore: false });
    expect(FakeES.all.length).toBe(3);
    expect(s.path).toBe('/p/x/bbbb2222-new.jsonl');
    s.stop();
  });

  it('reconnects after a refused stream from the last offset of the same file', () => {
    const conv = new Conversation();
    const s = new JsonlStream('cc-1a2b3c4d', conv);
    s.start();
    const es = FakeES.all[0];
    es.sendMeta({ path: '/p/a.jsonl', switched: false, fresh: true, headStart: 0, hasMore: false });
    es.sendLine(42, user('kept'));
    es.readyState = FakeES.CLOSED;
    es.onerror?.();
    vi.advanceTimersByTime(5000);
    const again = FakeES.all[1];
    expect(again.url).toContain('since=42');
    expect(again.url).toContain('sincePath=%2Fp%2Fa.jsonl');
    // A resumed stream is not fresh: what was there stays.
    again.sendMeta({ path: '/p/a.jsonl', switched: false, fresh: false, headStart: 0, hasMore: false });
    again.sendLine(50, user('more'));
    vi.advanceTimersByTime(20);
    expect(prompts(conv)).toEqual(['kept', 'more']);
    s.stop();
  });

  it('pages back from the stream\'s head with the transcript path', async () => {
    const conv = new Conversation();
    const s = new JsonlStream('cc-1a2b3c4d', conv);
    const calls: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      calls.push(url);
      const page = url.includes('before=500')
        ? { path: '/p/a.jsonl', lines: [JSON.stringify(user('older 1')), '{broken', JSON.stringify(user('older 2'))], firstStart: 120, hasMore: true }
        : { path: '/p/a.jsonl', lines: [JSON.stringify(user('oldest'))], firstStart: 0, hasMore: false };
      return new Response(JSON.stringify(page), { headers: { 'Content-Type': 'application/json' } });
    });
    s.start();
    FakeES.all[0].sendMeta({ path: '/p/a.jsonl', switched: false, fresh: true, headStart: 500, hasMore: true });
    FakeES.all[0].sendLine(600, user('newest'));
    vi.advanceTimersByTime(20);
    expect(await s.loadOlder()).toBe(true);
    expect(await s.loadOlder()).toBe(true);
    expect(await s.loadOlder()).toBe(false);
    expect(calls).toEqual(['/jsonl/before?path=%2Fp%2Fa.jsonl&before=500', '/jsonl/before?path=%2Fp%2Fa.jsonl&before=120']);
    expect(prompts(conv)).toEqual(['oldest', 'older 1', 'older 2', 'newest']);
    s.stop();
  });
});
