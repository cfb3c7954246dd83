// A text too long to lay out whole (a megabyte of tool output, a command or an answer): a view
// over the whole screen that cuts it into rows as wide as the screen and puts in the page only
// the rows in view, so opening it and scrolling cost the same for a kilobyte as for a megabyte.
// It shows the text as written (no markdown), in a fixed-width font, every row one line high.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { visibleBidi } from '../lib/bidi';

const ROW = 20; // px, the row height the stylesheet gives .lt-row
const OVERSCAN = 30;

/**
 * Where each row of `text` starts when rows hold at most `cols` characters and a newline ends
 * one. The last entry is text.length.
 */
export function rowStarts(text: string, cols: number): Int32Array {
  const width = Math.max(1, cols);
  const starts: number[] = [0];
  let col = 0;
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) === 10) {
      starts.push(i + 1);
      col = 0;
    } else if (++col === width && i + 1 < text.length && text.charCodeAt(i + 1) !== 10) {
      starts.push(i + 1);
      col = 0;
    }
  }
  starts.push(text.length);
  return Int32Array.from(starts);
}

export function LongTextView(p: { text: string; title: string; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const [cols, setCols] = useState(80);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      const ch = (probe.current?.getBoundingClientRect().width ?? 78) / 10 || 7.8;
      const style = getComputedStyle(el);
      const inner = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      setCols(Math.max(10, Math.floor(inner / ch)));
      setHeight(el.clientHeight);
    };
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && p.onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [p.onClose]);

  const starts = useMemo(() => rowStarts(p.text, cols), [p.text, cols]);
  const n = starts.length - 1;
  const first = Math.max(0, Math.floor(top / ROW) - OVERSCAN);
  const last = Math.min(n, Math.ceil((top + height) / ROW) + OVERSCAN);
  const rows = [];
  for (let r = first; r < last; r++) {
    const line = p.text.slice(starts[r], starts[r + 1]).replace(/\n$/, '');
    rows.push(
      <div key={r} class="lt-row" style={{ top: `${r * ROW}px` }}>
        {visibleBidi(line) || ' '}
      </div>,
    );
  }
  return (
    <div class="longtext" role="dialog" aria-modal="true" aria-label={p.title}>
      <div class="sheet-head">
        <button type="button" class="iconbtn" onClick={p.onClose} aria-label="Close">
          ✕
        </button>
        <div class="sheet-title">{p.title}</div>
        <span class="dim small">{p.text.length.toLocaleString()} characters</span>
      </div>
      <div class="lt-box" ref={box} onScroll={(e) => setTop((e.target as HTMLDivElement).scrollTop)}>
        <span class="lt-probe" ref={probe} aria-hidden="true">
          0000000000
        </span>
        <div class="lt-space" style={{ height: `${n * ROW}px` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}
