// Token usage and estimated cost (GET /usage) as the usage screen draws it: one bar per UTC
// day, stacked by model, every day of the range present so gaps read as quiet days.

export interface UsageFigures {
  input: number;
  output: number;
  cache_write: number;
  cache_read: number;
  messages?: number;
  cost: number | null;
}

export interface ModelUsage extends UsageFigures {
  model: string;
}

export interface UsageRow extends UsageFigures {
  key: string;
  title?: string;
  cwd?: string;
  partial?: boolean;
  models: ModelUsage[];
}

export interface UsageAnswer {
  group: string;
  rows: UsageRow[];
  total: UsageRow;
  // The price entries used: `match` (the user's file), `model` (an exact built-in one) or
  // `family` with `since`, each with its rates per million tokens.
  prices: { match?: string; model?: string; family?: string; since?: string }[];
  price_file: string | null;
  unpriced: string[];
  files: number;
  bytes: number;
}

export type Metric = 'cost' | 'tokens';

export const allTokens = (f: UsageFigures): number => f.input + f.output + f.cache_write + f.cache_read;
export const metricOf = (f: UsageFigures, m: Metric): number => (m === 'cost' ? f.cost ?? 0 : allTokens(f));

const DAY_MS = 86_400_000;

/** "YYYY-MM-DD" of a time, in UTC (the days of the usage answer are UTC days). */
export const utcDay = (ms: number): string => new Date(ms).toISOString().slice(0, 10);

/** The day after a "YYYY-MM-DD" day: the `to` that ends a one-day range. */
export const nextDay = (day: string): string => utcDay(Date.parse(day + 'T00:00:00Z') + DAY_MS);

/** The last `days` UTC days ending with the day of `now`: [from, to). */
export function dayRange(days: number, now: number): { from: string; to: string } {
  const today = utcDay(now);
  return { from: utcDay(Date.parse(today + 'T00:00:00Z') - (days - 1) * DAY_MS), to: nextDay(today) };
}

/** Models by their share of the metric over all rows, largest first: the stacking order and legend. */
export function modelOrder(rows: UsageRow[], m: Metric): string[] {
  const sum = new Map<string, number>();
  for (const r of rows) for (const mu of r.models) sum.set(mu.model, (sum.get(mu.model) ?? 0) + metricOf(mu, m));
  return [...sum.entries()].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0])).map(([k]) => k);
}

export interface BarSeg {
  model: string;
  value: number;
  y: number;
  h: number;
}

export interface Bar {
  day: string;
  x: number;
  w: number;
  total: number;
  segs: BarSeg[];
}

export interface Chart {
  bars: Bar[];
  max: number;
  models: string[];
}

/**
 * The bars of the day rows in [from, to) in a width × height box: one slot per day (days
 * without a row get an empty bar), heights to scale with the tallest day, segments stacked
 * from the bottom in model order. Values that round to nothing still keep a pixel so a cheap
 * model stays visible and clickable.
 */
export function chartBars(rows: UsageRow[], from: string, to: string, m: Metric, width: number, height: number): Chart {
  const byDay = new Map(rows.map((r) => [r.key, r]));
  const days: string[] = [];
  for (let d = from; d < to && days.length < 1000; d = nextDay(d)) days.push(d);
  const models = modelOrder(rows, m);
  const max = Math.max(0, ...days.map((d) => (byDay.has(d) ? metricOf(byDay.get(d)!, m) : 0)));
  const slot = days.length ? width / days.length : width;
  const gap = slot > 6 ? Math.min(4, slot * 0.2) : 0;
  const bars = days.map((day, i): Bar => {
    const r = byDay.get(day);
    const segs: BarSeg[] = [];
    let y = height;
    if (r && max > 0) {
      const parts: { model: string; value: number; h: number }[] = [];
      for (const model of models) {
        const mu = r.models.find((x) => x.model === model);
        const value = mu ? metricOf(mu, m) : 0;
        if (value > 0) parts.push({ model, value, h: Math.max(1, (value / max) * height) });
      }
      // The pixels given to slivers come off the largest part, so the bar keeps its height.
      const over = parts.reduce((a, x) => a + x.h, 0) - Math.max(parts.length, (metricOf(r, m) / max) * height);
      if (over > 0 && parts.length) parts.reduce((a, x) => (x.h > a.h ? x : a)).h -= over;
      for (const x of parts) {
        y -= x.h;
        segs.push({ model: x.model, value: x.value, y, h: x.h });
      }
    }
    return { day, x: i * slot + gap / 2, w: slot - gap, total: r ? metricOf(r, m) : 0, segs };
  });
  return { bars, max, models };
}

/** US dollars as the table shows them; null (no price known) as a dash. */
export function fmtCost(c: number | null | undefined): string {
  if (c === null || c === undefined) return '—';
  if (c === 0) return '$0';
  if (c < 0.01) return '<$0.01';
  return '$' + (c < 100 ? c.toFixed(2) : Math.round(c).toLocaleString('en-US'));
}
