// A phone that fits the thumb: at 390×844 every control the issue of small targets named is at
// least 40 px high, the key row fits the screen, the header gives the title the width, and a
// diff's changed part stays on screen. (Sizes are measured in the real page, not read from CSS.)

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, FIXTURES, PHONE, shot, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

const EDIT_SID = '88a8d761-7b9a-4bf1-a8ca-c1febe6bf358';
const WF_SID = '11110000-0000-4000-8000-000000000001';
const LONG = 'b1b00000-0000-4000-8000-000000000001';
const LONG_TITLE = 'Let long titles read whole on phones'; // 36 characters
const HUGE = 'b2b00000-0000-4000-8000-000000000002';
// A megabyte-long answer: lines of text, its last one a marker.
const HUGE_TEXT = Array.from({ length: 16000 }, (_, i) => `line ${i} `.padEnd(64, 'x')).join('\n') + '\nTHE VERY END';
let world;
let ctx;

before(async () => {
  world = await startWorld({
    transcripts: {
      '-edits': [{ name: `${EDIT_SID}.jsonl`, text: readFileSync(join(FIXTURES, 'transcripts/daaain__claude-code-log/test/test_data/edit_tool.jsonl'), 'utf8') + '\n' }],
      '-workflow': [`transcripts/daaain__claude-code-log/test/test_data/workflow_basic/${WF_SID}.jsonl`],
      '-home-alice-proj': [
        { name: `${LONG}.jsonl`, text: turnLines(LONG, LONG_TITLE, 'Done.', '/home/alice/proj') },
        { name: `${HUGE}.jsonl`, text: turnLines(HUGE, 'print a lot', HUGE_TEXT, '/home/alice/proj') },
      ],
    },
  });
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

// The smallest height among the elements a selector finds, and how many there are.
async function smallest(page, selector) {
  return page.evaluate((sel) => {
    const hs = [...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect().height);
    return { n: hs.length, min: hs.length ? Math.min(...hs) : 0 };
  }, selector);
}

async function atLeast40(page, selector) {
  const { n, min } = await smallest(page, selector);
  assert.ok(n > 0, `nothing matches ${selector}`);
  assert.ok(min >= 40, `${selector}: ${min} px high`);
}

test('every control of the list, a session and the usage view is at least 40 px high on a phone', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);

  await page.goto(`${world.base}/`);
  await page.locator('.srow').first().waitFor();
  await atLeast40(page, '.chip');
  await atLeast40(page, '.side-foot .check');

  await page.goto(`${world.base}/s/${LONG}`);
  await page.locator('.entry .md', { hasText: 'Done.' }).waitFor();
  await atLeast40(page, '.tabs button');
  await atLeast40(page, '.composer .key');
  // All the keys fit the screen, ⏎ included.
  const right = await page.evaluate(() => Math.max(...[...document.querySelectorAll('.composer .key')].map((e) => e.getBoundingClientRect().right)));
  assert.ok(right <= PHONE.width, `the key row ends at ${right} px`);
  // The title has the header's width: the whole of this one is shown.
  const title = page.locator('.shead .stitle');
  assert.equal(await title.evaluate((e) => e.scrollWidth <= e.clientWidth), true, 'the title is cut');
  await shot(page, 'touch-session-header');

  // An attachment's remove button.
  await page.locator('.composer input[type=file]').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: Buffer.from('89504e470d0a1a0a', 'hex') });
  await page.locator('.att .x').waitFor();
  await atLeast40(page, '.att .x');

  await page.goto(`${world.base}/s/${WF_SID}`);
  await page.locator('.agent-open').first().waitFor();
  await atLeast40(page, '.agent-open');
  await atLeast40(page, '.tool-head');

  await page.goto(`${world.base}/v/usage`);
  await page.locator('.seg button').first().waitFor();
  await atLeast40(page, '.seg button');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a diff on a phone wraps its long lines instead of running off the screen', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  await page.goto(`${world.base}/s/${EDIT_SID}`);
  const tool = page.locator('.tool', { hasText: 'Edit' }).first();
  await tool.locator('.tool-head').click();
  await tool.locator('.diff .dl.add').first().waitFor();
  const overflow = await tool.locator('.diff').evaluate((d) => d.scrollWidth - d.clientWidth);
  assert.ok(overflow <= 1, `the diff is ${overflow} px wider than its box`);
  await shot(page, 'touch-diff');
  await page.close();
});

test('a megabyte-long answer opens whole in a view that lays out only the rows on screen', async () => {
  for (const size of [PHONE, { width: 1280, height: 800 }]) {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(`${world.base}/s/${HUGE}`);
    const open = page.locator('button.more', { hasText: `Open all ${HUGE_TEXT.length.toLocaleString('en-US')} characters` });
    await open.waitFor({ timeout: 10000 });
    await open.click();
    const view = page.locator('.longtext');
    await view.waitFor();
    const rows = () => document.querySelectorAll('.lt-row').length;
    assert.ok((await page.evaluate(rows)) < 200, 'only the rows near the screen are in the page');
    await view.locator('.lt-box').evaluate((b) => (b.scrollTop = b.scrollHeight));
    await view.locator('.lt-row', { hasText: 'THE VERY END' }).waitFor();
    assert.ok((await page.evaluate(rows)) < 200);
    // Rows fit the screen: nothing runs off to the side.
    const over = await view.locator('.lt-box').evaluate((b) => b.scrollWidth - b.clientWidth);
    assert.ok(over <= 1, `rows run ${over} px off the screen`);
    await shot(page, 'long-text');
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await page.close();
  }
});
