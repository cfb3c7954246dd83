// A windowed list of rows of unknown, changing heights. Only the rows near the viewport are in
// the DOM; the rest are stood in for by two spacers sized from measured (or estimated) heights.
//
// Scroll position is kept by an anchor: the first visible row and its distance from the top of
// the viewport. Whenever anything above it changes height (older rows paged in, an image that
// loaded, estimates replaced by measurements), the scroll offset is corrected in the same frame,
// before paint, so the text under the reader's eyes does not move. When the reader is at the
// bottom the list sticks there and new rows scroll into view; once the reader scrolls up it
// stays put and tells its owner, which can offer a way back down.

import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface VirtualListProps<T> {
  items: T[];
  itemKey: (item: T) => string;
  render: (item: T, index: number) => ComponentChildren;
  /** Height guess for a row never measured. */
  estimate?: number;
  /** Called when the reader nears the top (to page in older rows). */
  onNearTop?: () => void;
  /** Called when sticking to the bottom starts or stops. */
  onStick?: (stuck: boolean) => void;
  /** Increment to jump to the bottom and stick there. */
  bottomSignal?: number;
  /** A row to bring into view and hold there (near the top) until the reader scrolls. */
  focusKey?: string;
  header?: ComponentChildren;
  class?: string;
}

const OVERSCAN = 900; // pixels rendered beyond each edge of the viewport
const STICK_SLACK = 40;

export function VirtualList<T>(p: VirtualListProps<T>) {
  const estimate = p.estimate ?? 90;
  const scroller = useRef<HTMLDivElement>(null);
  const headerRef = useRef<HTMLDivElement>(null);
  const layout = useRef<{ keys: string[]; offs: Float64Array }>({ keys: [], offs: new Float64Array(1) });
  const heights = useRef(new Map<string, number>());
  const els = useRef(new Map<string, HTMLElement>());
  const keyOf = useRef(new WeakMap<Element, string>());
  const refFns = useRef(new Map<string, (el: HTMLElement | null) => void>());
  const stick = useRef(true);
  const anchor = useRef<{ key: string; top: number } | null>(null);
  // The focused row stays the anchor while rows around it are measured and paged in, until the
  // reader moves the list.
  const pinned = useRef(false);
  const [, setTick] = useState(0);
  const frame = useRef(0);
  const ro = useRef<ResizeObserver | null>(null);
  const props = useRef(p);
  props.current = p;

  const keys = p.items.map(p.itemKey);
  const keysRef = useRef(keys);
  keysRef.current = keys;

  const rerender = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setTick((t) => t + 1);
    });
  };

  const setStick = (v: boolean) => {
    if (stick.current !== v) {
      stick.current = v;
      props.current.onStick?.(v);
    }
  };

  // The first row whose bottom edge is inside the viewport, with its offset from the top.
  // Rendered rows give exact positions; after a long jump, when none is in view yet, the
  // offsets of the last render stand in.
  const captureAnchor = () => {
    const sc = scroller.current;
    if (!sc) return;
    const top = sc.getBoundingClientRect().top;
    let best: { key: string; top: number } | null = null;
    for (const [key, el] of els.current) {
      const r = el.getBoundingClientRect();
      if (r.bottom > top + 1 && r.top < top + sc.clientHeight && (best === null || r.top - top < best.top)) {
        best = { key, top: r.top - top };
      }
    }
    if (!best) {
      const offs = layout.current.offs;
      const ks = layout.current.keys;
      const y = sc.scrollTop - (headerRef.current?.offsetHeight ?? 0);
      const i = Math.min(ks.length - 1, Math.max(0, lowerBound(offs, y) - 1));
      if (i >= 0 && ks.length) best = { key: ks[i], top: offs[i] - y };
    }
    anchor.current = best;
  };

  const restoreAnchor = () => {
    const sc = scroller.current;
    const a = anchor.current;
    if (!sc || !a) return;
    const el = els.current.get(a.key);
    if (el) {
      const diff = el.getBoundingClientRect().top - sc.getBoundingClientRect().top - a.top;
      if (Math.abs(diff) >= 1) sc.scrollTop += diff;
      return;
    }
    const i = layout.current.keys.indexOf(a.key);
    if (i >= 0) sc.scrollTop = (headerRef.current?.offsetHeight ?? 0) + layout.current.offs[i] - a.top;
  };

  const toBottom = () => {
    const sc = scroller.current;
    if (sc) sc.scrollTop = sc.scrollHeight;
  };

  useEffect(() => {
    ro.current = new ResizeObserver((entries) => {
      let changed = false;
      for (const en of entries) {
        if (en.target === scroller.current) {
          changed = true;
          continue;
        }
        const key = keyOf.current.get(en.target);
        if (!key) continue;
        const h = (en.target as HTMLElement).offsetHeight;
        if (heights.current.get(key) !== h) {
          heights.current.set(key, h);
          changed = true;
        }
      }
      if (!changed) return;
      if (stick.current) toBottom();
      else restoreAnchor();
      rerender();
    });
    if (scroller.current) ro.current.observe(scroller.current);
    return () => {
      ro.current?.disconnect();
      cancelAnimationFrame(frame.current);
    };
  }, []);

  useEffect(() => {
    if (p.bottomSignal === undefined || p.bottomSignal === 0) return;
    pinned.current = false;
    setStick(true);
    toBottom();
    rerender();
  }, [p.bottomSignal]);

  // After every render: keep the bottom, or keep the anchor where it was; and when the rows
  // do not even fill the viewport, ask for older ones without waiting for a scroll.
  useLayoutEffect(() => {
    if (stick.current) toBottom();
    else restoreAnchor();
    const sc = scroller.current;
    if (sc && n > 0 && props.current.onNearTop && sc.scrollHeight <= sc.clientHeight + 600) props.current.onNearTop();
  });

  useLayoutEffect(() => {
    if (!p.focusKey) return;
    pinned.current = true;
    setStick(false);
    anchor.current = { key: p.focusKey, top: Math.round((scroller.current?.clientHeight ?? 0) / 5) };
    restoreAnchor();
    rerender();
  }, [p.focusKey]);
  const unpin = () => {
    pinned.current = false;
  };

  const onScroll = () => {
    const sc = scroller.current;
    if (!sc) return;
    if (pinned.current) {
      if (sc.scrollTop < 600) props.current.onNearTop?.();
      rerender();
      return;
    }
    setStick(sc.scrollHeight - sc.scrollTop - sc.clientHeight < STICK_SLACK);
    captureAnchor();
    if (sc.scrollTop < 600) props.current.onNearTop?.();
    rerender();
  };

  // Which rows to render: from the measured or estimated offsets. While the reader is away
  // from the bottom the window follows the anchor row, not the raw scroll offset, so rows
  // added above (which push the anchor down) never leave it outside the rendered range.
  const sc = scroller.current;
  const headerH = headerRef.current?.offsetHeight ?? 0;
  const viewH = sc ? sc.clientHeight : 2000;
  const n = keys.length;
  const offs = new Float64Array(n + 1);
  for (let i = 0; i < n; i++) offs[i + 1] = offs[i] + (heights.current.get(keys[i]) ?? estimate);
  layout.current = { keys, offs };
  let viewTop = sc ? sc.scrollTop - headerH : 0;
  const a = anchor.current;
  if (sc && !stick.current && a) {
    const i = keys.indexOf(a.key);
    if (i >= 0) viewTop = offs[i] - a.top;
  }
  let start: number;
  let end: number;
  if (!sc || stick.current) {
    // At the bottom: render upwards from the end until the viewport and overscan are filled.
    end = n;
    start = n;
    while (start > 0 && offs[n] - offs[start] < viewH + OVERSCAN) start--;
  } else {
    start = Math.max(0, lowerBound(offs, viewTop - OVERSCAN) - 1);
    end = Math.min(n, lowerBound(offs, viewTop + viewH + OVERSCAN) + 1);
  }

  // One stable ref callback per key, so re-renders do not detach and re-observe rows.
  const ref = (key: string) => {
    let fn = refFns.current.get(key);
    if (!fn) {
      fn = (el: HTMLElement | null) => {
        const old = els.current.get(key);
        if (old === el) return;
        if (old) ro.current?.unobserve(old);
        if (el) {
          els.current.set(key, el);
          keyOf.current.set(el, key);
          ro.current?.observe(el);
        } else {
          els.current.delete(key);
          refFns.current.delete(key);
        }
      };
      refFns.current.set(key, fn);
    }
    return fn;
  };

  const rows: ComponentChildren[] = [];
  for (let i = start; i < end; i++) {
    const k = keys[i];
    rows.push(
      <div key={k} ref={ref(k)} class="vrow" data-key={k}>
        {p.render(p.items[i], i)}
      </div>,
    );
  }

  return (
    <div
      ref={scroller}
      class={`vlist ${p.class ?? ''}`}
      onScroll={onScroll}
      onWheel={unpin}
      onTouchStart={unpin}
      onPointerDown={unpin}
      onKeyDown={unpin}
    >
      <div ref={headerRef}>{p.header}</div>
      <div style={{ height: `${offs[start]}px` }} aria-hidden="true" />
      {rows}
      <div style={{ height: `${offs[n] - offs[end]}px` }} aria-hidden="true" />
    </div>
  );
}

/** The first index i with offs[i] >= v. */
function lowerBound(offs: Float64Array, v: number): number {
  let lo = 0;
  let hi = offs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offs[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
