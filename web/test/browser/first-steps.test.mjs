// A machine where Claude Code has not run yet has no projects folder: the list is empty, not an
// error, and the empty list names the folder it looked in and how to start a session.

import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, startWorld, teardown, watchErrors } from './harness.mjs';

let world;
let ctx;

before(async () => {
  world = await startWorld({
    beforeServe(home) {
      rmSync(join(home, '.claude/projects'), { recursive: true, force: true });
    },
  });
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

test('no projects folder: an empty list that says where it looked, no error banner', async () => {
  const res = await fetch(world.base + '/sessions');
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), []);
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  await page.goto(world.base + '/');
  const empty = page.locator('.slist .empty', { hasText: 'No Claude Code sessions found in' });
  await empty.waitFor({ timeout: 10000 });
  assert.equal(
    await empty.textContent(),
    'No Claude Code sessions found in ~/.claude/projects. Start one with + New, or run `vorby new DIR` or `claude` in a tmux pane.',
  );
  assert.equal(await page.locator('.banner.err').count(), 0);
  assert.deepEqual(errors, []);
});
