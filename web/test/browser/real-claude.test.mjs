// The browser against the real Claude Code (the pinned version the end-to-end tests use),
// offline against the fake Messages API of tests/e2e: a session started from the new-session
// dialog opens; Claude Code's start-up menu (no numbers) shows its question and explanation and
// is answered by a click; a prompt typed in the composer reaches Claude Code and its reply
// appears; a permission prompt appears as a card that shows the tool, the description and the
// command, with buttons, and a click lets the command run. Claude Code started by hand in tmux in
// a folder it does not trust is listed as waiting while it asks, is answered from its page, and
// then is one session.
//
// Skipped when Claude Code cannot be had (no cache and no registry) and VORBY_REQUIRE_CLAUDE is
// not set.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, openNewSessionDialog, PHONE, ROOT, shot, startFromDialog, startWorld, teardown, watchErrors } from './harness.mjs';

const E2E = join(ROOT, 'tests/e2e');
let world;
let ctx;
let api;
let claude = '';
let why = '';

/** The pinned Claude Code, installed into the shared cache on first use by the e2e harness. */
function claudeCode() {
  const r = spawnSync('python3', ['-c', `import sys; sys.path.insert(0, ${JSON.stringify(E2E)}); import harness; print(harness.claude_code_bin())`], { encoding: 'utf8', timeout: 600000 });
  if (r.status !== 0) {
    why = 'Claude Code is not available: ' + (r.stderr || '').trim().split('\n').pop();
    return '';
  }
  return r.stdout.trim();
}

/** The fake Messages API; resolves to its base URL. */
function startApi() {
  return new Promise((resolve, reject) => {
    api = spawn('python3', [join(E2E, 'fake_api.py')], { stdio: ['ignore', 'pipe', 'inherit'] });
    api.once('error', reject);
    api.stdout.once('data', (d) => resolve(`http://127.0.0.1:${String(d).trim()}`));
  });
}

before(async () => {
  claude = claudeCode();
  if (!claude) {
    if (process.env.VORBY_REQUIRE_CLAUDE) throw new Error(why);
    return;
  }
  const url = await startApi();
  const key = 'sk-ant-api03-vorby-e2e-dummy-key-0000000000';
  world = await startWorld({
    env: { ANTHROPIC_API_KEY: key, ANTHROPIC_BASE_URL: url, DISABLE_AUTOUPDATER: '1', TERM: 'xterm-256color' },
    beforeServe(home) {
      // `claude` on the PATH is the real one.
      writeFileSync(join(home, 'bin', 'claude'), `#!/bin/sh\nexec "${claude}" "$@"\n`, { mode: 0o755 });
      writeFileSync(join(home, '.profile'), `export PATH="${join(home, 'bin')}:${dirname(process.execPath)}:$PATH"\n`);
      // Onboarding done and the dummy key approved, so Claude Code starts without questions;
      // the default permission mode, so a command asks first.
      writeFileSync(join(home, '.claude.json'), JSON.stringify({
        hasCompletedOnboarding: true,
        customApiKeyResponses: { approved: [key.slice(-20)], rejected: [] },
        projects: {},
      }));
      writeFileSync(join(home, '.claude', 'settings.json'), JSON.stringify({ permissions: { defaultMode: 'default' } }));
    },
  });
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop(), () => api?.kill()));

test('the real Claude Code: started from the browser, a prompt, a reply, a permission menu', { timeout: 240000 }, async (t) => {
  if (!claude) return t.skip(why);
  const proj = join(world.home, 'realproj');
  mkdirSync(proj, { recursive: true });
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  const name = await startFromDialog(page, await openNewSessionDialog(page, world, proj), 30000);

  // Claude Code first asks whether auto mode should become the default: a menu without
  // numbers. "No, keep manual mode" is picked by a click.
  const menu = page.locator('.menu');
  await menu.waitFor({ timeout: 60000 });
  assert.equal(await menu.locator('.menu-title').textContent(), 'Make auto mode your default permission mode?');
  assert.match(await menu.locator('.menu-ctx').textContent(), /^Auto mode lets Claude handle permission prompts automatically\./);
  await shot(page, 'real-claude-auto-mode');
  await menu.locator('.opt', { hasText: 'No, keep manual mode' }).click();
  await menu.waitFor({ state: 'detached', timeout: 30000 });

  await page.locator('.composer textarea').fill('hello from the browser');
  await page.locator('.composer .send').click();
  await page.locator('.entry .md', { hasText: 'Echo: hello from the browser' }).waitFor({ timeout: 60000 });
  await shot(page, 'real-claude-reply');

  await page.locator('.composer textarea').fill('RUN: touch made-in-browser.txt');
  await page.locator('.composer .send').click();
  await menu.waitFor({ timeout: 60000 });
  assert.match(await menu.locator('.menu-title').textContent(), /proceed/);
  // What is to be approved: the tool, the description the model gave, the command itself.
  assert.equal(await menu.locator('.ctx-tool').textContent(), 'Bash command');
  assert.deepEqual(await menu.locator('.ctx-line').allTextContents(), ['Run touch made-in-browser.txt']);
  assert.equal(await menu.locator('pre.ctx-code code').textContent(), 'touch made-in-browser.txt');
  await shot(page, 'real-claude-menu');
  await menu.locator('.opt', { hasText: /^\s*1?\s*Yes\s*$/ }).first().click();
  await page.locator('.entry .md', { hasText: 'Done.' }).waitFor({ timeout: 60000 });
  assert.ok(existsSync(join(proj, 'made-in-browser.txt')), 'the command ran');
  assert.equal(world.tmux('has-session', '-t', name).status, 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the real Claude Code started by hand in tmux, asking to trust its folder, is listed and answered', { timeout: 240000 }, async (t) => {
  if (!claude) return t.skip(why);
  const proj = join(world.home, 'byhand');
  mkdirSync(proj, { recursive: true });
  const r = world.tmux('new-session', '-d', '-s', 'byhand', '-x', '120', '-y', '40', '-c', proj, 'claude');
  assert.equal(r.status, 0, r.stderr);
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(world.base + '/');
  const row = page.locator('.srow', { hasText: 'Claude Code asks whether to trust this folder' });
  await row.waitFor({ timeout: 60000 });
  await row.locator('.state', { hasText: 'waiting for you' }).waitFor({ timeout: 15000 });
  await row.click();
  await page.waitForURL(/\/s\/byhand$/);
  const menu = page.locator('.menu');
  await menu.locator('.opt', { hasText: 'Yes, I trust this folder' }).waitFor({ timeout: 15000 });
  assert.match(await menu.locator('.menu-ctx').textContent(), /^Accessing workspace:/);
  await shot(page, 'real-claude-trust');
  await menu.locator('.opt', { hasText: 'Yes, I trust this folder' }).click();

  // Past the question, Claude Code goes on in the same pane; its first answer makes it a
  // session of its own, listed once.
  // (The auto-mode question comes only once per home: the first test may have answered it.)
  const next = page.locator('.menu .opt', { hasText: 'No, keep manual mode' });
  const turn = page.locator('.shead .state', { hasText: 'your turn' });
  await Promise.race([next.waitFor({ timeout: 60000 }), turn.waitFor({ timeout: 60000 })]);
  if (await next.count()) await next.click();
  await turn.waitFor({ timeout: 30000 });
  await page.locator('.composer textarea').fill('hello after trusting');
  await page.locator('.composer .send').click();
  await page.locator('.entry .md', { hasText: 'Echo: hello after trusting' }).waitFor({ timeout: 60000 });
  await page.waitForURL((u) => !u.pathname.endsWith('/s/byhand'), { timeout: 30000 });
  const rows = (await (await fetch(`${world.base}/sessions`)).json()).filter((x) => x.tmux === 'byhand');
  assert.equal(rows.length, 1, JSON.stringify(rows));
  assert.equal(rows[0].trust, undefined);
  assert.equal(new URL(page.url()).pathname, `/s/${rows[0].session_id}`);
  assert.deepEqual(errors, []);
  await page.close();
});
