// The session list and a conversation followed live: sessions listed and grouped, lines
// streaming in while the page is open, the reader's scroll position kept when lines arrive or
// older lines are paged in, and the list windowed so thousands of lines stay cheap.

import assert from 'node:assert/strict';
import { appendFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, FIXTURES, makeTranscript, PHONE, serves, shot, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

const LIVE_SID = '7c560201-9e57-4e10-875f-8cc7afa3f63a';
const BIG_SID = 'b1600000-0000-4000-8000-000000000001';
const BIG_LINES = 2400;
const EDIT_SID = '88a8d761-7b9a-4bf1-a8ca-c1febe6bf358';

let world;
let ctx;
let ready = { sessions: false, stream: false, before: false };

before(async () => {
  world = await startWorld({
    transcripts: {
      '-home-alice-proj': [
        `claude-live/transcripts/fake-api/-home-alice-proj/${LIVE_SID}.jsonl`,
        'claude-live/transcripts/fake-api/-home-alice-proj/0bb92411-8609-4dfd-848c-f4c25bccb9b6.jsonl',
      ],
      '-path-to-Demo': [
        'transcripts/d-kimuson__claude-code-viewer/mock-global-claude-dir/projects/sample-project/1af7fc5e-8455-4414-9ccd-011d40f70b2a.jsonl',
        // Named by its session id, as Claude Code names transcripts.
        { name: `${EDIT_SID}.jsonl`, text: readFileSync(join(FIXTURES, 'transcripts/daaain__claude-code-log/test/test_data/edit_tool.jsonl'), 'utf8') + '\n' },
      ],
      '-home-alice-big': [{ name: `${BIG_SID}.jsonl`, text: makeTranscript(BIG_SID, BIG_LINES) }],
    },
  });
  ready = {
    sessions: await serves(world, '/sessions'),
    stream: await serves(world, `/jsonl/before?session=cc-${BIG_SID.slice(0, 8)}&before=1`),
    before: await serves(world, `/jsonl/before?session=cc-${BIG_SID.slice(0, 8)}&before=1`),
  };
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

const bigPath = () => join(world.projects, '-home-alice-big', `${BIG_SID}.jsonl`);

test('the list shows every session, grouped by directory, newest first', async (t) => {
  if (!ready.sessions) return t.skip('GET /sessions is not served yet');
  for (const size of [PHONE, DESKTOP]) {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(world.base + '/');
    await page.locator('.srow').first().waitFor();
    const groups = await page.locator('.group h2').allTextContents();
    assert.equal(groups[0], '/home/alice/big', 'the group with the newest session comes first');
    assert.ok(groups.includes('/home/alice/proj'), groups.join(', '));
    assert.equal(await page.locator('.srow').count(), 5);
    await shot(page, 'list');
    // The filter narrows the list to matching sessions.
    await page.fill('.filter input', 'alice/big');
    await page.waitForFunction(() => document.querySelectorAll('.srow').length === 1);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('opening a session streams its lines, and new lines arrive live', async (t) => {
  if (!ready.stream) return t.skip('GET /sse/jsonl is not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${LIVE_SID}`);
  await page.locator('.entry .prompt', { hasText: 'hello again' }).waitFor();
  await shot(page, 'session-live');

  const path = join(world.projects, '-home-alice-proj', `${LIVE_SID}.jsonl`);
  appendFileSync(path, turnLines(LIVE_SID, 'a prompt written while watching', 'An **answer** that streams in.', '/home/alice/proj'));
  const answer = page.locator('.entry .md strong', { hasText: 'answer' });
  await answer.waitFor({ timeout: 10000 });
  assert.ok(await answer.isVisible(), 'the new line scrolled into view');
  assert.deepEqual(errors, []);
  await page.close();
});

/** The key and screen offset of the first row whose top is in the viewport. */
const topRow = (page) =>
  page.evaluate(() => {
    const sc = document.querySelector('.vlist');
    const top = sc.getBoundingClientRect().top;
    for (const el of sc.querySelectorAll('.vrow')) {
      const r = el.getBoundingClientRect();
      if (r.top >= top) return { key: el.dataset.key, y: r.top - top, text: el.textContent.slice(0, 60) };
    }
    return null;
  });

test('lines that arrive while the reader is scrolled up do not move the text', async (t) => {
  if (!ready.stream) return t.skip('GET /sse/jsonl is not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${BIG_SID}`);
  await page.locator('.entry .prompt', { hasText: `Prompt number ${BIG_LINES - 4}` }).waitFor();
  // The windowed list keeps only the rows near the viewport in the DOM.
  const inDom = await page.locator('.vrow').count();
  assert.ok(inDom < 80, `${inDom} rows in the DOM for 200 loaded lines`);

  await page.locator('.vlist').evaluate((el) => el.scrollBy(0, -1500));
  await page.waitForTimeout(300);
  const before = await topRow(page);
  appendFileSync(bigPath(), turnLines(BIG_SID, 'arrived while scrolled up', 'reply while scrolled up'));
  await page.locator('.tobottom', { hasText: 'new' }).waitFor({ timeout: 10000 });
  await page.waitForTimeout(300);
  const afterAppend = await topRow(page);
  assert.equal(afterAppend.key, before.key);
  assert.ok(Math.abs(afterAppend.y - before.y) <= 2, `moved from ${before.y} to ${afterAppend.y}`);
  await shot(page, 'session-scrolled-up');

  await page.locator('.tobottom').click();
  await page.locator('.entry .md', { hasText: 'reply while scrolled up' }).waitFor();
  assert.ok(await page.locator('.entry .md', { hasText: 'reply while scrolled up' }).isVisible());
  assert.deepEqual(errors, []);
  await page.close();
});

test('paging back keeps the reader in place and reaches the first line', async (t) => {
  if (!ready.stream || !ready.before) return t.skip('GET /sse/jsonl or /jsonl/before is not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${BIG_SID}`);
  await page.locator('.entry .prompt', { hasText: `Prompt number ${BIG_LINES - 4}` }).waitFor();
  await page.locator('.older button').waitFor();

  // Scroll to the top: older lines come in above without moving what is on screen.
  await page.locator('.vlist').evaluate((el) => (el.scrollTop = 0));
  await page.waitForTimeout(100);
  const first = await topRow(page);
  await page.waitForFunction(
    (key) => {
      const el = document.querySelector(`.vrow[data-key="${key}"]`);
      return el && document.querySelector('.vlist').scrollTop > 200;
    },
    first.key,
    { timeout: 10000 },
  );
  await page.waitForTimeout(400);
  const still = await page.evaluate((key) => {
    const sc = document.querySelector('.vlist');
    const el = document.querySelector(`.vrow[data-key="${key}"]`);
    return el ? el.getBoundingClientRect().top - sc.getBoundingClientRect().top : null;
  }, first.key);
  assert.ok(still !== null && Math.abs(still - first.y) <= 2, `row moved from ${first.y} to ${still}`);

  // Keep going up until the beginning; the DOM stays small however much is loaded.
  for (let i = 0; i < 40; i++) {
    if (await page.locator('.older', { hasText: 'Beginning of the conversation' }).count()) break;
    await page.locator('.vlist').evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(250);
  }
  await page.locator('.vlist').evaluate((el) => (el.scrollTop = 0));
  await page.locator('.entry .prompt', { hasText: 'Prompt number 0:' }).waitFor({ timeout: 10000 });
  const inDom = await page.locator('.vrow').count();
  assert.ok(inDom < 120, `${inDom} rows in the DOM for ${BIG_LINES} lines`);
  await shot(page, 'session-top');
  assert.deepEqual(errors, []);
  await page.close();
});

test('edits show as diffs from the structured patch', async (t) => {
  if (!ready.stream) return t.skip('GET /sse/jsonl is not served yet');
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  await page.goto(`${world.base}/s/${EDIT_SID}`);
  const tool = page.locator('.tool', { hasText: 'Edit' }).first();
  await tool.waitFor();
  assert.match(await tool.locator('.tstats').textContent(), /\+\d+ −\d+/);
  await tool.locator('.tool-head').click();
  await tool.locator('.diff .dl.add').first().waitFor();
  await shot(page, 'session-diff');
  await page.close();
});
