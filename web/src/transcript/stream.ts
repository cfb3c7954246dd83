// Live follow of a transcript. JsonlStream follows the raw lines of a session (GET /sse/jsonl
// with the last 200 lines first, paging back with GET /jsonl/before); ItemStream follows the
// server-rendered items of a subagent or workflow agent. Both feed a Conversation in batches,
// so a burst of lines costs one re-render, and both reconnect by themselves from where they were.

import { api } from '../lib/api';
import type { StreamMeta, TItem } from '../lib/types';
import type { Conversation } from './conversation';
import { entryFromItem, parseLine, type Entry } from './parse';

export type StreamStatus = 'connecting' | 'live' | 'retrying' | 'missing';

const TAIL = 200;

class Batcher {
  private pending: Entry[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly conv: Conversation) {}
  push(e: Entry): void {
    this.pending.push(e);
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), 16);
  }
  flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (!this.pending.length) return;
    const list = this.pending;
    this.pending = [];
    this.conv.append(list);
  }
  drop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending = [];
  }
}

export interface JsonlStreamEvents {
  status?: (s: StreamStatus, detail?: string) => void;
  /** A new transcript: the first one, or the pane's newer session after a switch. */
  path?: (path: string, switched: boolean) => void;
  /** Whether older lines can be paged in. */
  more?: (hasMore: boolean) => void;
}

/** The session id a transcript path names (its file name without ".jsonl"). */
export function sidFromPath(path: string): string {
  const base = path.slice(path.lastIndexOf('/') + 1);
  return base.endsWith('.jsonl') ? base.slice(0, -6) : base;
}

export class JsonlStream {
  private es: EventSource | null = null;
  private batch: Batcher;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private failures = 0;
  private stopped = false;
  private pageSeq = 0;
  private loading = false;
  path = '';
  before = 0;
  hasMore = false;
  lastOff = 0;
  private lines = 0;
  /** A transcript asked for by path: set when the session's pane runs a newer session. */
  private byPath = '';
  private triedPath = false;

  /**
   * `session` is the pane target ("cc-" and an id prefix, or a tmux name). When `sid` is given
   * and the target resolves to another session at first (its pane has moved on to a newer
   * one), the stream reads that session's own transcript instead, found beside the other.
   */
  constructor(
    private readonly session: string,
    private readonly conv: Conversation,
    private readonly on: JsonlStreamEvents = {},
    private readonly sid = '',
  ) {
    this.batch = new Batcher(conv);
  }

  start(): void {
    this.stopped = false;
    this.open();
  }

  stop(): void {
    this.stopped = true;
    if (this.retry) clearTimeout(this.retry);
    this.es?.close();
    this.es = null;
    this.batch.flush();
  }

  private open(): void {
    const p = this.byPath
      ? new URLSearchParams({ path: this.byPath, tail: String(TAIL) })
      : new URLSearchParams({ session: this.session, tail: String(TAIL), follow: '1' });
    if (this.path && this.lastOff > 0) {
      p.set('since', String(this.lastOff));
      p.set('sincePath', this.path);
    }
    this.on.status?.('connecting');
    const es = new EventSource(`/sse/jsonl?${p}`);
    this.es = es;
    es.addEventListener('meta', (ev) => this.onMeta((ev as MessageEvent).data));
    es.onmessage = (ev) => this.onLine(ev.data, ev.lastEventId);
    es.onopen = () => {
      this.failures = 0;
      this.on.status?.('live');
    };
    es.onerror = () => {
      if (this.stopped) return;
      if (es.readyState === EventSource.CLOSED) {
        // The service refused the stream (no transcript yet, or it is down): try again later.
        this.es = null;
        if (this.byPath && this.lines === 0) {
          // The guessed transcript is not there: follow the pane after all.
          this.byPath = '';
          this.open();
          return;
        }
        this.failures++;
        this.on.status?.(this.failures > 2 ? 'missing' : 'retrying');
        const delay = Math.min(15000, 1000 * 2 ** Math.min(this.failures, 4));
        this.retry = setTimeout(() => this.open(), delay);
      } else {
        this.on.status?.('retrying');
      }
    };
  }

  private onMeta(data: string): void {
    let m: StreamMeta;
    try {
      m = JSON.parse(data) as StreamMeta;
    } catch {
      return;
    }
    const got = sidFromPath(m.path);
    if (this.sid && got !== this.sid && !this.triedPath && this.lines === 0) {
      this.triedPath = true;
      this.byPath = m.path.slice(0, m.path.lastIndexOf('/') + 1) + this.sid + '.jsonl';
      this.es?.close();
      this.open();
      return;
    }
    if (m.fresh) {
      this.batch.drop();
      this.conv.clear();
      this.lastOff = 0;
      this.pageSeq++;
      this.before = m.headStart;
      this.hasMore = m.hasMore;
      this.on.more?.(this.hasMore);
    }
    const changed = m.path !== this.path;
    this.path = m.path;
    if (changed || m.switched) this.on.path?.(m.path, m.switched);
    this.on.status?.('live');
  }

  private onLine(data: string, id: string): void {
    const off = Number(id);
    if (Number.isFinite(off) && off > 0) this.lastOff = off;
    this.lines++;
    const e = parseLine(data, `o${id}`, Number.isFinite(off) ? off : -1);
    if (e) this.batch.push(e);
  }

  /** Pages in up to 150 older lines. Resolves false when there is nothing more to load. */
  async loadOlder(): Promise<boolean> {
    if (!this.hasMore || this.loading || !this.path) return false;
    this.loading = true;
    const seq = this.pageSeq;
    try {
      const page = await api.before({ path: this.path, before: this.before });
      if (seq !== this.pageSeq) return false; // the stream started over meanwhile
      const entries: Entry[] = [];
      page.lines.forEach((line, i) => {
        const e = parseLine(line, `p${page.firstStart}-${i}`);
        if (e) entries.push(e);
      });
      this.before = page.firstStart;
      this.hasMore = page.hasMore && page.firstStart > 0;
      this.on.more?.(this.hasMore);
      this.conv.prepend(entries);
      return true;
    } finally {
      this.loading = false;
    }
  }
}

/**
 * Follows a server-rendered item stream (subagents, workflow agents). What the transcript holds
 * already comes from one plain read of the same route (without "/stream"), so it shows at once;
 * the stream then follows from that read's cursor (its first read waits a tick).
 */
export class ItemStream {
  private es: EventSource | null = null;
  private batch: Batcher;
  private cursor = 0;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private failures = 0;

  constructor(
    private readonly url: string,
    private readonly params: Record<string, string>,
    conv: Conversation,
    private readonly onStatus: (s: StreamStatus) => void = () => {},
  ) {
    this.batch = new Batcher(conv);
  }

  start(): void {
    this.stopped = false;
    void this.load();
  }

  private async load(): Promise<void> {
    try {
      const p = new URLSearchParams({ ...this.params, since: '0' });
      const res = await fetch(`${this.url.replace(/\/stream$/, '')}?${p}`, { cache: 'no-store', headers: { Accept: 'application/json' } });
      if (res.ok) {
        const a = (await res.json()) as { cursor?: unknown; items?: unknown };
        if (this.stopped) return;
        if (Array.isArray(a.items)) {
          a.items.forEach((it: TItem, i) => {
            const e = entryFromItem(it, `g${i}-${it?.uuid ?? ''}`);
            if (e) this.batch.push(e);
          });
          this.batch.flush();
        }
        if (typeof a.cursor === 'number' && a.cursor > this.cursor) this.cursor = a.cursor;
      }
    } catch {
      // the stream below says what is wrong
    }
    if (!this.stopped) this.open();
  }

  stop(): void {
    this.stopped = true;
    if (this.retry) clearTimeout(this.retry);
    this.es?.close();
    this.batch.flush();
  }

  private open(): void {
    const p = new URLSearchParams({ ...this.params, since: String(this.cursor) });
    const es = new EventSource(`${this.url}?${p}`);
    this.es = es;
    this.onStatus('connecting');
    es.onmessage = (ev) => {
      let m: { cursor: number; item: TItem };
      try {
        m = JSON.parse(ev.data);
      } catch {
        return;
      }
      const e = entryFromItem(m.item, `c${m.cursor}-${m.item.uuid ?? ''}`);
      if (m.cursor > this.cursor) this.cursor = m.cursor;
      if (e) this.batch.push(e);
    };
    // This stream carries no ids, so a reconnect must name its cursor itself; a stream that
    // keeps failing (no such agent) is retried more and more slowly.
    es.onopen = () => {
      this.failures = 0;
      this.onStatus('live');
    };
    es.onerror = () => {
      es.close();
      if (this.stopped) return;
      this.failures++;
      this.onStatus(this.failures > 2 ? 'missing' : 'retrying');
      this.retry = setTimeout(() => this.open(), Math.min(15000, 1000 * 2 ** Math.min(this.failures, 4)));
    };
  }
}
