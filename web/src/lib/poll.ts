// Polling that pauses while the page is hidden and catches up at once when it shows again.

import { useEffect, useRef } from 'preact/hooks';

/**
 * Calls `fn` now and then every `ms` milliseconds while the page is visible, never two calls at
 * once. A change in `deps` restarts it. `ms` of 0 or less turns it off.
 */
export function usePoll(fn: () => Promise<unknown> | void, ms: number, deps: unknown[]): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (ms <= 0) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let running = false;
    let dead = false;
    const tick = async () => {
      timer = null;
      if (dead || running) return;
      if (document.visibilityState === 'hidden') return;
      running = true;
      try {
        await latest.current();
      } catch {
        // the screen shows its own errors; polling goes on
      } finally {
        running = false;
      }
      if (!dead && timer === null) timer = setTimeout(tick, ms);
    };
    const onVis = () => {
      if (document.visibilityState === 'visible' && timer === null && !running) tick();
    };
    document.addEventListener('visibilitychange', onVis);
    tick();
    return () => {
      dead = true;
      if (timer) clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVis);
    };
  }, [ms, ...deps]);
}
