// Whether the control service answers. A page that has lost its machine (a network gone, a
// laptop asleep, the service stopped, the hub unable to reach the device) would otherwise keep
// showing "live · your turn" as if nothing had happened. Every call to the service reports
// here, and a small probe of /healthz runs beside them, so the loss shows within a few seconds
// even when nothing else is asked, and the page recovers by itself when answers come back.

import { useEffect, useState } from 'preact/hooks';

export interface Reach {
  up: boolean;
  /** When the service last answered (ms since the epoch). */
  lastAnswer: number;
}

// The probe's pace while the service answers, and while it does not: losing it is noticed
// within UP_EVERY + TIMEOUT, getting it back within DOWN_EVERY.
const UP_EVERY = 4000;
const DOWN_EVERY = 2000;
const TIMEOUT = 3000;

let reach: Reach = { up: true, lastAnswer: Date.now() };
const listeners = new Set<(r: Reach) => void>();
const backListeners = new Set<() => void>();
let timer: ReturnType<typeof setTimeout> | null = null;

function publish(next: Reach) {
  const cameBack = next.up && !reach.up;
  reach = next;
  document.documentElement.classList.toggle('unreachable', !next.up);
  listeners.forEach((f) => f(reach));
  if (cameBack) backListeners.forEach((f) => f());
}

/**
 * An answer came from the service (any status but a gateway's: 502, 503 and 504 come from a
 * proxy in front of it, such as the hub, that cannot reach it either).
 */
export function noteAnswer(status: number): void {
  if (status === 502 || status === 503 || status === 504) return noteNoAnswer();
  if (reach.up) reach.lastAnswer = Date.now();
  else publish({ up: true, lastAnswer: Date.now() });
}

/** A call got no answer: the network failed or it timed out. */
export function noteNoAnswer(): void {
  if (reach.up) publish({ up: false, lastAnswer: reach.lastAnswer });
}

async function probe(): Promise<void> {
  timer = null;
  if (document.visibilityState === 'visible') {
    try {
      const res = await fetch('/healthz', { cache: 'no-store', signal: AbortSignal.timeout(TIMEOUT) });
      noteAnswer(res.status);
    } catch {
      noteNoAnswer();
    }
  }
  schedule();
}

function schedule() {
  if (timer === null) timer = setTimeout(probe, reach.up ? UP_EVERY : DOWN_EVERY);
}

function start() {
  if (listeners.size > 0 || timer !== null) return;
  schedule();
  // A page shown again may have been asleep for hours: ask at once.
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    if (timer !== null) clearTimeout(timer);
    void probe();
  });
}

export function useReach(): Reach {
  const [r, setR] = useState(reach);
  useEffect(() => {
    start();
    listeners.add(setR);
    setR(reach);
    return () => void listeners.delete(setR);
  }, []);
  return r;
}

/** Calls `f` each time the service answers again after it could not be reached. */
export function onReachedAgain(f: () => void): () => void {
  backListeners.add(f);
  return () => void backListeners.delete(f);
}
