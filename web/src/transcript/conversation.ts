// The loaded part of one transcript, in file order, with tool results joined to their calls.
// Lines arrive at the end (the live stream) or at the front (paging back); a result whose call
// is loaded is shown inside the call's row instead of as a row of its own.

import type { Block, Entry } from './parse';

export type ResultBlock = Extract<Block, { k: 'result' }>;

/** One row of the list: an entry and whether it starts a new speaker's turn. */
export interface Row {
  entry: Entry;
  first: boolean;
}

export class Conversation {
  private entries: Entry[] = [];
  private keys = new Set<string>();
  private results = new Map<string, ResultBlock>();
  private calls = new Set<string>();
  private rowsCache: Row[] | null = null;
  private listeners = new Set<() => void>();
  /** Bumped on every change, so views can tell that something moved. */
  version = 0;

  get size(): number {
    return this.entries.length;
  }

  /** The entry with the highest known end offset, or -1. */
  lastOffset(): number {
    for (let i = this.entries.length - 1; i >= 0; i--) if (this.entries[i].off >= 0) return this.entries[i].off;
    return -1;
  }

  result(id: string): ResultBlock | undefined {
    return this.results.get(id);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed(): void {
    this.rowsCache = null;
    this.version++;
    for (const fn of this.listeners) fn();
  }

  private index(list: Entry[]): Entry[] {
    const fresh: Entry[] = [];
    for (const e of list) {
      if (this.keys.has(e.key)) continue;
      this.keys.add(e.key);
      fresh.push(e);
      for (const b of e.blocks) {
        if (b.k === 'tool' && b.id) this.calls.add(b.id);
        else if (b.k === 'result' && b.forId) this.results.set(b.forId, b);
      }
    }
    return fresh;
  }

  append(list: Entry[]): void {
    const fresh = this.index(list);
    if (!fresh.length) return;
    for (const e of fresh) this.entries.push(e);
    this.changed();
  }

  prepend(list: Entry[]): void {
    const fresh = this.index(list);
    if (!fresh.length) return;
    this.entries = fresh.concat(this.entries);
    this.changed();
  }

  clear(): void {
    this.entries = [];
    this.keys.clear();
    this.results.clear();
    this.calls.clear();
    this.changed();
  }

  /** True when a block is a result whose call is shown elsewhere. */
  joined(b: Block): boolean {
    return b.k === 'result' && this.calls.has(b.forId);
  }

  /** The visible rows: entries with at least one block that is not a joined result. */
  rows(): Row[] {
    if (this.rowsCache) return this.rowsCache;
    const rows: Row[] = [];
    let prevRole = '';
    for (const e of this.entries) {
      if (e.blocks.every((b) => this.joined(b))) continue;
      const speaker = e.role === 'system' ? 'system' : e.role;
      rows.push({ entry: e, first: speaker !== prevRole });
      prevRole = speaker;
    }
    this.rowsCache = rows;
    return rows;
  }
}
