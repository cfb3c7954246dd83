// A page that loses its machine says so within a few seconds, shows what is stale, and comes
// back by itself when the service answers again. The service is paused (SIGSTOP) rather than
// ended: connections hang as they do when a network drops, nothing is refused.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, PHONE, shot, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

const ONE = 'a1a00000-0000-4000-8000-000000000001';
const TWO = 'a2a00000-0000-4000-8000-000000000002';
let world;
let ctx;

before(async () => {
  world = await startWorld({
    transcripts: {
      '-home-alice-proj': [
        { name: `${ONE}.jsonl`, text: turnLines(ONE, 'first prompt', 'First answer.', '/home/alice/proj') },
        { name: `${TWO}.jsonl`, text: turnLines(TWO, 'second prompt', 'Second answer.', '/home/alice/proj') },
      ],
    },
  });
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

for (const size of [PHONE, DESKTOP]) {
  test(`at ${size.width}px a lost machine is said within seconds, and the page recovers by itself`, async () => {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(`${world.base}/s/${ONE}`);
    await page.locator('.entry .md', { hasText: 'First answer.' }).waitFor();
    assert.equal(await page.locator('.lost').count(), 0);

    world.pause();
    try {
      const lost = page.locator('.lost');
      await lost.waitFor({ timeout: 10000 });
      assert.match(await lost.textContent(), /^Can’t reach vorby on this machine since \d\d:\d\d:\d\d( [AP]M)?\. Sessions, states and conversations are shown as they were then and do not update\. Trying again…$/);
      // What stays on screen is marked as old.
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('unreachable')), true);
      await shot(page, 'reach-lost');
      // Another session opened meanwhile says why it shows nothing.
      await page.evaluate((sid) => history.pushState(null, '', `/s/${sid}`) || dispatchEvent(new PopStateEvent('popstate')), TWO);
      await page.locator('.conv-empty', { hasText: 'Can’t reach the machine: the conversation loads when it answers again.' }).waitFor();
    } finally {
      world.resume();
    }
    await page.locator('.lost').waitFor({ state: 'detached', timeout: 10000 });
    await page.locator('.entry .md', { hasText: 'Second answer.' }).waitFor({ timeout: 20000 });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('unreachable')), false);
    // Console errors of the requests that hung are the loss itself, not faults of the page.
    assert.deepEqual(errors.filter((e) => !/Failed to load resource|net::ERR_/.test(e)), []);
    await page.close();
  });
}
