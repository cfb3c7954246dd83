// The composer's completion: the slash commands of the session's Claude Code after a "/" that
// starts the prompt, the files of its folder after an "@". Arrows move, Tab or Enter takes the
// choice, Esc closes the menu; on a touch screen each choice is a row a thumb can hit.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { Completion } from '../lib/answers';
import { api, ApiError } from '../lib/api';
import { visibleBidi } from '../lib/bidi';
import { applyCompletion, completionAt, type CompletionAt, matchCommands } from '../lib/complete';

// A pause in typing before the folder is asked again, so a fast typist costs one walk.
const FILE_DEBOUNCE_MS = 120;

export interface CompletionMenu {
  at: CompletionAt | null;
  items: Completion[];
  index: number;
  error: string;
  loading: boolean;
  /** Handles the menu's keys; true when the key was the menu's. */
  onKeyDown: (e: KeyboardEvent) => boolean;
  choose: (i: number) => void;
  setIndex: (i: number) => void;
}

export function useCompletion(
  session: string,
  text: string,
  caret: number,
  put: (text: string, caret: number) => void,
): CompletionMenu {
  const found = completionAt(text, caret);
  // Esc closes the menu for the word it was open on; typing on in another word opens it again.
  const [closedAt, setClosedAt] = useState('');
  const key = found ? `${found.kind}:${found.start}` : '';
  const at = found && key !== closedAt ? found : null;
  useEffect(() => {
    if (!found) setClosedAt('');
  }, [key]);

  const [commands, setCommands] = useState<Completion[] | null>(null);
  const [files, setFiles] = useState<{ query: string; items: Completion[] } | null>(null);
  const [error, setError] = useState('');
  const [index, setIndex] = useState(0);
  useEffect(() => {
    setCommands(null);
    setFiles(null);
  }, [session]);

  // The commands once per session: they change only when Claude Code restarts.
  const wantCommands = at?.kind === 'command' && commands === null;
  useEffect(() => {
    if (!wantCommands) return;
    let live = true;
    api.commands(session).then(
      (c) => live && (setCommands(c), setError('')),
      (e) => live && setError(`Cannot list the commands: ${e instanceof ApiError ? e.message : String(e)}`),
    );
    return () => {
      live = false;
    };
  }, [wantCommands, session]);

  const fileQuery = at?.kind === 'file' ? at.query : null;
  useEffect(() => {
    if (fileQuery === null) return;
    let live = true;
    const t = setTimeout(() => {
      api.files(session, fileQuery).then(
        (items) => live && (setFiles({ query: fileQuery, items }), setError('')),
        (e) => live && setError(`Cannot list the files: ${e instanceof ApiError ? e.message : String(e)}`),
      );
    }, FILE_DEBOUNCE_MS);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [fileQuery, session]);

  const items = !at ? [] : at.kind === 'command' ? matchCommands(commands ?? [], at.query) : files?.items ?? [];
  const loading = !!at && !error && (at.kind === 'command' ? commands === null : files?.query !== at.query);
  const itemsKey = items.map((c) => c.name).join('\n');
  useEffect(() => setIndex(0), [itemsKey]);

  const choose = (i: number) => {
    const c = items[i];
    if (!at || !c) return;
    const next = applyCompletion(text, at, c);
    put(next.text, next.caret);
  };

  const onKeyDown = (e: KeyboardEvent): boolean => {
    if (!at || e.isComposing) return false;
    if (e.key === 'Escape') {
      setClosedAt(key);
      return true;
    }
    if (!items.length) return false;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const step = e.key === 'ArrowDown' ? 1 : -1;
      setIndex((i) => (i + step + items.length) % items.length);
      return true;
    }
    // Enter on a command typed in full sends it, as in Claude Code; Tab still completes it.
    if (e.key === 'Enter' && at.kind === 'command' && items[index]?.name === at.query) return false;
    if ((e.key === 'Tab' && !e.shiftKey) || (e.key === 'Enter' && !e.shiftKey)) {
      choose(index);
      return true;
    }
    return false;
  };

  return { at, items, index: Math.min(index, Math.max(0, items.length - 1)), error, loading, onKeyDown, choose, setIndex };
}

export function CompletionList(p: { menu: CompletionMenu }) {
  const m = p.menu;
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.querySelector('.compl-item.on')?.scrollIntoView({ block: 'nearest' });
  }, [m.index, m.items]);
  if (!m.at) return null;
  const what = m.at.kind === 'command' ? 'commands' : 'files';
  const empty = m.error
    ? m.error
    : m.loading
      ? 'Looking…'
      : m.at.kind === 'command'
        ? `No command matches /${m.at.query}.`
        : `No file matches @${m.at.query}.`;
  return (
    <div class="compl" ref={list} role="listbox" id="compl" aria-label={`Matching ${what}`} aria-busy={m.loading}>
      {m.items.length === 0 && <div class={`compl-empty${m.error ? ' err' : ''}`}>{empty}</div>}
      {m.items.map((c, i) => (
        <button
          type="button"
          key={c.name}
          role="option"
          id={`compl-${i}`}
          aria-selected={i === m.index}
          class={`compl-item${i === m.index ? ' on' : ''}`}
          onPointerDown={(e) => e.preventDefault() /* keep the keyboard open */}
          onMouseEnter={() => m.setIndex(i)}
          onClick={() => m.choose(i)}
        >
          <span class="compl-name">
            {m.at!.kind === 'command' ? '/' : ''}
            {visibleBidi(c.name)}
          </span>
          {c.description && <span class="compl-desc">{visibleBidi(c.description)}</span>}
          {c.source && c.source !== 'builtin' && <span class="compl-src">{c.source}</span>}
        </button>
      ))}
    </div>
  );
}
