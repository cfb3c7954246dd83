// Search over every session and the usage chart, against a real service: a query (from the "/"
// key and from the list's filter) streams hits grouped by session, and a hit opens its
// conversation at that line, paged in from far back, with the match marked; a day's bar lists
// the sessions behind it, and each opens its conversation.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, makeTranscript, PHONE, serves, shot, startWorld, teardown, watchErrors } from './harness.mjs';

const OLD_SID = 'a5e00001-0000-4000-8000-000000000001';
const NEW_SID = 'a5e00002-0000-4000-8000-000000000002';
const WORD = 'Zebracrossing';
const WAIT = { timeout: 30000 };

/**
 * A synthetic transcript whose answers carry message and request ids (as Claude Code writes
 * them, so usage counts each once) and the given model; line `mark` is a prompt holding WORD.
 */
function transcript(sid, n, model, mark, cwd) {
  return (
    makeTranscript(sid, n, cwd)
      .trimEnd()
      .split('\n')
      .map((l, i) => {
        const o = JSON.parse(l);
        if (o.message?.usage) Object.assign(o, { requestId: `req_${sid.slice(-4)}_${i}` }, { message: { ...o.message, id: `msg_${sid.slice(-4)}_${i}`, model } });
        if (i === mark) o.message.content = `Prompt number ${i}: where is the ${WORD} "sign"?`;
        return JSON.stringify(o);
      })
      .join('\n') + '\n'
  );
}

let world;
let ctx;
let ready = false;

before(async () => {
  world = await startWorld({
    transcripts: {
      // 800 lines: the marked prompt is far behind the last 200 a conversation opens with.
      '-home-alice-big': [{ name: `${OLD_SID}.jsonl`, text: transcript(OLD_SID, 800, 'claude-opus-4-8', 40, '/home/alice/big') }],
      '-home-alice-app': [{ name: `${NEW_SID}.jsonl`, text: transcript(NEW_SID, 120, 'claude-sonnet-4-5', -1, '/home/alice/app') }],
    },
  });
  ready = (await serves(world, '/usage')) && (await serves(world, '/search?q=x'));
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

/** Waits until the row the search opened at is drawn inside the conversation's viewport. */
const hitInView = (page) =>
  page.waitForFunction(() => {
    const sc = document.querySelector('.conv');
    const row = document.querySelector('.conv .hitrow');
    if (!sc || !row) return false;
    const a = sc.getBoundingClientRect();
    const b = row.getBoundingClientRect();
    return b.top >= a.top - 1 && b.top < a.bottom - 20;
  }, null, WAIT);

test('a search opens the conversation at the matching line, the match marked', async (t) => {
  if (!ready) return t.skip('GET /search and GET /usage are not served');
  for (const size of [PHONE, DESKTOP]) {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(world.base + '/');
    await page.locator('.srow').first().waitFor(WAIT);
    if (size === PHONE) {
      // From the list's filter: the action searches every session for what was typed.
      await page.fill('.filter input', WORD.toLowerCase());
      await page.locator('.searchall').click();
    } else {
      // "/" outside a field opens the search with its box focused.
      await page.evaluate(() => document.activeElement?.blur());
      await page.keyboard.press('/');
      await page.locator('.sbox').waitFor(WAIT);
      await page.waitForFunction(() => document.activeElement?.classList.contains('sbox'), null, WAIT);
      await page.keyboard.type(WORD.toLowerCase());
    }
    await page.waitForURL(/\/v\/search\?q=zebracrossing$/, WAIT);
    const hit = page.locator(`.sgroup[data-sid="${OLD_SID}"] .shit`);
    await hit.waitFor(WAIT);
    await page.locator('.sstatus', { hasText: '1 match in 1 session' }).waitFor(WAIT);
    assert.equal(await page.locator('.sgroup').count(), 1);
    assert.equal(await hit.locator('mark').textContent(), WORD);
    assert.match(await page.locator('.sgroup .sgdir').textContent(), /alice\/big/);
    await shot(page, 'search');

    await hit.click();
    await page.waitForURL(new RegExp(`/s/${OLD_SID}\\?at=\\d+`), WAIT);
    await hitInView(page);
    assert.match(await page.locator('.conv .hitrow').textContent(), /Prompt number 40: where is the Zebracrossing/);
    const marked = await page.evaluate(() => [...(CSS.highlights.get('search-hit') ?? [])].map((r) => r.toString()));
    assert.deepEqual(marked, [WORD]);
    await shot(page, 'search-opened');
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a day of the usage chart lists its sessions, each opening its conversation', async (t) => {
  if (!ready) return t.skip('GET /search and GET /usage are not served');
  for (const size of [DESKTOP, PHONE]) {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(world.base + '/');
    await page.locator('.srow').first().waitFor(WAIT);
    await page.locator('button[aria-label="Usage"]').click();
    await page.waitForURL(/\/v\/usage$/, WAIT);
    const bars = page.locator('.ubar:not(.none)');
    await bars.first().waitFor(WAIT);
    // Both models stack in the legend; the table lists a row per day with usage.
    assert.deepEqual((await page.locator('.ulegend li').allTextContents()).sort(), ['claude-opus-4-8', 'claude-sonnet-4-5']);
    assert.equal(await page.locator('.utable tbody tr').count(), await bars.count());
    await shot(page, 'usage');

    // The newest day holds both sessions (both transcripts end now).
    await bars.last().click();
    const sess = page.locator(`.usess[data-sid="${NEW_SID}"]`);
    await sess.waitFor(WAIT);
    await page.locator(`.usess[data-sid="${OLD_SID}"]`).waitFor(WAIT);
    await shot(page, 'usage-day');
    await sess.click();
    await page.waitForURL(new RegExp(`/s/${NEW_SID}$`), WAIT);
    await page.locator('.entry .prompt', { hasText: 'Prompt number 116' }).waitFor(WAIT);
    assert.deepEqual(errors, []);
    await page.close();
  }
});
