// Huge and deceptive transcript content stays harmless: a megabyte-long command, tool result
// and answer, and markdown nested thousands of levels deep render clipped, with the rest a
// click away, and the page keeps answering; bidirectional controls in folders, titles and file
// names are shown as tokens, so no name reads as another.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, serves, shot, startWorld, teardown, watchErrors } from './harness.mjs';

const SID = 'a0511e00-0000-4000-8000-000000000001';
const RLO = '\u202E';
const CWD = `/w/${RLO}gnp.exe`;
const MB = 1 << 20;

function transcript() {
  const t0 = Date.now() - 60000;
  let i = 0;
  const line = (type, message) => JSON.stringify({ type, sessionId: SID, cwd: CWD, uuid: `${SID.slice(0, 8)}-${i}`, timestamp: new Date(t0 + 1000 * i++).toISOString(), message });
  const user = (content) => line('user', { role: 'user', content });
  const asst = (content) => line('assistant', { role: 'assistant', model: 'claude-opus-4-8', content });
  const lists = Array.from({ length: 3000 }, (_, k) => '  '.repeat(k) + '- level ' + k).join('\n');
  return [
    user(`rename the ${RLO}fdp.exe report`),
    asst([{ type: 'tool_use', id: 'toolu_big_cmd', name: 'Bash', input: { command: 'echo ' + 'x'.repeat(MB), description: 'a very long command' } }]),
    user([{ type: 'tool_result', tool_use_id: 'toolu_big_cmd', content: 'y'.repeat(MB) }]),
    asst([{ type: 'tool_use', id: 'toolu_write', name: 'Write', input: { file_path: `${CWD}/${RLO}txt.sh`, content: 'z'.repeat(MB) } }]),
    user([{ type: 'tool_result', tool_use_id: 'toolu_write', content: 'written' }]),
    asst([{ type: 'text', text: lists + '\n\n' + '>'.repeat(5000) + ' quoted\n\n' + 'w '.repeat(MB / 2) }]),
    asst([{ type: 'text', text: 'The end.' }]),
    JSON.stringify({ type: 'ai-title', aiTitle: `Rename the ${RLO}fdp.exe report`, sessionId: SID }),
  ].join('\n') + '\n';
}

let world;
let ctx;
let ready = false;

before(async () => {
  world = await startWorld({ transcripts: { '-w--gnp-exe': [{ name: `${SID}.jsonl`, text: transcript() }] } });
  ready = (await serves(world, '/sessions')) && (await serves(world, `/jsonl/before?session=cc-${SID.slice(0, 8)}&before=1`));
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

test('expanding rows of megabyte fields and deep markdown stays quick, clipped and responsive', async (t) => {
  if (!ready) return t.skip('the session routes are not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${SID}`);
  await page.locator('.entry .md', { hasText: 'The end.' }).waitFor({ timeout: 30000 });

  const started = Date.now();
  const heads = page.locator('.tool-head');
  const n = await heads.count();
  assert.equal(n, 2);
  for (let k = 0; k < n; k++) await heads.nth(k).click({ timeout: 20000 });
  await page.locator('.tool-body').nth(1).waitFor();
  // The page still answers at once, and the whole took far less than the minute it once froze.
  const ping = Date.now();
  assert.equal(await page.evaluate(() => 1 + 1), 2);
  assert.ok(Date.now() - ping < 5000, `the page answered after ${Date.now() - ping} ms`);
  assert.ok(Date.now() - started < 30000, `expanding took ${Date.now() - started} ms`);

  // Every field is clipped; what the DOM holds is bounded whatever the transcript holds.
  const textSize = await page.evaluate(() => document.querySelector('.conv, main, body').textContent.length);
  assert.ok(textSize < 400000, `the page holds ${textSize} characters`);
  const more = page.locator('button.more');
  assert.ok((await more.count()) >= 4, `${await more.count()} "Show more" buttons`);
  const cmd = page.locator('.tool-body pre.code').first();
  const before = (await cmd.textContent()).length;
  await page.locator('.tool-body button.more').first().click();
  await page.waitForFunction((b) => document.querySelector('.tool-body pre.code').textContent.length > b, before);

  // The deep lists and quotes are shown as plain text, not as thousands of nested elements.
  const depth = await page.evaluate(() => {
    let max = 0;
    for (const el of document.querySelectorAll('.md *')) {
      let d = 0;
      for (let p = el; p && !p.classList?.contains('md'); p = p.parentElement) d++;
      max = Math.max(max, d);
    }
    return max;
  });
  assert.ok(depth < 40, `markdown nested ${depth} elements deep`);
  await shot(page, 'huge-fields');
  assert.deepEqual(errors, []);
  await page.close();
});

test('bidirectional controls show as tokens in folders, titles and file names', async (t) => {
  if (!ready) return t.skip('the session routes are not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  await page.goto(world.base + '/');
  const group = page.locator('.group h2').first();
  await group.waitFor();
  assert.equal(await group.textContent(), '/w/⟨U+202E⟩gnp.exe');
  assert.equal(await page.locator('.srow .stitle').first().textContent(), 'Rename the ⟨U+202E⟩fdp.exe report');

  await page.goto(`${world.base}/s/${SID}`);
  await page.locator('.entry .md', { hasText: 'The end.' }).waitFor({ timeout: 30000 });
  assert.match(await page.locator('.shead .stitle, .stitlebox .stitle').first().textContent(), /⟨U\+202E⟩fdp\.exe/);
  assert.match(await page.title(), /⟨U\+202E⟩fdp\.exe/);
  assert.equal(await page.locator('.tool .tbrief').nth(1).textContent(), '⟨U+202E⟩txt.sh');
  const raw = await page.evaluate(() => [document.title, document.querySelector('.group h2')?.title ?? '', ...[...document.querySelectorAll('.tbrief, .stitle, .tdesc')].map((e) => e.textContent)].join('\n'));
  assert.ok(!raw.includes('\u202E'), 'a name still holds a raw U+202E');
  await page.close();
});
