// One state per session, against a real `vorby serve` and the fake Claude Code: a session
// running in the user's own tmux session (not named cc-…) shows what its pane shows, and the
// list row, the session's header and the page title say the same single word through a
// prompt, a menu answered "No", and a busy spinner. Then the "needs you" view: the number of
// sessions waiting in the title and on the icon, the state chips, and why notifications
// cannot be turned on when the browser blocks them.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, PHONE, projectDir, shot, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

const OWN = 'e1a00000-0000-4000-8000-00000000000a'; // runs in tmux session "webapp"
const CANON = 'e2b00000-0000-4000-8000-00000000000b'; // runs in cc-e2b00000
const BROKEN = 'e3c00000-0000-4000-8000-00000000000c'; // offline, stopped on an API error
const RESTING = 'e4d00000-0000-4000-8000-00000000000d'; // offline, answered long ago

let world;
let ctx;
let cwd;

function errorTranscript(sid) {
  const ts = new Date(Date.now() - 3600_000).toISOString();
  const base = { sessionId: sid, cwd, timestamp: ts, isSidechain: false };
  return [
    { ...base, type: 'user', uuid: crypto.randomUUID(), message: { role: 'user', content: 'deploy it' } },
    { ...base, type: 'assistant', uuid: crypto.randomUUID(), message: { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'text', text: 'API Error: 529 overloaded' }] } },
  ].map((l) => JSON.stringify(l)).join('\n') + '\n';
}

before(async () => {
  // A long enough spinner to be seen by the list's poll.
  world = await startWorld({ fakeClaude: true, env: { FAKE_CLAUDE_BUSY_MS: '12000' } });
  cwd = join(world.home, 'proj');
  const dir = projectDir(world.projects, cwd);
  writeFileSync(join(dir, `${OWN}.jsonl`), turnLines(OWN, 'own tmux prompt', 'Answer in webapp.', cwd));
  writeFileSync(join(dir, `${CANON}.jsonl`), turnLines(CANON, 'canonical prompt', 'Answer in cc.', cwd));
  writeFileSync(join(dir, `${BROKEN}.jsonl`), errorTranscript(BROKEN));
  writeFileSync(join(dir, `${RESTING}.jsonl`), turnLines(RESTING, 'old prompt', 'Old answer.', cwd));
  const r = world.tmux('new-session', '-d', '-s', 'webapp', '-x', '120', '-y', '40', '-c', cwd, 'claude', '--resume', OWN);
  assert.equal(r.status, 0, r.stderr);
  world.startPane(CANON, cwd);
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

// Types a line into a pane as its user would.
function typeInPane(target, text) {
  world.tmux('send-keys', '-t', target, '-l', text);
  world.tmux('send-keys', '-t', target, 'Enter');
}

/** Polls `read` in the page until it gives `want` (compared deeply), then asserts it. */
async function until(page, read, arg, want, timeout = 30000) {
  const deadline = Date.now() + timeout;
  let got;
  for (;;) {
    got = await page.evaluate(read, arg);
    try {
      assert.deepEqual(got, want);
      return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Every state word the row and the header show, and whether the title carries the header's.
function stateWords(sid) {
  const texts = (root, sel) => (root ? [...root.querySelectorAll(sel)].map((e) => e.textContent.trim()) : null);
  const row = document.querySelector(`.srow[data-sid="${sid}"]`);
  const header = document.querySelector('.ssub');
  const headerWords = texts(header, '.state, .pane');
  return {
    row: texts(row, '.l2 .state, .l2 .pane'),
    header: headerWords,
    title: !!headerWords?.length && document.title.includes(` · ${headerWords[0]} · `),
  };
}

test('a session in the user\'s own tmux session shows its pane\'s state, one word in list, header and title', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${OWN}`);
  await page.locator('.entry .md', { hasText: 'Answer in webapp.' }).waitFor();
  const expect = (word) => until(page, stateWords, OWN, { row: [word], header: [word], title: true });

  // Claude answered and the pane waits at its prompt.
  await expect('your turn');
  assert.equal(await page.locator(`.srow[data-sid="${OWN}"] .badge`).textContent(), 'live');

  typeInPane('webapp', 'please ask permission to touch a file');
  await expect('waiting for you');
  await page.locator('.menu').waitFor();
  await shot(page, 'state-menu-own-tmux');

  // "No": the transcript's last line is fresh (a guess of "working"), but the pane waits for
  // input, and that is the user's turn at once.
  typeInPane('webapp', '2');
  await expect('your turn');

  typeInPane('webapp', 'take your time');
  await expect('working');
  await page.locator('.busy .verb', { hasText: 'Pondering' }).waitFor();
  await expect('your turn');
  assert.deepEqual(errors, []);
  await page.close();
});

test('only sessions waiting at a menu show in the title and on the icon; the chips narrow the list', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  // Record what the page asks of the app badge (a page that is not an installed app has none).
  await page.addInitScript(() => {
    window.__badges = [];
    navigator.setAppBadge = async (n) => void window.__badges.push(n);
    navigator.clearAppBadge = async () => void window.__badges.push(0);
  });
  const errors = watchErrors(page);
  await page.goto(`${world.base}/`);
  const badge = () => ({
    title: document.title,
    badge: window.__badges.at(-1) ?? 0,
    // The icon carries the count as a drawn image; without one it is the plain icon file.
    favicon: document.querySelector('link[rel="icon"]').href.startsWith('data:image/png') ? 'counted' : 'plain',
  });
  const visible = () => [...document.querySelectorAll('.srow')].map((e) => e.dataset.sid).sort();
  const chip = (name) => page.locator(`.chip[data-chip="${name}"]`);
  const chipText = (name) => {
    const c = document.querySelector(`.chip[data-chip="${name}"]`);
    return c && [...c.childNodes].map((n) => n.textContent.trim()).join(' ');
  };

  // Both live sessions have answered and wait at their prompts: the user's turn, not a menu
  // that blocks them, so nothing is counted; the offline ones wait for nobody.
  await until(page, chipText, 'turn', 'Your turn 2');
  assert.equal(await page.evaluate(chipText, 'waiting'), 'Waiting 0');
  assert.deepEqual(await page.evaluate(badge), { title: 'vorby', badge: 0, favicon: 'plain' });
  await chip('turn').click();
  await until(page, visible, null, [OWN, CANON].sort());
  await chip('error').click();
  await until(page, visible, null, [BROKEN]);
  await chip('error').click();
  await until(page, visible, null, [OWN, CANON, BROKEN, RESTING].sort());

  // A permission menu: that session waits for the user, and only it is counted.
  typeInPane('webapp', 'please ask permission to touch a file');
  await until(page, badge, null, { title: '(1) vorby', badge: 1, favicon: 'counted' });
  assert.equal(await page.evaluate(chipText, 'waiting'), 'Waiting 1');
  await chip('waiting').click();
  await until(page, visible, null, [OWN]);
  await shot(page, 'state-chips-waiting');
  await chip('waiting').click();

  // Another starts working while the menu waits.
  typeInPane(`cc-${CANON.slice(0, 8)}`, 'a long job');
  await chip('working').click();
  await until(page, visible, null, [CANON]);
  await chip('working').click();
  // The menu answered ("No"): nothing waits any more.
  typeInPane('webapp', '2');
  await until(page, badge, null, { title: 'vorby', badge: 0, favicon: 'plain' });
  await until(page, chipText, 'turn', 'Your turn 2');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a session that is not running offers no keys or prompt, and says how to go on', async () => {
  for (const size of [PHONE, DESKTOP]) {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(`${world.base}/s/${RESTING}`);
    await page.locator('.entry .md', { hasText: 'Old answer.' }).waitFor();
    await page.locator('.banner', { hasText: 'This session is not running.' }).waitFor();
    const keys = page.locator('.composer .key');
    assert.ok((await keys.count()) > 0);
    for (const k of await keys.all()) assert.equal(await k.isDisabled(), true, await k.textContent());
    const box = page.locator('.composer textarea');
    assert.equal(await box.isDisabled(), true);
    assert.equal(await box.getAttribute('placeholder'), 'Not running — resume to send');
    await shot(page, 'state-offline-session');
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('when the browser blocks notifications the list says how to allow them', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  await page.addInitScript(() => {
    Object.defineProperty(Notification, 'permission', { get: () => 'denied' });
  });
  await page.goto(`${world.base}/`);
  const note = page.locator('.side-foot .notify-blocked');
  await note.waitFor({ timeout: 10000 });
  assert.match(await note.textContent(), /blocked for this site.*site settings.*Allow/);
  assert.equal(await page.locator('.side-foot input[type="checkbox"]').isDisabled(), true);
  await page.close();
});
