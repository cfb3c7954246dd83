// Tokens and estimated cost per day, stacked by model, with the figures in a table under the
// chart; choosing a day (its bar or its table row) lists the sessions behind it, each opening
// its conversation.

import { useEffect, useState } from 'preact/hooks';
import { visibleBidi } from '../lib/bidi';
import { fmtTokens, shortDir } from '../lib/format';
import { navigate, useRoute } from '../lib/router';
import { useHome } from '../lib/sessions';
import { noteAnswer, noteNoAnswer } from '../lib/reach';
import {
  allTokens, chartBars, dayRange, fmtCost, type Metric, metricOf, modelOrder, nextDay, type UsageAnswer, type UsageRow,
} from '../lib/usage';

const RANGES = [7, 30, 90];
const COLORS = ['#5b8cff', '#c3a6ff', '#7fd18b', '#e7c164', '#f0a35e', '#f17a7a', '#6fd3d8', '#b6bcc6'];
const W = 600;
const H = 180;

async function getUsage(params: Record<string, string>): Promise<UsageAnswer> {
  let res: Response;
  try {
    res = await fetch(`/usage?${new URLSearchParams(params)}`, { headers: { Accept: 'application/json' }, cache: 'no-store' });
  } catch {
    noteNoAnswer();
    throw new Error('the control service cannot be reached');
  }
  noteAnswer(res.status);
  let body: unknown = null;
  try {
    body = await res.json();
  } catch {
    body = null;
  }
  const err = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  if (!res.ok) throw new Error(typeof err === 'string' ? err : `${res.status} ${res.statusText}`);
  if (!body || !Array.isArray((body as UsageAnswer).rows)) throw new Error('the service answered no usage');
  return body as UsageAnswer;
}

export function UsageView(p: { showBack: boolean }) {
  const home = useHome();
  // The range and the measure live in the address (days, m): a reload shows the same chart.
  const route = useRoute();
  const days = route.days && RANGES.includes(route.days) ? route.days : 30;
  const metric: Metric = route.metric ?? 'cost';
  const setDays = (d: number) => navigate({ view: 'usage', days: d, metric: route.metric }, true);
  const setMetric = (m: Metric) => navigate({ view: 'usage', days: route.days, metric: m }, true);
  // One answer for the longest range; the shorter ones are its last days.
  const [range] = useState(() => dayRange(RANGES[RANGES.length - 1], Date.now()));
  const to = range.to;
  const from = dayRange(days, Date.parse(to) - 1).from;
  const [ans, setAns] = useState<UsageAnswer | null>(null);
  const [error, setError] = useState('');
  const [day, setDay] = useState('');
  const [daySessions, setDaySessions] = useState<UsageRow[] | null>(null);
  const [dayError, setDayError] = useState('');

  useEffect(() => {
    let dead = false;
    setError('');
    getUsage({ from: range.from, to: range.to, group: 'day' }).then(
      (a) => !dead && setAns(a),
      (e) => !dead && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      dead = true;
    };
  }, [range]);

  useEffect(() => {
    setDaySessions(null);
    setDayError('');
    if (!day) return;
    let dead = false;
    getUsage({ from: day, to: nextDay(day), group: 'session' }).then(
      (a) => !dead && setDaySessions(a.rows),
      (e) => !dead && setDayError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      dead = true;
    };
  }, [day]);

  // No price for any model: the chart shows tokens.
  const m: Metric = ans && ans.total.cost === null ? 'tokens' : metric;
  const rows = ans ? ans.rows.filter((r) => r.key >= from && r.key < to) : [];
  const chart = chartBars(rows, from, to, m, W, H);
  // A model keeps its colour whatever the range and the measure: the order comes from the whole
  // answer (every day fetched), by tokens.
  const palette = modelOrder(ans?.rows ?? [], 'tokens');
  const color = (model: string) => COLORS[Math.max(0, palette.indexOf(model)) % COLORS.length];
  const fmt = (v: number) => (m === 'cost' ? fmtCost(v) : fmtTokens(v));
  const tableRows = [...rows].sort((a, b) => (a.key < b.key ? 1 : -1));

  return (
    <div class="usageview">
      <header class="bar">
        {p.showBack && (
          <button type="button" class="iconbtn back" aria-label="Back to sessions" onClick={() => navigate({ view: 'list' })}>
            ‹
          </button>
        )}
        <h1 class="vtitle">Usage</h1>
        <button type="button" class="btn small" onClick={() => navigate({ view: 'search' })}>
          Search
        </button>
      </header>
      <div class="ubody">
        <div class="uopts">
          <div class="seg" role="group" aria-label="Days">
            {RANGES.map((d) => (
              <button type="button" key={d} class={days === d ? 'on' : ''} aria-pressed={days === d} onClick={() => setDays(d)}>
                {d} days
              </button>
            ))}
          </div>
          <div class="seg" role="group" aria-label="Measure">
            {(['cost', 'tokens'] as Metric[]).map((x) => (
              <button type="button" key={x} class={m === x ? 'on' : ''} aria-pressed={m === x} onClick={() => setMetric(x)}>
                {x === 'cost' ? 'Cost' : 'Tokens'}
              </button>
            ))}
          </div>
        </div>
        {error && <div class="banner err">Cannot read usage: {error}</div>}
        {!ans && !error && <div class="empty">Reading transcripts…</div>}
        {ans && (
          <>
            <div class="utotal">
              <b>{m === 'cost' ? fmtCost(sum(rows, 'cost')) : fmtTokens(sum(rows, 'tokens'))}</b>
              <span class="dim">
                {' '}
                in {days} days{m === 'cost' ? ` · ${fmtTokens(sum(rows, 'tokens'))} tokens` : ''}
              </span>
            </div>
            <svg class="uchart" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={`${m} per day`}>
              {chart.bars.map((b) => (
                <g
                  key={b.day}
                  class={`ubar${b.day === day ? ' on' : ''}${b.total > 0 ? '' : ' none'}`}
                  data-day={b.day}
                  onClick={() => b.total > 0 && setDay(b.day === day ? '' : b.day)}
                >
                  <title>{`${b.day}: ${fmt(b.total)}`}</title>
                  <rect class="uhit" x={b.x} y={0} width={b.w} height={H} />
                  {b.segs.map((s) => (
                    <rect key={s.model} x={b.x} y={s.y} width={b.w} height={s.h} fill={color(s.model)} />
                  ))}
                </g>
              ))}
            </svg>
            <div class="uaxis dim">
              <span>{from}</span>
              <span>max {fmt(chart.max)} a day</span>
              <span>{dayBefore(to)}</span>
            </div>
            <ul class="ulegend">
              {chart.models.map((mo) => (
                <li key={mo}>
                  <span class="swatch" style={{ background: color(mo) }} />
                  {mo}
                </li>
              ))}
            </ul>
            {day && (
              <section class="udays">
                <h2>
                  Sessions on {day}
                  <button type="button" class="iconbtn x" aria-label="Close" onClick={() => setDay('')}>
                    ✕
                  </button>
                </h2>
                {dayError && <div class="banner err">{dayError}</div>}
                {!daySessions && !dayError && <div class="empty">Loading…</div>}
                {daySessions?.map((r) => (
                  <a
                    key={r.key}
                    class="usess"
                    href={`/s/${encodeURIComponent(r.key)}`}
                    data-sid={r.key}
                    onClick={(e) => {
                      if (e.metaKey || e.ctrlKey || e.shiftKey || e.button !== 0) return;
                      e.preventDefault();
                      navigate({ view: 'session', id: r.key });
                    }}
                  >
                    <span class="ustitle">{visibleBidi(r.title || r.key.slice(0, 8))}</span>
                    <span class="usfig">
                      {fmtCost(r.cost)} · {fmtTokens(allTokens(r))} tok
                    </span>
                    <span class="usdir dim">{shortDir(visibleBidi(r.cwd ?? ''), 44, home)}</span>
                  </a>
                ))}
              </section>
            )}
            <div class="utablewrap">
              <table class="utable">
                <thead>
                  <tr>
                    <th>Day</th>
                    <th>Input</th>
                    <th>Output</th>
                    <th>Cache write</th>
                    <th>Cache read</th>
                    <th>Cost</th>
                  </tr>
                </thead>
                <tbody>
                  {tableRows.map((r) => (
                    <tr key={r.key} class={r.key === day ? 'on' : ''} onClick={() => setDay(r.key === day ? '' : r.key)}>
                      <td>{r.key}</td>
                      <td>{fmtTokens(r.input)}</td>
                      <td>{fmtTokens(r.output)}</td>
                      <td>{fmtTokens(r.cache_write)}</td>
                      <td>{fmtTokens(r.cache_read)}</td>
                      <td>
                        {fmtCost(r.cost)}
                        {r.partial ? '*' : ''}
                      </td>
                    </tr>
                  ))}
                  {tableRows.length === 0 && (
                    <tr>
                      <td colSpan={6} class="dim">
                        No usage in these days.
                      </td>
                    </tr>
                  )}
                </tbody>
              </table>
            </div>
            {ans.unpriced.length > 0 && <p class="dim small">* no price known for {ans.unpriced.join(', ')}; their tokens are not in the cost.</p>}
            {m === 'cost' && metricOf(ans.total, 'cost') > 0 && <p class="dim small">Costs are estimates from list prices{ans.price_file ? ` and ${ans.price_file}` : ''}.</p>}
          </>
        )}
      </div>
    </div>
  );
}

const sum = (rows: UsageRow[], m: Metric) => rows.reduce((a, r) => a + metricOf(r, m), 0);

function dayBefore(day: string): string {
  return new Date(Date.parse(day + 'T00:00:00Z') - 86_400_000).toISOString().slice(0, 10);
}
