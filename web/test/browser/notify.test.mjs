// Desktop notifications from the service's events stream while a tab is open, against a real
// `vorby serve` and the fake Claude Code: after the user's tap on "Notify me", a session that
// comes to a menu raises a notification that names the command it asks about, and the session
// open in the visible tab raises none.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, openLiveSession, projectDir, sendPrompt, startWorld, teardown, turnLines } from './harness.mjs';

const SEEN = 'a9e0a100-0000-4000-8000-0000000000a1';
const AWAY = 'a9e0a200-0000-4000-8000-0000000000a2';
let world;
let ctx;

// The page's Notification, recording what it is asked to show; the permission is granted.
const recorder = () => {
  window.__notes = [];
  class Recorded {
    static permission = 'default';
    static async requestPermission() {
      Recorded.permission = 'granted';
      return 'granted';
    }
    constructor(title, options = {}) {
      window.__notes.push({ title, body: options.body, tag: options.tag });
    }
    close() {}
  }
  window.Notification = Recorded;
};

before(async () => {
  world = await startWorld({ fakeClaude: true });
  const cwd = join(world.home, 'proj');
  const dir = projectDir(world.projects, cwd);
  for (const [sid, prompt] of [[SEEN, 'the one in view'], [AWAY, 'the one away']]) {
    writeFileSync(join(dir, `${sid}.jsonl`), turnLines(sid, prompt, 'First answer.', cwd));
    world.startPane(sid, cwd);
  }
  ctx = await browser({ locale: 'en-US' });
  await ctx.addInitScript(recorder);
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

test('a menu in another session notifies with its command; the session in view does not', async () => {
  const { page, errors } = await openLiveSession(ctx, world, SEEN, { size: DESKTOP });
  // Only a tap asks for the permission and turns notifications on.
  await page.getByText('Notify me when a session waits').click();
  await page.waitForFunction(() => localStorage.getItem('vorby.notify') === '1');

  await sendPrompt(page, 'please ask permission to touch a file');
  await page.locator('.menu').waitFor({ timeout: 10000 });
  const away = 'cc-' + AWAY.slice(0, 8);
  world.tmux('send-keys', '-t', away, '-l', '--', 'please ask permission to touch a file');
  world.tmux('send-keys', '-t', away, 'Enter');
  // The stream is in order: once the other session's news is here, the one in view's was seen.
  await page.waitForFunction((tag) => window.__notes.some((n) => n.tag === tag), `menu-${AWAY}`, { timeout: 15000 });
  const notes = await page.evaluate(() => window.__notes);
  assert.deepEqual(
    notes.filter((n) => n.tag.startsWith('menu-')),
    [{ title: 'the one away: waiting for you', body: 'touch created-by-fake.txt', tag: `menu-${AWAY}` }],
  );
  assert.deepEqual(errors, []);
  await page.close();
});
