// A page of another origin cannot make the service work for it: a page on another loopback port
// (same-site) and one on another host name (cross-site) that fetch searches and abort them, or
// time a search to learn whether a text is in the transcripts, are refused with 403 before any
// work starts; the UI itself, its navigations and its own searches still work.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { browser, makeTranscript, serves, startWorld, teardown, watchErrors } from './harness.mjs';

const SID = 'c5051700-0000-4000-8000-000000000001';
const SECRET = 'sk-ant-Qx7secretvalue';

let world;
let ctx;
let attacker;
let attackerPort;
let ready = false;

/** The attacking page: fetches the service's routes from its own origin. */
const PAGE = `<!doctype html><meta charset="utf-8"><title>elsewhere</title><body>
<script>
window.hammer = async (base, rounds) => {
  // Six at a time, each aborted as soon as its headers come, as a browser tab can.
  for (let r = 0; r < rounds; r++) {
    await Promise.all(Array.from({ length: 6 }, async (_, k) => {
      const c = new AbortController();
      try {
        await fetch(base + '/search?q=' + encodeURIComponent('round ' + r + ' ' + k) + '&regexp=1', { mode: 'no-cors', signal: c.signal });
      } catch {}
      c.abort();
    }));
  }
};
window.timeSearch = async (base, q) => {
  const t0 = performance.now();
  try {
    await fetch(base + '/search?limit=1&q=' + encodeURIComponent(q), { mode: 'no-cors' });
  } catch {}
  return performance.now() - t0;
};
window.readAs = async (base, path) => {
  try {
    const r = await fetch(base + path);
    return { status: r.status, text: await r.text() };
  } catch (e) {
    return { error: String(e) };
  }
};
</script>`;

before(async () => {
  const lines = makeTranscript(SID, 200, '/home/alice/keys').trimEnd().split('\n');
  const o = JSON.parse(lines[50]);
  o.message.content = `my key is ${SECRET}`;
  lines[50] = JSON.stringify(o);
  world = await startWorld({ transcripts: { '-home-alice-keys': [{ name: `${SID}.jsonl`, text: lines.join('\n') + '\n' }] } });
  ready = await serves(world, '/search?q=x');
  attacker = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  attackerPort = attacker.address().port;
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => new Promise((r) => (attacker ? attacker.close(r) : r())), () => world?.stop()));

/** The statuses of the answers the page got from the service, by path. */
function answersFrom(page) {
  const got = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.port === String(world.port)) got.push({ path: u.pathname, status: r.status(), response: r });
  });
  return got;
}

for (const [kind, host] of [['same-site (another port)', '127.0.0.1'], ['cross-site', 'localhost']]) {
  test(`a ${kind} page that fetches searches and aborts them is refused`, async (t) => {
    if (!ready) return t.skip('the search route is not served yet');
    const page = await ctx.newPage();
    const got = answersFrom(page);
    await page.goto(`http://${host}:${attackerPort}/`);
    await page.evaluate(([base]) => window.hammer(base, 5), [world.base]);
    // Every search the page sent was answered, each with 403 and no work done.
    const deadline = Date.now() + 10000;
    while (got.length < 30 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.ok(got.length >= 6, `only ${got.length} answers seen`);
    for (const a of got) assert.equal(a.status, 403, `${a.path} answered ${a.status}`);

    // Timing a search tells nothing: a text that is there and one that is not are both refused.
    got.length = 0;
    await page.evaluate(([base, q]) => window.timeSearch(base, q), [world.base, SECRET]);
    await page.evaluate(([base]) => window.timeSearch(base, 'sk-ant-notthere'), [world.base]);
    while (got.length < 2 && Date.now() < deadline + 5000) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(got.map((a) => [a.path, a.status]), [['/search', 403], ['/search', 403]]);

    // Nor can it read what a session says, or the list of sessions.
    got.length = 0;
    const read = await page.evaluate(([base]) => window.readAs(base, '/sessions'), [world.base]);
    assert.ok(read.error, `the page read ${JSON.stringify(read)}`);
    await page.evaluate(([base]) => fetch(base + '/sessions', { mode: 'no-cors' }), [world.base]);
    while (got.length < 1 && Date.now() < deadline + 8000) await new Promise((r) => setTimeout(r, 50));
    assert.equal(got[0]?.status, 403);
    await page.close();
  });
}

test('the UI itself still loads, navigates and searches', async (t) => {
  if (!ready) return t.skip('the search route is not served yet');
  const page = await ctx.newPage();
  const errors = watchErrors(page);
  const got = answersFrom(page);
  // A link from another site opens the UI (a navigation of the UI's own files).
  const other = await ctx.newPage();
  await other.goto(`http://localhost:${attackerPort}/`);
  await other.evaluate((url) => {
    const a = document.createElement('a');
    a.href = url;
    a.textContent = 'open';
    document.body.append(a);
  }, `${world.base}/v/search`);
  const [opened] = await Promise.all([ctx.waitForEvent('page'), other.evaluate(() => {
    const a = document.querySelector('a');
    a.target = '_blank';
    a.click();
  })]);
  await opened.waitForLoadState();
  assert.equal(await opened.evaluate(() => document.readyState !== 'loading'), true);
  assert.ok((await opened.title()).includes('vorby'), `the opened page is titled ${await opened.title()}`);
  await opened.close();
  await other.close();

  await page.goto(`${world.base}/`);
  await page.locator('text=/keys/').first().waitFor({ timeout: 30000 });
  // The UI's own search (same-origin) finds the text.
  const found = await page.evaluate(async (q) => {
    const r = await fetch('/search?q=' + encodeURIComponent(q));
    return { status: r.status, text: await r.text() };
  }, SECRET);
  assert.equal(found.status, 200);
  assert.ok(found.text.includes(SECRET), found.text.slice(0, 300));
  for (const a of got) assert.notEqual(a.status, 403, `${a.path} was refused`);
  assert.deepEqual(errors, []);
  await page.close();
});
