// Navigation that keeps its place: Back with an agent's or a workflow's view open closes that
// view and stays in the session; a reload keeps the open view, the list's filter and chip, the
// search's options (a regexp stays a regexp) and the usage range and measure.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, PHONE, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

const WF_SID = '11110000-0000-4000-8000-000000000001';
const ALPHA = 'c1c00000-0000-4000-8000-000000000001';
const BETA = 'c2c00000-0000-4000-8000-000000000002';
let world;
let ctx;

before(async () => {
  world = await startWorld({
    transcripts: {
      '-workflow': [`transcripts/daaain__claude-code-log/test/test_data/workflow_basic/${WF_SID}.jsonl`],
      '-home-alice-proj': [
        { name: `${ALPHA}.jsonl`, text: turnLines(ALPHA, 'alpha task', 'needle-42 found', '/home/alice/proj') },
        { name: `${BETA}.jsonl`, text: turnLines(BETA, 'beta task', 'nothing here', '/home/alice/proj') },
      ],
    },
  });
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

test('Back closes a workflow view and stays in its session; a reload keeps the view open', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/`);
  await page.locator(`.srow[data-sid="${WF_SID}"]`).click();
  await page.locator('.agent-open', { hasText: 'Open workflow' }).click();
  const head = page.locator('.sheet .wf-head', { hasText: 'demo-review' });
  await head.waitFor({ timeout: 10000 });

  await page.reload();
  await head.waitFor({ timeout: 10000 });

  await page.goBack();
  await page.locator('.sheet').waitFor({ state: 'detached' });
  assert.equal(new URL(page.url()).pathname, `/s/${WF_SID}`);
  await page.locator('.agent-open', { hasText: 'Open workflow' }).waitFor();

  // Closing with its button goes back to the entry it was opened from.
  await page.locator('.agent-open', { hasText: 'Open workflow' }).click();
  await head.waitFor({ timeout: 10000 });
  await page.locator('.sheet [aria-label="Close"]').click();
  await page.locator('.sheet').waitFor({ state: 'detached' });
  await page.goBack();
  await page.waitForURL((u) => u.pathname === '/');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a reload keeps the list filter and chip, the search options and the usage view', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/`);
  const visible = () => [...document.querySelectorAll('.srow')].map((e) => e.dataset.sid).sort();
  await page.locator('input[aria-label="Filter sessions"]').fill('alpha');
  await page.locator('.chip[data-chip="error"]').click();
  await page.waitForFunction(() => new URLSearchParams(location.search).get('lchip') === 'error');
  await page.reload();
  assert.equal(await page.locator('input[aria-label="Filter sessions"]').inputValue(), 'alpha');
  assert.equal(await page.locator('.chip[data-chip="error"]').getAttribute('aria-pressed'), 'true');
  await page.locator('.chip[data-chip="error"]').click();
  await page.waitForFunction(() => !new URLSearchParams(location.search).has('lchip'));
  // Opening a session beside the list keeps the list as it was.
  await page.locator(`.srow[data-sid="${ALPHA}"]`).click();
  await page.waitForURL((u) => u.pathname === `/s/${ALPHA}`);
  await page.reload();
  assert.equal(await page.locator('input[aria-label="Filter sessions"]').inputValue(), 'alpha');
  assert.deepEqual(await page.evaluate(visible), [ALPHA]);

  // A regexp search reloads as a regexp.
  await page.goto(`${world.base}/v/search`);
  await page.locator('.sbox').fill('needle-\\d+');
  await page.locator('label', { hasText: /regexp/i }).locator('input').check();
  const hit = page.locator('.shit', { hasText: 'needle-42' });
  await hit.first().waitFor({ timeout: 10000 });
  await page.waitForFunction(() => new URLSearchParams(location.search).get('re') === '1');
  await page.reload();
  assert.equal(await page.locator('.sbox').inputValue(), 'needle-\\d+');
  assert.equal(await page.locator('label', { hasText: /regexp/i }).locator('input').isChecked(), true);
  await hit.first().waitFor({ timeout: 10000 });

  // The usage range and measure.
  await page.goto(`${world.base}/v/usage`);
  await page.locator('.seg button', { hasText: '7 days' }).click();
  await page.locator('.seg button', { hasText: /tokens/i }).click();
  await page.reload();
  assert.equal(await page.locator('.seg button', { hasText: '7 days' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('.seg button', { hasText: /tokens/i }).getAttribute('aria-pressed'), 'true');
  assert.deepEqual(errors, []);
  await page.close();
});
