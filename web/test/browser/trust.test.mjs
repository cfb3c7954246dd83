// A Claude Code started by hand in the user's own tmux, in a folder it does not know yet, asks
// whether to trust the folder before it starts a session: nothing but its screen says it runs.
// The list shows it as a live session waiting for you; opening it shows the question, and
// answering it there starts Claude Code's session, which the list then shows once, in place of
// the waiting pane, and the open page follows.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, PHONE, shot, startWorld, teardown, watchErrors } from './harness.mjs';

let world;
let desk;
let phone;

before(async () => {
  world = await startWorld({ fakeClaude: true });
  desk = await browser();
  phone = await browser({ viewport: PHONE, hasTouch: true, isMobile: true });
});

after(() => teardown(() => desk?.close(), () => phone?.close(), () => world?.stop()));

/** Starts Claude Code by hand in a tmux session of the user's naming, in a fresh folder. */
function startByHand(name) {
  const dir = join(world.home, name);
  mkdirSync(dir, { recursive: true });
  const r = world.tmux('new-session', '-d', '-s', name, '-x', '120', '-y', '40', '-c', dir, '-e', 'FAKE_CLAUDE_TRUST=1', 'claude');
  assert.equal(r.status, 0, r.stderr);
  return dir;
}

const rowsOf = async (name) => (await (await fetch(`${world.base}/sessions`)).json()).filter((r) => r.tmux === name);

for (const [label, size, tmuxName] of [
  ['desktop', DESKTOP, 'mine-desk'],
  ['phone', PHONE, 'mine-phone'],
]) {
  test(`a Claude Code waiting at its trust question is a live session waiting for you (${label})`, async () => {
    const page = await (label === 'phone' ? phone : desk).newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    startByHand(tmuxName);
    await page.goto(world.base + '/');
    const row = page.locator('.srow', { hasText: 'Claude Code asks whether to trust this folder' });
    await row.waitFor({ timeout: 15000 });
    await row.locator('.badge.live').waitFor();
    await row.locator('.state', { hasText: 'waiting for you' }).waitFor();
    assert.equal(await row.locator('.stitle').textContent(), 'new session — trust the folder first');
    await page.waitForFunction(() => document.title.startsWith('(1) '));
    await shot(page, 'trust-list');

    await (label === 'phone' ? row.tap() : row.click());
    await page.waitForURL(new RegExp(`/s/${tmuxName}$`));
    await page.locator('.conv-empty', { hasText: 'Claude Code asks whether to trust this folder: answer it below.' }).waitFor();
    const yes = page.locator('.opt', { hasText: 'Yes, I trust this folder' });
    await yes.waitFor();
    await page.locator('.opt', { hasText: 'No, exit' }).waitFor();
    await page.locator('.shead .state', { hasText: 'waiting for you' }).waitFor();
    assert.equal(await page.locator('.shead .stitle').textContent(), 'new session — trust the folder first');
    // The question is on screen, above the composer.
    const card = await page.locator('.dock .menu').boundingBox();
    assert.ok(card.y >= 0 && card.y + card.height <= size.height, `the question is drawn at ${JSON.stringify(card)}`);
    await shot(page, 'trust-session');

    await (label === 'phone' ? yes.tap() : yes.click());
    // Its session has started in the same pane: one row for it, no longer the waiting one, and
    // the page now shows that session at its prompt.
    await page.waitForURL((u) => !u.pathname.endsWith(`/s/${tmuxName}`), { timeout: 15000 });
    await page.locator('.shead .state', { hasText: 'your turn' }).waitFor({ timeout: 15000 });
    const rows = await rowsOf(tmuxName);
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.equal(rows[0].trust, undefined);
    assert.equal(rows[0].pending, true);
    assert.equal(new URL(page.url()).pathname, `/s/${rows[0].session_id}`);
    assert.equal(await page.locator('.composer textarea').isEnabled(), true);
    await page.goto(world.base + '/');
    await page.locator('.srow').first().waitFor();
    assert.equal(await page.locator('.srow', { hasText: 'Claude Code asks whether to trust this folder' }).count(), 0);
    await shot(page, 'trust-started');
    assert.deepEqual(errors, []);
    await page.close();
  });
}
