// UI benchmark against a real `vorby serve`:
//  1. open: time from clicking a session in the list to its last line on screen, for a
//     transcript of about 100 MB (median of several runs);
//  2. frames: frame times while scrolling through a conversation with 5,000 lines loaded.
// Prints the figures; asserts nothing (goals are read by people, not by CI).
//   node bench/ui-bench.mjs            (needs web/dist built into the vorby under test)

import { appendFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { browser, startWorld } from '../test/browser/harness.mjs';

const SID = 'be000000-0000-4000-8000-000000000100';
const MB = Number(process.env.BENCH_MB ?? 100);
const RUNS = Number(process.env.BENCH_RUNS ?? 5);

function bigTranscript(path, cwd) {
  // Lines of about 2 KB: prompts, markdown answers and tool calls, like a long working session.
  writeFileSync(path, '');
  const t0 = Date.now() - 3600_000;
  let bytes = 0;
  let i = 0;
  let chunk = '';
  const filler = 'The quick brown fox jumps over the lazy dog while the build runs. '.repeat(28);
  while (bytes < MB * 1024 * 1024) {
    const base = { sessionId: SID, cwd, uuid: `u-${i}`, timestamp: new Date(t0 + i).toISOString(), isSidechain: false };
    let o;
    if (i % 3 === 0) o = { ...base, type: 'user', message: { role: 'user', content: `Prompt ${i}: ${filler.slice(0, 300)}` } };
    else if (i % 3 === 1) o = { ...base, type: 'assistant', message: { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'text', text: `## Answer ${i}\n\n${filler}\n\n- one\n- two\n\n\`\`\`ts\nconst x = ${i};\n\`\`\`` }] } };
    else o = { ...base, type: 'assistant', message: { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'tool_use', id: `t${i}`, name: 'Bash', input: { command: `echo ${i}`, description: filler.slice(0, 200) } }] } };
    const line = JSON.stringify(o) + '\n';
    chunk += line;
    bytes += line.length;
    i++;
    if (chunk.length > 4 << 20) {
      appendFileSync(path, chunk);
      chunk = '';
    }
  }
  appendFileSync(path, chunk + JSON.stringify({ type: 'assistant', sessionId: SID, cwd, uuid: 'last', timestamp: new Date().toISOString(), message: { role: 'assistant', content: [{ type: 'text', text: 'THE LAST LINE' }] } }) + '\n');
  return { bytes, lines: i + 1 };
}

const world = await startWorld();
const cwd = join(world.home, 'proj');
const dir = join(world.projects, 'bench');
(await import('node:fs')).mkdirSync(dir, { recursive: true });
const made = bigTranscript(join(dir, `${SID}.jsonl`), cwd);
console.log(`transcript: ${(made.bytes / 1048576).toFixed(0)} MB, ${made.lines} lines`);
const ctx = await browser();
try {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const times = [];
  for (let r = 0; r < RUNS; r++) {
    await page.goto(world.base + '/');
    const row = page.locator(`.srow[data-sid="${SID}"]`);
    await row.waitFor({ timeout: 60000 });
    await page.waitForTimeout(1500); // let the list settle, as a person would before tapping
    const t = await page.evaluate((sid) => new Promise((resolve) => {
      const t0 = performance.now();
      const obs = new MutationObserver(() => {
        if (document.querySelector('.vlist')?.textContent.includes('THE LAST LINE')) {
          obs.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - t0));
        }
      });
      obs.observe(document.body, { subtree: true, childList: true, characterData: true });
      document.querySelector(`.srow[data-sid="${sid}"]`).click();
    }), SID);
    times.push(t);
  }
  times.sort((a, b) => a - b);
  console.log(`open to last line: median ${times[times.length >> 1].toFixed(0)} ms (runs: ${times.map((t) => t.toFixed(0)).join(', ')} ms)`);

  // Page back until about 5,000 lines are loaded (200 first, 150 a page), then scroll through
  // them and time the frames.
  let pages = 0;
  page.on('requestfinished', (r) => r.url().includes('/jsonl/before') && pages++);
  for (let i = 0; i < 200 && pages < 32; i++) {
    await page.evaluate(() => (document.querySelector('.vlist').scrollTop = 0));
    await page.waitForTimeout(100);
  }
  const loaded = 200 + 150 * pages;
  const frames = await page.evaluate(() => new Promise((resolve) => {
    const sc = document.querySelector('.vlist');
    const ts = [];
    let last = performance.now();
    const end = last + 4000;
    const step = () => {
      const now = performance.now();
      ts.push(now - last);
      last = now;
      sc.scrollTop += 60;
      if (now < end && sc.scrollTop + sc.clientHeight < sc.scrollHeight) requestAnimationFrame(step);
      else resolve({ ts, rows: document.querySelectorAll('.vrow').length });
    };
    requestAnimationFrame(step);
  }));
  const f = frames.ts.slice(1).sort((a, b) => a - b);
  const pct = (p) => f[Math.min(f.length - 1, Math.floor(f.length * p))].toFixed(1);
  console.log(`scrolling with about ${loaded} lines loaded: ${f.length} frames, p50 ${pct(0.5)} ms, p95 ${pct(0.95)} ms, max ${f[f.length - 1].toFixed(1)} ms; ${frames.rows} rows in the DOM`);
} finally {
  await ctx.close();
  await world.stop();
}
