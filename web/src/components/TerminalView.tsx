// The session's tmux pane in the browser, over GET /term (a WebSocket): the first message is
// the size, then "0"+bytes each way, "1"+size on resize, "9" as keep-alive. Loaded on demand, so
// xterm.js costs nothing until a terminal is opened.

import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { PHONE_KEYS } from './Composer';

const KEY_BYTES: Record<string, string> = {
  Escape: '\x1b',
  'C-c': '\x03',
  Tab: '\t',
  BTab: '\x1b[Z',
  Up: '\x1b[A',
  Down: '\x1b[B',
  Right: '\x1b[C',
  Left: '\x1b[D',
  Enter: '\r',
};

const KEEPALIVE_MS = 20000;
type Status = 'connecting' | 'open' | 'closed';

export default function TerminalView({ session }: { session: string }) {
  const host = useRef<HTMLDivElement>(null);
  const sock = useRef<WebSocket | null>(null);
  const [status, setStatus] = useState<Status>('connecting');
  const [gen, setGen] = useState(0);
  const termRef = useRef<Terminal | null>(null);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const term = new Terminal({
      cursorBlink: true,
      fontFamily: 'ui-monospace, "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, monospace',
      fontSize: matchMedia('(max-width: 600px)').matches ? 12 : 13,
      scrollback: 5000,
      allowProposedApi: false,
      theme: { background: '#0d0f13', foreground: '#e3e6ea', cursor: '#8fb4ff', selectionBackground: '#33405c' },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    termRef.current = term;
    try {
      fit.fit();
    } catch {
      /* not laid out yet */
    }

    const enc = new TextEncoder();
    const send = (data: string | Uint8Array) => {
      const ws = sock.current;
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(data);
    };
    const sendInput = (s: string) => send('0' + s);
    term.onData(sendInput);
    term.onBinary((s) => {
      const b = new Uint8Array(s.length + 1);
      b[0] = 48;
      for (let i = 0; i < s.length; i++) b[i + 1] = s.charCodeAt(i) & 0xff;
      send(b);
    });
    term.onResize(({ cols, rows }) => send('1' + JSON.stringify({ columns: cols, rows })));

    const proto = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${proto}://${location.host}/term?session=${encodeURIComponent(session)}`, ['tty']);
    ws.binaryType = 'arraybuffer';
    sock.current = ws;
    setStatus('connecting');
    let alive: ReturnType<typeof setInterval> | null = null;
    ws.onopen = () => {
      ws.send(JSON.stringify({ AuthToken: '', columns: term.cols, rows: term.rows }));
      setStatus('open');
      alive = setInterval(() => send('9'), KEEPALIVE_MS);
      term.focus();
    };
    ws.onmessage = (ev) => {
      const data = ev.data;
      const bytes = typeof data === 'string' ? enc.encode(data) : new Uint8Array(data as ArrayBuffer);
      if (bytes.length && bytes[0] === 48) term.write(bytes.subarray(1));
    };
    ws.onclose = () => {
      if (alive) clearInterval(alive);
      setStatus('closed');
    };

    const ro = new ResizeObserver(() => {
      try {
        fit.fit();
      } catch {
        /* hidden */
      }
    });
    ro.observe(el);
    return () => {
      ro.disconnect();
      if (alive) clearInterval(alive);
      ws.onclose = null;
      ws.close();
      sock.current = null;
      term.dispose();
      termRef.current = null;
    };
  }, [session, gen]);

  const key = (k: string) => {
    const ws = sock.current;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send('0' + (KEY_BYTES[k] ?? ''));
    termRef.current?.focus();
  };

  return (
    <div class="termwrap">
      <div class="term" ref={host} data-status={status} />
      {status !== 'open' && (
        <div class="term-status">
          {status === 'connecting' ? (
            'Connecting to the pane…'
          ) : (
            <>
              <span>The terminal is disconnected.</span>
              <button type="button" class="btn small primary" onClick={() => setGen((g) => g + 1)}>
                Reconnect
              </button>
            </>
          )}
        </div>
      )}
      <div class="keys term-keys" role="toolbar" aria-label="Keys">
        {PHONE_KEYS.map((k) => (
          <button
            type="button"
            key={k.key}
            class="key"
            title={k.title}
            aria-label={k.title}
            onPointerDown={(e) => e.preventDefault()}
            onClick={() => key(k.key)}
          >
            {k.label}
          </button>
        ))}
      </div>
    </div>
  );
}
