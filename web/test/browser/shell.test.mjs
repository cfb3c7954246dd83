// The UI tree as a real `vorby serve` delivers it: the shell, its assets, the index fallback
// for client routes, the manifest, and the service worker (installable, offline shell, live
// data never cached).

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { browser, DESKTOP, PHONE, shot, startWorld, teardown, watchErrors } from './harness.mjs';

let world;
let ctx;

before(async () => {
  world = await startWorld();
  ctx = await browser();
});

after(() => teardown(() => ctx?.close(), () => world?.stop()));

test('GET /healthz answers ok', async () => {
  const r = await fetch(`${world.base}/healthz`);
  assert.equal(r.status, 200);
  assert.equal(await r.text(), 'ok');
});

test('the tree has VERSION 0.1.0 and a shell that loads its assets from /assets/', async () => {
  assert.equal(await (await fetch(`${world.base}/VERSION`)).text(), '0.1.0\n');
  const r = await fetch(`${world.base}/`);
  assert.equal(r.status, 200);
  assert.match(r.headers.get('content-type'), /^text\/html/);
  const html = await r.text();
  const assets = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]).filter((u) => /\.(js|css)$/.test(u));
  assert.ok(assets.length >= 2, `script and stylesheet linked: ${assets}`);
  for (const a of assets) {
    assert.match(a, /^\/assets\//, `${a} is an absolute /assets/ path`);
    const ar = await fetch(world.base + a);
    assert.equal(ar.status, 200, a);
    assert.match(ar.headers.get('content-type'), a.endsWith('.js') ? /javascript/ : /css/);
  }
});

test('client routes and missing files answer the shell', async () => {
  const shell = await (await fetch(`${world.base}/`)).text();
  for (const path of ['/s/0123abcd-0000-4000-8000-000000000000', '/s/x/term', '/missing.js']) {
    const r = await fetch(world.base + path);
    assert.equal(r.status, 200, path);
    assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8', path);
    assert.equal(await r.text(), shell, path);
  }
});

test('the manifest makes the app installable', async () => {
  const m = await (await fetch(`${world.base}/manifest.webmanifest`)).json();
  assert.equal(m.start_url, '/');
  assert.equal(m.scope, '/');
  assert.equal(m.display, 'standalone');
  assert.ok(m.background_color && m.theme_color);
  const sizes = m.icons.map((i) => i.sizes);
  assert.ok(sizes.includes('192x192') && sizes.includes('512x512'));
  assert.ok(m.icons.some((i) => i.purpose === 'maskable'));
  for (const i of m.icons) {
    const r = await fetch(world.base + i.src);
    assert.equal(r.status, 200, i.src);
    assert.match(r.headers.get('content-type'), /^image\//, i.src);
  }
});

test('the app starts without errors at phone and desktop sizes', async () => {
  for (const size of [PHONE, DESKTOP]) {
    const page = await ctx.newPage();
    await page.setViewportSize(size);
    const errors = watchErrors(page);
    await page.goto(world.base + '/');
    await page.locator('.sessions h1', { hasText: 'vorby' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('.slist')?.textContent?.includes('Loading sessions'));
    assert.equal(await page.title(), 'vorby');
    await shot(page, 'shell-list');
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a reload on a session route shows the session screen', async () => {
  const page = await ctx.newPage();
  await page.setViewportSize(PHONE);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/0123abcd-0000-4000-8000-000000000000`);
  await page.locator('.session .tabs').waitFor();
  assert.ok(await page.locator('.back').isVisible(), 'phone layout offers the way back');
  await page.locator('.back').click();
  await page.locator('.sessions').waitFor();
  assert.equal(new URL(page.url()).pathname, '/');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the service worker installs, serves the shell offline and never caches live routes', async () => {
  const page = await ctx.newPage();
  await page.goto(world.base + '/');
  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  assert.equal(scope, world.base + '/');
  assert.deepEqual(await page.evaluate(() => caches.keys()), ['vorby-shell-v4']);
  await page.reload();
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null);

  await ctx.setOffline(true);
  try {
    await page.reload();
    await page.locator('.sessions h1', { hasText: 'vorby' }).waitFor({ timeout: 5000 });
    const health = await page.evaluate(() => fetch('/healthz').then((r) => r.status, () => 'network error'));
    assert.equal(health, 'network error', '/healthz goes to the network, not the cache');
  } finally {
    await ctx.setOffline(false);
  }
  const cached = await page.evaluate(async () => {
    const c = await caches.open('vorby-shell-v4');
    return (await c.keys()).map((r) => new URL(r.url).pathname);
  });
  for (const p of cached) {
    assert.ok(!/^\/(sessions|state|sse|info|healthz|subagents|jsonl|cmdresult|dirs)/.test(p), `${p} must not be cached`);
  }
  await page.close();
});
