// The composer completes what the session's Claude Code and folder offer, against a real
// `vorby serve` whose pane runs the fake Claude Code: "/" at the start of the prompt lists the
// slash commands (built-in ones and the project's own, with their descriptions), "@" the files
// of the session's folder matched as typed (never .git, node_modules or what a link outside
// leads to). Arrows move, Tab or Enter takes, Esc closes; on a touch phone every choice is at
// least 40 px high and a tap takes it.

import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, openLiveSession, PHONE, projectDir, shot, startWorld, teardown, turnLines } from './harness.mjs';

const SID = { desktop: 'c0c00001-0000-4000-8000-000000000001', phone: 'c0c00002-0000-4000-8000-000000000002' };
let world;
let desk;
let phone;

before(async () => {
  const write = (home) => {
    const cwd = join(home, 'proj');
    const put = (rel, text = 'x\n') => {
      mkdirSync(dirname(join(cwd, rel)), { recursive: true });
      writeFileSync(join(cwd, rel), text);
    };
    for (const f of ['src/main.cpp', 'src/components/Composer.tsx', 'README.md', 'node_modules/pkg/main.js', '.git/HEAD']) put(f);
    put('.claude/commands/deploy.md', '---\ndescription: Ship the build\n---\nDeploy it.\n');
    mkdirSync(join(home, 'outside'), { recursive: true });
    writeFileSync(join(home, 'outside/main-secret.txt'), 'secret\n');
    symlinkSync(join(home, 'outside'), join(cwd, 'elsewhere'));
    const dir = projectDir(join(home, '.claude/projects'), cwd);
    for (const sid of Object.values(SID)) writeFileSync(join(dir, `${sid}.jsonl`), turnLines(sid, 'first prompt', 'First answer.', cwd));
  };
  world = await startWorld({ fakeClaude: true, beforeServe: write });
  for (const sid of Object.values(SID)) world.startPane(sid, join(world.home, 'proj'));
  desk = await browser();
  phone = await browser({ viewport: PHONE, hasTouch: true, isMobile: true });
});

after(() => teardown(() => desk?.close(), () => phone?.close(), () => world?.stop()));

// The choice of that exact name ("/compact" is not "/autocompact").
const item = (page, name) =>
  page.locator('.compl-item', { has: page.locator('.compl-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`) }) });
const names = (page) => page.locator('.compl .compl-item .compl-name').allTextContents();
const chosen = (page) => page.locator('.compl .compl-item[aria-selected="true"] .compl-name').textContent();

test('slash commands and files complete from the keyboard (desktop)', async () => {
  const { page, errors } = await openLiveSession(desk, world, SID.desktop, { size: DESKTOP });
  const box = page.locator('.composer textarea');
  await box.click();
  await page.keyboard.type('/dep');
  const deploy = item(page, '/deploy');
  await deploy.waitFor();
  assert.equal(await deploy.locator('.compl-desc').textContent(), 'Ship the build');
  assert.equal(await deploy.locator('.compl-src').textContent(), 'project');
  await page.keyboard.press('Tab');
  assert.equal(await box.inputValue(), '/deploy ');
  assert.equal(await page.locator('.compl').count(), 0);

  // The built-in commands, moved through with the arrows; Esc closes and leaves the text.
  await box.fill('');
  await page.keyboard.type('/co');
  await item(page, '/compact').waitFor();
  const listed = await names(page);
  // Names that start with what is typed first, then names that hold it.
  assert.deepEqual(listed.slice(0, 6), ['/code-review', '/color', '/compact', '/config', '/context', '/copy']);
  assert.ok(listed.includes('/autocompact'), listed.join(' '));
  assert.equal(await chosen(page), '/code-review');
  await page.keyboard.press('ArrowDown');
  assert.equal(await chosen(page), '/color');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await chosen(page), listed[listed.length - 1]);
  await shot(page, 'complete-commands');
  await page.keyboard.press('Escape');
  await page.locator('.compl').waitFor({ state: 'detached' });
  assert.equal(await box.inputValue(), '/co');

  // Files of the session's folder after an "@", matched as typed; Enter takes one and sends nothing.
  await box.fill('');
  await page.keyboard.type('fix @src/ma');
  await page.locator('.compl[aria-busy="false"]').waitFor();
  assert.deepEqual(await names(page), ['src/main.cpp']);
  await shot(page, 'complete-files');
  await page.keyboard.press('Enter');
  assert.equal(await box.inputValue(), 'fix @src/main.cpp ');
  await page.keyboard.type('and @main');
  await page.locator('.compl[aria-busy="false"]').waitFor();
  await item(page, 'src/main.cpp').waitFor();
  // Neither the copy in node_modules nor the file a link out of the folder leads to.
  assert.deepEqual(await names(page), ['src/main.cpp']);
  await box.fill('@node_modules');
  await page.locator('.compl-empty', { hasText: 'No file matches @node_modules.' }).waitFor();

  // Enter on a command typed in full sends it rather than completing it again.
  await box.fill('');
  await page.keyboard.type('/clear');
  await page.locator('.compl[aria-busy="false"]').waitFor();
  assert.equal(await chosen(page), '/clear');
  await page.keyboard.press('Enter');
  await page.locator('.entry', { hasText: '/clear' }).waitFor();
  assert.equal(await box.inputValue(), '');
  assert.deepEqual(errors, []);
});

test('a tap takes a completion, each at least 40 px high (phone)', async () => {
  const { page, errors } = await openLiveSession(phone, world, SID.phone, { size: PHONE });
  const box = page.locator('.composer textarea');
  await box.tap();
  await page.keyboard.type('@');
  await item(page, 'src/').waitFor();
  const heights = await page.locator('.compl-item').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height));
  assert.ok(heights.length > 0 && Math.min(...heights) >= 40, `choice heights ${heights.join(', ')}`);
  const right = await page.locator('.compl').evaluate((e) => e.getBoundingClientRect().right);
  assert.ok(right <= PHONE.width, `the menu ends at ${right} px`);
  await shot(page, 'complete-files-phone');
  await item(page, 'src/').tap();
  assert.equal(await box.inputValue(), '@src/');
  // A folder taken goes on to its files.
  await item(page, 'src/main.cpp').tap();
  assert.equal(await box.inputValue(), '@src/main.cpp ');

  await box.fill('');
  await page.keyboard.type('/dep');
  await item(page, '/deploy').tap();
  assert.equal(await box.inputValue(), '/deploy ');
  await shot(page, 'complete-commands-phone');
  assert.deepEqual(errors, []);
});
