// The prompt box: Enter sends (Shift+Enter breaks the line; on touch screens Enter breaks the
// line and the send button sends), pasted or dropped images upload at once and go with the
// prompt, and a row of keys a phone keyboard lacks sits above it. Its Ctrl and Alt toggles are
// sticky for one key: the next key tapped on the row, or the next character typed, goes to the
// pane with the modifiers (tmux key names such as C-r, M-f, C-M-Up) instead of into the prompt.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError } from '../lib/api';
import { CompletionList, useCompletion } from './Completion';

export interface Attachment {
  id: number;
  name: string;
  url: string; // a local object URL for the thumbnail
  path?: string; // the stored path once uploaded
  error?: string;
}

export const PHONE_KEYS: { label: string; key: string; title: string }[] = [
  { label: 'Esc', key: 'Escape', title: 'Escape' },
  { label: '^C', key: 'C-c', title: 'Ctrl-C' },
  { label: 'Tab', key: 'Tab', title: 'Tab' },
  { label: '⇧Tab', key: 'BTab', title: 'Shift+Tab' },
  { label: '↑', key: 'Up', title: 'Up' },
  { label: '↓', key: 'Down', title: 'Down' },
  { label: '←', key: 'Left', title: 'Left' },
  { label: '→', key: 'Right', title: 'Right' },
  { label: '⏎', key: 'Enter', title: 'Enter' },
];

export interface Mods {
  ctrl: boolean;
  alt: boolean;
}

/** The tmux key name of a key (a row key's name or one typed character) with the modifiers held. */
export function modKey(key: string, m: Mods): string {
  let k = key === ' ' ? 'Space' : key;
  // tmux reads C-R as Ctrl and Shift; a phone's shifted letter still means Ctrl-R.
  if (m.ctrl && [...k].length === 1) k = k.toLowerCase();
  return (m.ctrl ? 'C-' : '') + (m.alt ? 'M-' : '') + k;
}

let nextId = 1;
const coarse = () => typeof matchMedia === 'function' && matchMedia('(pointer: coarse)').matches;

export function Composer(p: {
  session: string;
  placeholder: string;
  /** Nothing can be typed (the session is not running): the keys and the box are off, and the placeholder says why. */
  disabled?: boolean;
  onSend: (text: string, images: string[]) => Promise<boolean>;
  onKey: (key: string) => void;
  notice?: ComponentChildren;
}) {
  const [text, setText] = useState(() => sessionStorage.getItem(draftKey(p.session)) ?? '');
  const [atts, setAtts] = useState<Attachment[]>([]);
  const [sending, setSending] = useState(false);
  const [drag, setDrag] = useState(false);
  const ta = useRef<HTMLTextAreaElement>(null);
  const fileIn = useRef<HTMLInputElement>(null);
  const [caret, setCaret] = useState(0);
  const pendingCaret = useRef<number | null>(null);
  const menu = useCompletion(p.session, text, caret, (next, at) => {
    pendingCaret.current = at;
    setText(next);
    setCaret(at);
  });
  const noteCaret = () => setCaret(ta.current?.selectionStart ?? 0);
  useEffect(() => {
    const el = ta.current;
    if (pendingCaret.current === null || !el) return;
    el.focus();
    el.setSelectionRange(pendingCaret.current, pendingCaret.current);
    pendingCaret.current = null;
  });
  const [mods, setMods] = useState<Mods>({ ctrl: false, alt: false });
  const held = mods.ctrl || mods.alt;
  const pressKey = (key: string) => {
    p.onKey(held ? modKey(key, mods) : key);
    if (held) setMods({ ctrl: false, alt: false });
  };
  // A character typed while a modifier is held is a key for the pane, not text for the prompt.
  // beforeinput sees what phone keyboards type (their keydown often names no key).
  const typed = useRef<(e: InputEvent) => void>(() => {});
  typed.current = (e: InputEvent) => {
    if (!held || e.isComposing || e.inputType !== 'insertText' || !e.data || [...e.data].length !== 1) return;
    e.preventDefault();
    pressKey(e.data);
  };
  useEffect(() => {
    const el = ta.current;
    if (!el) return;
    const on = (e: Event) => typed.current(e as InputEvent);
    el.addEventListener('beforeinput', on);
    return () => el.removeEventListener('beforeinput', on);
  }, []);

  useEffect(() => {
    setText(sessionStorage.getItem(draftKey(p.session)) ?? '');
    setAtts([]);
  }, [p.session]);

  useEffect(() => {
    sessionStorage.setItem(draftKey(p.session), text);
    grow();
  }, [text]);

  const grow = () => {
    const el = ta.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = Math.min(el.scrollHeight, Math.round(window.innerHeight * 0.35)) + 'px';
  };

  const addFiles = (files: File[]) => {
    for (const f of files) {
      if (!f.type.startsWith('image/')) continue;
      const a: Attachment = { id: nextId++, name: f.name || 'pasted.png', url: URL.createObjectURL(f) };
      setAtts((l) => [...l, a]);
      api
        .upload(f, a.name, p.session)
        .then((r) => setAtts((l) => l.map((x) => (x.id === a.id ? { ...x, path: r.path } : x))))
        .catch((e) =>
          setAtts((l) => l.map((x) => (x.id === a.id ? { ...x, error: e instanceof ApiError ? e.message : String(e) } : x))),
        );
    }
  };

  const uploading = atts.some((a) => !a.path && !a.error);
  const ready = atts.filter((a) => a.path).map((a) => a.path!);
  const canSend = !sending && !uploading && !p.disabled && (text.trim() !== '' || ready.length > 0);

  const send = async () => {
    if (!canSend) return;
    setSending(true);
    try {
      const ok = await p.onSend(text, ready);
      if (ok) {
        setText('');
        atts.forEach((a) => URL.revokeObjectURL(a.url));
        setAtts([]);
      }
    } finally {
      setSending(false);
      ta.current?.focus();
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (menu.onKeyDown(e)) {
      e.preventDefault();
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !coarse()) {
      e.preventDefault();
      send();
    }
  };

  return (
    <div
      class={`composer${drag ? ' drag' : ''}`}
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes('Files')) {
          e.preventDefault();
          setDrag(true);
        }
      }}
      onDragLeave={() => setDrag(false)}
      onDrop={(e) => {
        setDrag(false);
        const files = Array.from(e.dataTransfer?.files ?? []);
        if (files.length) {
          e.preventDefault();
          addFiles(files);
        }
      }}
    >
      {p.notice}
      <div class="keys" role="toolbar" aria-label="Keys">
        {(['ctrl', 'alt'] as const).map((m) => (
          <button
            type="button"
            key={m}
            class={`key mod${mods[m] ? ' on' : ''}`}
            title={m === 'ctrl' ? 'Ctrl: applies to the next key or character' : 'Alt: applies to the next key or character'}
            aria-label={m === 'ctrl' ? 'Ctrl' : 'Alt'}
            aria-pressed={mods[m]}
            disabled={p.disabled}
            onPointerDown={(e) => e.preventDefault() /* keep the keyboard open */}
            onClick={() => setMods((o) => ({ ...o, [m]: !o[m] }))}
          >
            {m === 'ctrl' ? 'Ctrl' : 'Alt'}
          </button>
        ))}
        {PHONE_KEYS.map((k) => (
          <button
            type="button"
            key={k.key}
            class="key"
            title={k.title}
            aria-label={k.title}
            disabled={p.disabled}
            onPointerDown={(e) => e.preventDefault() /* keep the keyboard open */}
            onClick={() => pressKey(k.key)}
          >
            {k.label}
          </button>
        ))}
      </div>
      {atts.length > 0 && (
        <div class="atts">
          {atts.map((a) => (
            <div key={a.id} class={`att${a.error ? ' err' : a.path ? '' : ' busy'}`} title={a.error || a.name}>
              <img src={a.url} alt={a.name} />
              <button
                type="button"
                class="x"
                aria-label={`Remove ${a.name}`}
                onClick={() => {
                  URL.revokeObjectURL(a.url);
                  setAtts((l) => l.filter((x) => x.id !== a.id));
                }}
              >
                ×
              </button>
              {a.error && <span class="atterr">failed</span>}
            </div>
          ))}
        </div>
      )}
      <CompletionList menu={menu} />
      <div class="inrow">
        <button
          type="button"
          class="iconbtn"
          aria-label="Attach image"
          title="Attach image"
          onClick={() => fileIn.current?.click()}
        >
          <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
            <path fill="currentColor" d="M16.5 6.5v10a4.5 4.5 0 0 1-9 0V6a3 3 0 0 1 6 0v9.5a1.5 1.5 0 0 1-3 0V7H9v8.5a3 3 0 0 0 6 0V6a4.5 4.5 0 0 0-9 0v10.5a6 6 0 0 0 12 0v-10h-1.5z" />
          </svg>
        </button>
        <input
          ref={fileIn}
          type="file"
          accept="image/*"
          multiple
          hidden
          onChange={(e) => {
            const el = e.target as HTMLInputElement;
            addFiles(Array.from(el.files ?? []));
            el.value = '';
          }}
        />
        <textarea
          ref={ta}
          rows={1}
          value={text}
          placeholder={p.placeholder}
          disabled={p.disabled}
          aria-label="Prompt"
          enterkeyhint="send"
          aria-autocomplete="list"
          aria-controls={menu.at ? 'compl' : undefined}
          aria-activedescendant={menu.at && menu.items.length ? `compl-${menu.index}` : undefined}
          onInput={(e) => {
            const el = e.target as HTMLTextAreaElement;
            setText(el.value);
            setCaret(el.selectionStart);
          }}
          onKeyDown={onKeyDown}
          onKeyUp={(e) => !['ArrowUp', 'ArrowDown'].includes(e.key) && noteCaret()}
          onClick={noteCaret}
          onBlur={noteCaret}
          onPaste={(e) => {
            const files = Array.from(e.clipboardData?.files ?? []).filter((f) => f.type.startsWith('image/'));
            if (files.length) {
              e.preventDefault();
              addFiles(files);
            }
          }}
        />
        <button type="button" class="send" aria-label="Send" title="Send (Enter)" disabled={!canSend} onClick={send}>
          <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
            <path fill="currentColor" d="M3.4 20.4 21 12 3.4 3.6 3.4 10l12.6 2-12.6 2z" />
          </svg>
        </button>
      </div>
    </div>
  );
}

const draftKey = (s: string) => `vorby.draft.${s}`;
