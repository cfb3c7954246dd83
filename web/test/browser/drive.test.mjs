// Driving a live session from the browser, against a real `vorby serve` and a private tmux
// server whose panes run the fake Claude Code (fake-claude.mjs): the composer's prompt reaches
// the pane and the reply streams back; the busy spinner and a permission menu show, and the
// menu is answered by a click; refusals say why; a pasted image is uploaded and sent; slash
// command output shows; the terminal tab shows the pane and types into it; a new session
// starts and opens; an offline session is resumed.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, openLiveSession, openNewSessionDialog, PHONE, projectDir, sendPrompt, serves, shot, startFromDialog, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

const SID = 'd1e00000-0000-4000-8000-00000000000a';
const OFF_SID = 'd2e00000-0000-4000-8000-00000000000b';
const GONE_SID = 'd3e00000-0000-4000-8000-00000000000c';
let world;
let ctx;
let cwd;
let can = {};

// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

before(async () => {
  world = await startWorld({ fakeClaude: true });
  cwd = join(world.home, 'proj');
  const dir = projectDir(world.projects, cwd);
  writeFileSync(join(dir, `${SID}.jsonl`), turnLines(SID, 'first prompt', 'First answer.', cwd));
  writeFileSync(join(dir, `${OFF_SID}.jsonl`), turnLines(OFF_SID, 'an offline session', 'Resting now.', cwd));
  // A session whose folder has since been deleted (it is never created here).
  const goneDir = projectDir(world.projects, join(world.home, 'gone'));
  writeFileSync(join(goneDir, `${GONE_SID}.jsonl`), turnLines(GONE_SID, 'work in a folder that went away', 'Folder gone later.', join(world.home, 'gone')));
  const post = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' };
  can = {
    sessions: await serves(world, '/sessions'),
    stream: await serves(world, `/jsonl/before?session=cc-${SID.slice(0, 8)}&before=1`),
    send: await serves(world, '/sendkeys', post),
    state: await serves(world, '/state?session=x'),
    upload: await serves(world, '/upload', { method: 'POST' }),
    start: await serves(world, '/start', post),
    takeover: await serves(world, '/takeover', { method: 'POST' }),
    new: await serves(world, '/new', { method: 'POST', body: 'x' }),
    dirs: await serves(world, '/dirs'),
    cmd: await serves(world, '/cmdresult?sid=x&since=0'),
  };
  if (can.send) world.startPane(SID, cwd);
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

const need = (t, ...keys) => {
  const missing = keys.filter((k) => !can[k]);
  if (missing.length) {
    t.skip(`not served yet: ${missing.join(', ')}`);
    return false;
  }
  return true;
};

const openLive = (size = PHONE) => openLiveSession(ctx, world, SID, { size });
const type = sendPrompt;

test('a prompt from the composer reaches the pane and the reply streams back', async (t) => {
  if (!need(t, 'sessions', 'stream', 'send', 'state')) return;
  const { page, errors } = await openLive();
  await type(page, 'hello from the browser');
  await page.locator('.busy .verb', { hasText: 'Pondering' }).waitFor({ timeout: 10000 });
  await shot(page, 'session-busy');
  await page.locator('.entry .md', { hasText: 'Echo: hello from the browser' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('.composer textarea').inputValue(), '', 'the composer is cleared after sending');
  await page.locator('.entry .prompt', { hasText: 'hello from the browser' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a permission menu shows as buttons; a refused prompt says why; a click answers the menu', async (t) => {
  if (!need(t, 'sessions', 'stream', 'send', 'state')) return;
  const { page, errors } = await openLive();
  await type(page, 'please ask permission to touch a file');
  const menu = page.locator('.menu');
  await menu.waitFor({ timeout: 10000 });
  assert.match(await menu.locator('.menu-title').textContent(), /Bash command|proceed/);
  assert.deepEqual(await menu.locator('.opt .lbl').allTextContents(), ['Yes', 'No']);
  await shot(page, 'session-menu');

  await type(page, 'typed while the menu waits');
  await page.locator('.refusal', { hasText: 'menu' }).waitFor();
  assert.equal(await page.locator('.composer textarea').inputValue(), 'typed while the menu waits', 'the refused text is kept');

  await menu.locator('.opt', { hasText: 'Yes' }).click();
  await page.locator('.entry .md', { hasText: 'Done, created the file.' }).waitFor({ timeout: 10000 });
  await menu.waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the Esc key of the key row interrupts a busy session', async (t) => {
  if (!need(t, 'sessions', 'stream', 'send', 'state')) return;
  const { page } = await openLive();
  await type(page, 'something long');
  await page.locator('.busy').waitFor({ timeout: 10000 });
  await page.locator('.composer .key[aria-label="Escape"]').click();
  await page.locator('.notice', { hasText: 'Request interrupted by user' }).last().waitFor({ timeout: 10000 });
  await page.close();
});

test('a pasted image is uploaded, sent with the prompt, and shown from the transcript', async (t) => {
  if (!need(t, 'sessions', 'stream', 'send', 'state', 'upload')) return;
  const { page, errors } = await openLive(DESKTOP);
  await page.locator('.composer textarea').focus();
  await page.evaluate((b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'shot.png', { type: 'image/png' }));
    document.querySelector('.composer textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, PNG.toString('base64'));
  await page.locator('.att').waitFor();
  await page.waitForFunction(() => !document.querySelector('.att.busy'));
  assert.equal(await page.locator('.att.err').count(), 0, 'the upload succeeded');
  await type(page, 'what is in this picture');
  await page.locator('.entry .md', { hasText: 'with 1 image' }).waitFor({ timeout: 15000 });
  const img = page.locator('.entry .img img').last();
  await img.waitFor();
  await page.waitForFunction((el) => el.complete && el.naturalWidth === 1, await img.elementHandle());
  assert.deepEqual(errors, []);
  await page.close();
});

test('a slash command shows its output', async (t) => {
  if (!need(t, 'sessions', 'stream', 'send', 'state', 'cmd')) return;
  const { page } = await openLive();
  await type(page, '/fakehelp');
  await page.locator('.cmdres strong', { hasText: 'one' }).waitFor({ timeout: 10000 });
  await page.close();
});

test('the terminal tab shows the pane and types into it', async (t) => {
  if (!need(t, 'sessions', 'send')) return;
  const page = await ctx.newPage();
  await page.setViewportSize(DESKTOP);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${SID}/term`);
  await page.locator('.term[data-status="open"]').waitFor({ timeout: 10000 });
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('for shortcuts'), null, { timeout: 10000 });
  await page.keyboard.type('typed in xterm');
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('typed in xterm'));
  assert.match(world.capture(`cc-${SID.slice(0, 8)}`), /typed in xterm/);
  await shot(page, 'terminal');
  await page.keyboard.press('Control+U');
  await page.keyboard.press('Backspace');
  assert.deepEqual(errors, []);
  await page.close();
});

test('an offline session is resumed in tmux', async (t) => {
  if (!need(t, 'sessions', 'stream', 'start', 'takeover', 'state')) return;
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  await page.goto(`${world.base}/s/${OFF_SID}`);
  await page.locator('.entry .md', { hasText: 'Resting now.' }).waitFor();
  await page.locator('.banner button', { hasText: 'Resume' }).click();
  await page.locator('.ssub .badge.live').waitFor({ timeout: 15000 });
  assert.equal(world.tmux('has-session', '-t', `cc-${OFF_SID.slice(0, 8)}`).status, 0);
  await page.close();
});

test('a session whose folder is gone says why it cannot resume and starts nothing', async (t) => {
  if (!need(t, 'sessions', 'stream', 'start', 'takeover', 'state', 'dirs')) return;
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  await page.goto(`${world.base}/s/${GONE_SID}`);
  await page.locator('.entry .md', { hasText: 'Folder gone later.' }).waitFor();
  await page.locator('.banner button', { hasText: 'Resume' }).click();
  const refusal = page.locator('.refusal', { hasText: 'Could not resume' });
  await refusal.waitFor({ timeout: 15000 });
  assert.equal((await refusal.textContent()).trim().replace(/\s+/g, ' ').startsWith(`Could not resume: the session's folder no longer exists: ${join(world.home, 'gone')}`), true, await refusal.textContent());
  assert.equal(await page.getByText('Resumed in tmux.').count(), 0);
  assert.notEqual(world.tmux('has-session', '-t', `=cc-${GONE_SID.slice(0, 8)}`).status, 0, 'no pane was started');

  // A new session offered in that folder says that it is gone instead of quietly moving home.
  await page.setViewportSize(DESKTOP);
  await page.locator('button', { hasText: '+ New' }).click();
  const dlg = page.locator('.modal');
  await dlg.locator('.banner.err', { hasText: `The folder ${join(world.home, 'gone')} cannot be opened` }).waitFor();
  assert.equal(await dlg.locator('.pathrow input').inputValue(), world.home);
  await page.close();
});

test('the tmux window gets its size back when the terminal of a phone closes', async (t) => {
  if (!need(t, 'sessions', 'stream', 'state')) return;
  const { page } = await openLive(PHONE);
  const size = () => world.tmux('display-message', '-p', '-t', `=cc-${SID.slice(0, 8)}:`, '#{window_width}x#{window_height}').stdout.trim();
  const was = size();
  await page.locator('.tabs button', { hasText: 'Terminal' }).click();
  await page.locator('.term[data-status="open"]').waitFor({ timeout: 15000 });
  for (let k = 0; k < 100 && size() === was; k++) await new Promise((r) => setTimeout(r, 100));
  assert.notEqual(size(), was, 'the phone terminal resizes the window while it is open');
  await page.close();
  for (let k = 0; k < 100 && size() !== was; k++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(size(), was);
});

test('a new session starts in the chosen folder and opens', async (t) => {
  if (!need(t, 'sessions', 'stream', 'new', 'dirs')) return;
  mkdirSync(join(cwd, 'sub-one'), { recursive: true });
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  const dlg = await openNewSessionDialog(page, world, cwd);
  await dlg.locator('.dir', { hasText: 'sub-one' }).click();
  await page.waitForFunction((want) => document.querySelector('.modal .pathrow input').value === want, join(cwd, 'sub-one'));
  await shot(page, 'new-session');
  const name = await startFromDialog(page, dlg, 20000);
  // The new pane runs Claude Code in the chosen folder; its terminal shows it.
  assert.equal(world.tmux('has-session', '-t', name).status, 0);
  await page.locator('.tabs button', { hasText: 'Terminal' }).click();
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('Fake Claude Code'), null, { timeout: 15000 });
  assert.deepEqual(errors, []);
  await page.close();
});

// A fresh session has written no transcript yet: the page knows it only by its pane, and its
// pane runs Claude Code under the shell that tmux started it with (this world's SHELL is sh).
test('a new session takes its first prompt from the composer', async (t) => {
  if (!need(t, 'sessions', 'stream', 'new', 'send', 'state')) return;
  const r = await fetch(`${world.base}/new`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ cwd, permission_mode: '', skip_permissions: false }),
  });
  const { session } = await r.json();
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  await page.goto(`${world.base}/s/${session}`);
  await page.locator('.ssub .badge.live').waitFor({ timeout: 15000 });
  await type(page, 'hello new session');
  await page.locator('.entry .md', { hasText: 'Echo: hello new session' }).waitFor({ timeout: 15000 });
  await page.close();
});
