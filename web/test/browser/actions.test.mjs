// The actions on a session from its header's menu, against a real `vorby serve` and a private
// tmux server whose panes run the fake Claude Code: Stop asks first, then ends Claude Code in
// its pane, and the session shows as not running.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, openLiveSession, PHONE, projectDir, shot, startWorld, teardown, turnLines } from './harness.mjs';

const STOP_PHONE = 'a1c00000-0000-4000-8000-00000000000a';
const STOP_DESK = 'a2c00000-0000-4000-8000-00000000000b';
let world;
let ctx;
let cwd;

before(async () => {
  world = await startWorld({ fakeClaude: true });
  cwd = join(world.home, 'proj');
  const dir = projectDir(world.projects, cwd);
  for (const sid of [STOP_PHONE, STOP_DESK]) writeFileSync(join(dir, `${sid}.jsonl`), turnLines(sid, 'first prompt', 'First answer.', cwd));
  world.startPane(STOP_PHONE, cwd);
  world.startPane(STOP_DESK, cwd);
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

const paneAlive = (sid) => world.tmux('has-session', '-t', '=cc-' + sid.slice(0, 8)).status === 0;

for (const [size, sid, name] of [
  [PHONE, STOP_PHONE, 'phone'],
  [DESKTOP, STOP_DESK, 'desktop'],
]) {
  test(`Stop from the header menu asks first, then ends Claude Code (${name})`, async () => {
    const { page, errors } = await openLiveSession(ctx, world, sid, { size });
    const menuBtn = page.getByRole('button', { name: 'Session actions' });
    await menuBtn.click();
    await page.getByRole('menuitem', { name: 'Stop' }).click();
    const dlg = page.getByRole('dialog', { name: 'Stop this session?' });
    await dlg.waitFor();
    assert.equal(
      (await dlg.locator('p').textContent()).trim(),
      'Claude Code is interrupted and asked to exit; if it does not, its process is terminated. Resume brings the conversation back.',
    );
    if (name === 'phone') await shot(page, 'session-stop-confirm');
    // Cancel leaves it running.
    await dlg.getByRole('button', { name: 'Cancel' }).click();
    await dlg.waitFor({ state: 'detached' });
    assert.ok(paneAlive(sid));

    await menuBtn.click();
    await page.getByRole('menuitem', { name: 'Stop' }).click();
    await dlg.getByRole('button', { name: 'Stop session' }).click();
    await page.locator('.refusal.ok', { hasText: 'Stopped: Claude Code has exited.' }).waitFor({ timeout: 15000 });
    assert.equal(paneAlive(sid), false, 'the tmux session ran Claude Code and ended with it');
    await page.locator('.ssub .badge.off', { hasText: 'offline' }).waitFor({ timeout: 10000 });
    await page.locator('.banner', { hasText: 'This session is not running.' }).waitFor();
    // An offline session has nothing to stop.
    await menuBtn.click();
    assert.equal(await page.getByRole('menuitem', { name: 'Stop' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await page.close();
  });
}
