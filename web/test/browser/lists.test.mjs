// What the session list and a session's page call things: a session without an ai-title is named
// by its first prompt (the last message stays its preview), a subagent's transcript filed beside
// the sessions is no session, folder headers read as the home directory and keep the last
// folder, an unknown id is "not found", and a session just started is listed before it has
// written anything.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, openNewSessionDialog, PHONE, projectDir, shot, startFromDialog, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

// A real session whose last line is "[Request interrupted by user]" and whose first is a prompt.
const HAIKU = '7c560201-9e57-4e10-875f-8cc7afa3f63a';
// A real session of older Claude Code with two agent-*.jsonl files of sidechain lines beside it.
const RABBIT = 'cb2e607c-c758-415a-8b45-c49e4631906a';
const LOGIN = 'f1a00000-0000-4000-8000-000000000001';
const SEARCH = 'f2a00000-0000-4000-8000-000000000002';
const DEEP = '/src/company/product-with-a-long-name/worktrees';
let world;
let ctx;

before(async () => {
  world = await startWorld({
    fakeClaude: true,
    transcripts: {
      '-home-alice-proj': ['claude-live/transcripts/fake-api/-home-alice-proj/' + HAIKU + '.jsonl'],
      '-Users-dain-workspace-coderabbit-review-helper': [RABBIT, 'agent-ea02459f', 'agent-668b5ac2'].map(
        (f) => `transcripts/daaain__claude-code-log/test/test_data/real_projects/-Users-dain-workspace-coderabbit-review-helper/${f}.jsonl`,
      ),
    },
    // Two sibling worktrees under the home directory of this world.
    beforeServe(home) {
      for (const [sid, leaf, prompt] of [[LOGIN, 'feature-login', 'make login work'], [SEARCH, 'feature-search', 'make search work']]) {
        const cwd = home + DEEP + '/' + leaf;
        const dir = projectDir(join(home, '.claude/projects'), cwd);
        writeFileSync(join(dir, sid + '.jsonl'), turnLines(sid, prompt, 'Done.', cwd));
      }
    },
  });
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

const rowOf = (page, sid) => page.locator(`.srow[data-sid="${sid}"]`);

test('a session is named by its first prompt, its last message is the preview, the filter finds both', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  await page.goto(world.base + '/');
  const row = rowOf(page, HAIKU);
  await row.waitFor({ timeout: 10000 });
  assert.equal(await row.locator('.stitle').textContent(), 'write a haiku about tmux');
  assert.equal(await row.locator('.l3').textContent(), '[Request interrupted by user]');
  const filter = page.locator('input[aria-label="Filter sessions"]');
  for (const words of ['haiku', 'interrupted']) {
    await filter.fill(words);
    await row.waitFor({ timeout: 5000 });
    assert.equal(await page.locator('.srow').count(), 1, words);
  }
  await filter.fill('');
  assert.deepEqual(errors, []);
  await page.close();
});

test('sidechain transcripts beside the sessions are not sessions', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  await page.goto(world.base + '/');
  await rowOf(page, RABBIT).waitFor({ timeout: 10000 });
  const sids = await page.locator('.srow').evaluateAll((rows) => rows.map((r) => r.dataset.sid).sort());
  assert.deepEqual(sids, [HAIKU, LOGIN, SEARCH, RABBIT].sort());
  assert.equal(await page.locator('input[aria-label="Filter sessions"]').getAttribute('placeholder'), 'Filter 4 sessions');
  await page.close();
});

test('folder headers write home as ~ and keep the last folder of sibling worktrees', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  await page.goto(world.base + '/');
  const heads = page.locator('.group h2');
  await page.waitForFunction(() => [...document.querySelectorAll('.group h2')].some((h) => h.textContent.startsWith('~')), null, { timeout: 10000 });
  const texts = await heads.allTextContents();
  const login = texts.find((t) => t.endsWith('/feature-login'));
  const search = texts.find((t) => t.endsWith('/feature-search'));
  assert.ok(login && search, texts.join(' | '));
  for (const t of [login, search]) {
    assert.match(t, /^~\/src\/company\/.*…\/feature-/);
    assert.ok(t.length <= 44, t);
  }
  assert.ok(texts.includes('~/proj') || texts.includes('/home/alice/proj'), texts.join(' | '));
  await shot(page, 'folder-headers');
  await page.close();
});

test('an unknown session id is not found', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  await page.goto(world.base + '/s/0badc0de-0000-4000-8000-000000000000');
  await page.locator('.conv-empty', { hasText: 'Session not found' }).waitFor({ timeout: 15000 });
  await page.close();
});

test('a folder listing that answers late does not replace the path being typed', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  // Hold every listing (the dialog's start folder, and the home folder that the list asks for
  // on its own) until the user has typed: holding only the first one would let the dialog's
  // listing through whenever the list's request came first.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/dirs**', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(world.base + '/');
  await page.locator('button', { hasText: '+ New' }).click();
  const input = page.locator('.modal .pathrow input');
  await input.fill('/typed/by/hand');
  release();
  await page.locator('.modal .dirs .dir').first().waitFor({ timeout: 15000 });
  assert.equal(await input.inputValue(), '/typed/by/hand');
  await page.close();
});

test('a session started from the page is listed and named as new until its first prompt', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  const dir = join(world.home, 'proj');
  const dlg = await openNewSessionDialog(page, world, dir);
  // Start only once the dialog shows the folder, as a user would: one who sees another folder
  // there types theirs again. What was shown instead is printed, to find out why it happens.
  await dlg.locator('.dirs').waitFor({ timeout: 15000 });
  const input = dlg.locator('.pathrow input');
  for (let attempt = 1; ; attempt++) {
    const shown = await page
      .waitForFunction((want) => document.querySelector('.modal .pathrow input')?.value === want, dir, { timeout: 10000 })
      .then(() => null)
      .catch(async () => input.inputValue());
    if (shown === null) break;
    console.log(`new-session dialog showed ${JSON.stringify(shown)} instead of the typed folder (attempt ${attempt})`);
    assert.ok(attempt < 3, `the dialog kept showing ${shown}`);
    await input.fill(dir);
    await dlg.locator('.pathrow button').click();
  }
  const name = await startFromDialog(page, dlg, 30000);
  await page.locator('.conv-empty', { hasText: 'new session — send the first prompt' }).waitFor({ timeout: 15000 });
  // The list has its row, live, leading to the pane, before any transcript exists.
  const row = page.locator('.srow', { hasText: 'new session — send the first prompt' });
  await row.waitFor({ timeout: 15000 });
  assert.equal(await row.locator('.badge').textContent(), 'live');
  assert.equal(await row.getAttribute('href'), `/s/${name}`);
  await shot(page, 'new-session-pending');
  // The first prompt names it from then on.
  await page.locator('.composer textarea').fill('name me after this');
  await page.locator('.composer .send').click();
  await page.locator('.srow .stitle', { hasText: 'name me after this' }).waitFor({ timeout: 20000 });
  // The pending row goes with the next list the service answers (the two may meet in one).
  await page.locator('.srow', { hasText: 'new session — send the first prompt' }).waitFor({ state: 'detached', timeout: 10000 });
  assert.deepEqual(errors, []);
  await page.close();
});
