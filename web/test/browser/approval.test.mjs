// Answering Claude Code's dialogs from the browser, against a real `vorby serve` and the fake
// Claude Code (fake-claude.mjs), which draws its dialogs as Claude Code 2.1 does: the approval
// card shows what it asks about (the tool, the description, the command as code, an edit's
// diff), so that a phone does not approve blind; the service's own words (menu actions, the
// slider's title) read in the browser's language; the effort slider moves with ←/→ buttons.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { browser, openLiveSession, projectDir, sendPrompt, shot, startWorld, teardown, turnLines } from './harness.mjs';

const SID = 'a9e00000-0000-4000-8000-00000000000c';
const CJK = /[\u3400-\u9fff]/;
let world;
let ctx;
let zh;

before(async () => {
  world = await startWorld({ fakeClaude: true });
  const cwd = join(world.home, 'proj');
  const dir = projectDir(world.projects, cwd);
  writeFileSync(join(dir, `${SID}.jsonl`), turnLines(SID, 'first prompt', 'First answer.', cwd));
  world.startPane(SID, cwd);
  ctx = await browser({ locale: 'en-US' });
  zh = await browser({ locale: 'zh-CN' });
});

after(() => teardown(() => ctx?.close(), () => zh?.close(), () => world?.stop()));

const openLive = (context = ctx) => openLiveSession(context, world, SID);
const type = sendPrompt;

test('a command\'s approval card shows the tool, its description and the command as code', async () => {
  const { page, errors } = await openLive();
  await type(page, 'please ask permission to touch a file');
  const menu = page.locator('.menu');
  await menu.waitFor({ timeout: 10000 });
  assert.equal(await menu.locator('.menu-title').textContent(), 'Do you want to proceed?');
  assert.equal(await menu.locator('.ctx-tool').textContent(), 'Bash command');
  assert.deepEqual(await menu.locator('.ctx-line').allTextContents(), ['Create an empty file']);
  assert.equal(await menu.locator('pre.ctx-code code').textContent(), 'touch created-by-fake.txt');
  await shot(page, 'approval-command');
  await menu.locator('.opt', { hasText: 'Yes' }).click();
  await menu.waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a command with a right-to-left override reads in its real order on the approval card', async () => {
  const { page, errors } = await openLive();
  await type(page, 'please run the reversed command');
  const menu = page.locator('.menu');
  await menu.waitFor({ timeout: 10000 });
  const code = await menu.locator('pre.ctx-code code').textContent();
  assert.equal(code, 'touch invoice⟨U+202E⟩gnp.exe; rm -rf ~/important ⟨U+202E⟩ok');
  assert.ok(!(await menu.textContent()).includes('\u202e'), 'no raw U+202E on the card');
  // The transcript's tool call, opened, shows the command the same way.
  await page.locator('.tool-head', { hasText: 'Bash' }).last().click();
  assert.equal(await page.locator('.tool-body pre.code').last().textContent(), '$ touch invoice⟨U+202E⟩gnp.exe; rm -rf ~/important ⟨U+202E⟩ok');
  await shot(page, 'approval-reversed');
  await menu.locator('.opt', { hasText: 'No' }).click();
  await menu.waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(errors, []);
  await page.close();
});

test('an edit\'s approval card shows its diff', async () => {
  const { page, errors } = await openLive();
  await type(page, 'please edit app.py');
  const menu = page.locator('.menu');
  await menu.waitFor({ timeout: 10000 });
  assert.equal(await menu.locator('.menu-title').textContent(), 'Do you want to make this edit to app.py?');
  assert.equal(await menu.locator('.ctx-tool').textContent(), 'Edit file');
  const diff = menu.locator('.ctx-diff');
  assert.deepEqual(await diff.locator('.dl.del .tx').allTextContents(), ['    return 1']);
  assert.deepEqual(await diff.locator('.dl.add .tx').allTextContents(), ['    return 42']);
  assert.deepEqual(await diff.locator('.dl .no').allTextContents(), ['4', '5', '5', '6']);
  await shot(page, 'approval-edit');
  await menu.locator('.opt', { hasText: 'No' }).click();
  await menu.waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(errors, []);
  await page.close();
});

/** The level under the slider's ▲, read from the card's drawing of the slider. */
async function sliderLevel(menu) {
  const lines = await menu.locator('.ctx-text.drawing .ctx-line').allTextContents();
  const at = lines.findIndex((l) => l.includes('▲'));
  assert.ok(at > 0, `a ▲ under the level names: ${JSON.stringify(lines)}`);
  return lines[at - 1].slice(lines[at].indexOf('▲')).split(/\s+/)[0];
}

/** Waits (up to 5 s) for the slider to show `want`, and says what it shows. */
async function sliderAt(menu, want) {
  for (let i = 0; i < 50 && (await sliderLevel(menu)) !== want; i++) await menu.page().waitForTimeout(100);
  return sliderLevel(menu);
}

test('the service\'s words read in the browser\'s language; ←/→ move the effort slider', async () => {
  const { page, errors } = await openLive();
  await type(page, '/effort');
  const menu = page.locator('.menu');
  await menu.waitFor({ timeout: 10000 });
  assert.equal(await menu.locator('.menu-title').textContent(), 'Adjust effort');
  assert.deepEqual(await menu.locator('.menu-acts .btn').allTextContents(), ['Confirm · Enter', 'Cancel · Escape']);
  assert.doesNotMatch(await menu.evaluate((el) => el.innerText + el.innerHTML), CJK, 'no Chinese word on an English page');
  assert.equal(await sliderLevel(menu), 'medium');
  await menu.getByRole('button', { name: 'Right' }).click();
  assert.equal(await sliderAt(menu, 'high'), 'high');
  await menu.getByRole('button', { name: 'Left' }).click();
  assert.equal(await sliderAt(menu, 'medium'), 'medium');
  await shot(page, 'effort-slider');

  // The same card in a Chinese browser.
  const other = await openLive(zh);
  const zmenu = other.page.locator('.menu');
  await zmenu.waitFor({ timeout: 10000 });
  assert.equal(await zmenu.locator('.menu-title').textContent(), '调整力度');
  assert.deepEqual(await zmenu.locator('.menu-acts .btn').allTextContents(), ['确认 · Enter', '取消 · Escape']);
  await zmenu.locator('.menu-acts .btn', { hasText: '取消' }).click();
  await menu.waitFor({ state: 'detached', timeout: 5000 });
  assert.deepEqual(errors, []);
  assert.deepEqual(other.errors, []);
  await other.page.close();
  await page.close();
});
