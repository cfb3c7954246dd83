// The actions on a session from its header's menu, against a real `vorby serve` and a private
// tmux server whose panes run the fake Claude Code: Stop asks first, then ends Claude Code in
// its pane, and the session shows as not running; Rename names the session in the header and
// the list, refuses what cannot be a name, and an empty name gives Claude Code's title back;
// Archive takes the session out of the list ("Show archived" brings it back), search still finds
// it, and Unarchive puts it back; Export as Markdown downloads the whole conversation as
// "<title>.md"; the key row's Ctrl and Alt toggles hold for the next key or typed character,
// which reach the pane as tmux key names (C-Up, M-f).

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, openLiveSession, PHONE, projectDir, shot, startWorld, teardown, turnLines, watchErrors } from './harness.mjs';

const STOP_PHONE = 'a1c00000-0000-4000-8000-00000000000a';
const STOP_DESK = 'a2c00000-0000-4000-8000-00000000000b';
const NAMED = 'a3c00000-0000-4000-8000-00000000000c';
const ARCH = { phone: 'a4c00000-0000-4000-8000-00000000000d', desktop: 'a5c00000-0000-4000-8000-00000000000e' };
const EXPORTED = 'a6c00000-0000-4000-8000-00000000000f';
const MODS = { phone: 'a7c00000-0000-4000-8000-000000000010', desktop: 'a8c00000-0000-4000-8000-000000000011' };
let world;
let ctx;
let cwd;

before(async () => {
  // The transcripts are in place before the service starts, as on a machine that has sessions.
  const write = (home) => {
    cwd = join(home, 'proj');
    const dir = projectDir(join(home, '.claude/projects'), cwd);
    for (const [name, sid] of Object.entries(ARCH))
      writeFileSync(join(dir, `${sid}.jsonl`), turnLines(sid, `put away ${name}`, `Quokkaword ${name} answer.`, cwd));
    writeFileSync(join(dir, `${EXPORTED}.jsonl`), turnLines(EXPORTED, 'Explain the ```fence``` trick', 'Use a **longer** fence.', cwd));
    for (const sid of [STOP_PHONE, STOP_DESK, NAMED, ...Object.values(MODS)])
      writeFileSync(join(dir, `${sid}.jsonl`), turnLines(sid, 'first prompt', 'First answer.', cwd));
  };
  world = await startWorld({ fakeClaude: true, beforeServe: write });
  for (const sid of [...Object.values(MODS), STOP_PHONE, STOP_DESK]) world.startPane(sid, cwd);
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
    await page.getByRole('menu', { name: 'Session actions' }).waitFor();
    await shot(page, 'session-actions');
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

for (const [size, name] of [
  [PHONE, 'phone'],
  [DESKTOP, 'desktop'],
]) {
  test(`Rename names the session in its header and the list (${name})`, async () => {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(`${world.base}/s/${NAMED}`);
    await page.locator('.entry .md', { hasText: 'First answer.' }).waitFor();
    await page.getByRole('button', { name: 'Session actions' }).click();
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    const dlg = page.getByRole('dialog', { name: 'Rename session' });
    const input = dlg.getByRole('textbox', { name: 'Name (empty for Claude Code’s title)' });
    await input.fill('line one\nline two'.replace('\n', '\u0007'));
    await dlg.getByRole('button', { name: 'Save' }).click();
    await dlg.getByRole('alert').filter({ hasText: 'Cannot rename: title has control characters.' }).waitFor();
    await input.fill('x'.repeat(201));
    await dlg.getByRole('button', { name: 'Save' }).click();
    await dlg.getByRole('alert').filter({ hasText: 'Cannot rename: title is longer than 200 characters.' }).waitFor();

    await input.fill(`Release notes ${name}`);
    if (name === 'phone') await shot(page, 'session-rename');
    await input.press('Enter');
    await dlg.waitFor({ state: 'detached' });
    await page.locator('.refusal.ok', { hasText: `Renamed to “Release notes ${name}”.` }).waitFor();
    await page.locator('.shead .stitle', { hasText: `Release notes ${name}` }).waitFor();
    const rows = await (await fetch(`${world.base}/sessions`)).json();
    assert.equal(rows.find((r) => r.session_id === NAMED).title, `Release notes ${name}`);
    if (name === 'desktop') await page.locator('.srow .stitle', { hasText: `Release notes ${name}` }).waitFor();
    else {
      await page.getByRole('button', { name: 'Back to sessions' }).click();
      await page.locator('.srow .stitle', { hasText: `Release notes ${name}` }).waitFor();
      await page.goBack();
    }

    // An empty name: the first prompt titles it again.
    await page.getByRole('button', { name: 'Session actions' }).click();
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    assert.equal(await input.inputValue(), `Release notes ${name}`);
    await input.fill('');
    await dlg.getByRole('button', { name: 'Save' }).click();
    await page.locator('.refusal.ok', { hasText: 'The name is cleared: Claude Code’s title shows again.' }).waitFor();
    await page.locator('.shead .stitle', { hasText: 'first prompt' }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
}

for (const [size, name] of [
  [PHONE, 'phone'],
  [DESKTOP, 'desktop'],
]) {
  test(`Archive hides the session from the list, search still finds it, Unarchive brings it back (${name})`, async () => {
    const sid = ARCH[name];
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    const row = page.locator(`.srow[data-sid="${sid}"]`);
    await page.goto(`${world.base}/s/${sid}`);
    await page.locator('.entry .md', { hasText: `Quokkaword ${name} answer.` }).waitFor();
    await page.getByRole('button', { name: 'Session actions' }).click();
    await page.getByRole('menuitem', { name: 'Archive' }).click();
    await page.locator('.refusal.ok', { hasText: 'Archived: the list leaves it out (Show archived brings it back); search still finds it.' }).waitFor();
    const rows = await (await fetch(`${world.base}/sessions`)).json();
    assert.equal(rows.find((r) => r.session_id === sid).archived, true);

    await page.goto(`${world.base}/`);
    await page.locator('.srow').first().waitFor();
    assert.equal(await row.count(), 0, 'an archived session is not listed');
    const toggle = page.getByRole('checkbox', { name: 'Show archived (1)' });
    await toggle.check();
    await row.waitFor();
    assert.match(await row.textContent(), /archived/);
    assert.match(page.url(), /larch=1/);
    if (name === 'phone') await shot(page, 'list-archived');
    await toggle.uncheck();
    await row.waitFor({ state: 'detached' });

    await page.goto(`${world.base}/v/search?q=${encodeURIComponent(`Quokkaword ${name}`)}`);
    await page.locator(`.sgroup[data-sid="${sid}"] .shit`).waitFor({ timeout: 15000 });

    await page.goto(`${world.base}/s/${sid}`);
    await page.locator('.entry .md', { hasText: `Quokkaword ${name} answer.` }).waitFor();
    await page.getByRole('button', { name: 'Session actions' }).click();
    await page.getByRole('menuitem', { name: 'Unarchive' }).click();
    await page.locator('.refusal.ok', { hasText: 'Unarchived: the session is back in the list.' }).waitFor();
    await page.goto(`${world.base}/`);
    await row.waitFor();
    assert.equal(await page.getByRole('checkbox', { name: /Show archived/ }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

for (const [size, name] of [
  [PHONE, 'phone'],
  [DESKTOP, 'desktop'],
]) {
  test(`Export as Markdown downloads the conversation as <title>.md (${name})`, async () => {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(`${world.base}/s/${EXPORTED}`);
    await page.locator('.entry .md', { hasText: 'Use a longer fence.' }).waitFor();
    await page.getByRole('button', { name: 'Session actions' }).click();
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('menuitem', { name: 'Export as Markdown' }).click()]);
    assert.equal(download.suggestedFilename(), 'Explain the ```fence``` trick.md');
    const text = readFileSync(await download.path(), 'utf8');
    const lines = text.split('\n');
    assert.equal(lines[0], '# Explain the ```fence``` trick');
    assert.equal(lines[2], `Claude Code session \`${EXPORTED}\` in \`${cwd}\``);
    assert.match(text, /\n## You · \d{4}-\d\d-\d\d \d\d:\d\d UTC\n\nExplain the ```fence``` trick\n/);
    assert.match(text, /\n## Claude · [^\n]+\n\nUse a \*\*longer\*\* fence\.\n$/);
    assert.deepEqual(errors, []);
    await page.close();
  });
}

for (const [size, name] of [
  [PHONE, 'phone'],
  [DESKTOP, 'desktop'],
]) {
  test(`Ctrl and Alt on the key row hold for the next key or character (${name})`, async () => {
    const { page, errors } = await openLiveSession(ctx, world, MODS[name], { size });
    const sent = [];
    page.on('request', (r) => r.url().endsWith('/sendkeys') && sent.push(r.postDataJSON()));
    // The keys of the /sendkeys request that `act` makes.
    const keysSent = async (act) => {
      const [req] = await Promise.all([page.waitForRequest((r) => r.url().endsWith('/sendkeys')), act()]);
      return req.postDataJSON().keys;
    };
    const ctrl = page.getByRole('button', { name: 'Ctrl', exact: true });
    const alt = page.getByRole('button', { name: 'Alt', exact: true });
    const prompt = page.getByRole('textbox', { name: 'Prompt' });
    assert.equal(await ctrl.getAttribute('aria-pressed'), 'false');

    await ctrl.click();
    assert.equal(await ctrl.getAttribute('aria-pressed'), 'true');
    if (name === 'phone') await shot(page, 'keys-ctrl-held');
    assert.deepEqual(await keysSent(() => page.getByRole('button', { name: 'Up', exact: true }).click()), ['C-Up']);
    assert.equal(await ctrl.getAttribute('aria-pressed'), 'false', 'a modifier holds for one key');

    await alt.click();
    await prompt.focus();
    assert.deepEqual(await keysSent(() => page.keyboard.type('f')), ['M-f']);
    assert.equal(await prompt.inputValue(), '', 'the character went to the pane, not into the prompt');
    assert.equal(await alt.getAttribute('aria-pressed'), 'false');

    await ctrl.click();
    await alt.click();
    assert.deepEqual(await keysSent(() => page.getByRole('button', { name: 'Enter', exact: true }).click()), ['C-M-Enter']);

    // Tapped twice, a toggle lets go: typing is text again.
    await ctrl.click();
    await ctrl.click();
    await prompt.focus();
    await page.keyboard.type('x');
    assert.equal(await prompt.inputValue(), 'x');
    assert.equal(sent.length, 3);
    await prompt.fill('');

    // Every key, the toggles included, still fits the screen.
    const right = await page.evaluate(() => Math.max(...[...document.querySelectorAll('.composer .key')].map((e) => e.getBoundingClientRect().right)));
    assert.ok(right <= size.width, `the key row ends at ${right} px`);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
