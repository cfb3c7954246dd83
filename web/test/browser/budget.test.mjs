// The built tree: within the size budget (JavaScript and CSS together at most 250 KB after
// gzip), with the files the service requires of a UI tree.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { gzipSync } from 'node:zlib';
import { WEB } from './harness.mjs';

const DIST = join(WEB, 'dist');
const BUDGET = 250 * 1024;

test('JavaScript and CSS fit the gzip budget', () => {
  assert.ok(existsSync(join(DIST, 'index.html')), 'web/dist is built (npm run build)');
  let total = 0;
  const sizes = [];
  for (const f of readdirSync(join(DIST, 'assets'))) {
    if (!/\.(js|css)$/.test(f)) continue;
    const gz = gzipSync(readFileSync(join(DIST, 'assets', f)), { level: 9 }).length;
    total += gz;
    sizes.push(`${f} ${(gz / 1024).toFixed(1)} KB`);
  }
  assert.ok(total <= BUDGET, `${(total / 1024).toFixed(1)} KB > 250 KB: ${sizes.join(', ')}`);
});

test('the tree holds what the service requires', () => {
  assert.equal(readFileSync(join(DIST, 'VERSION'), 'utf8'), '0.1.0\n');
  const html = readFileSync(join(DIST, 'index.html'), 'utf8');
  for (const m of html.matchAll(/(?:src|href)="([^"]+\.(?:js|css))"/g)) assert.match(m[1], /^\/assets\//);
  for (const f of ['manifest.webmanifest', 'sw.js', 'icon-192.png', 'icon-512.png', 'icon-maskable-512.png', 'apple-touch-icon.png', 'favicon.svg']) {
    assert.ok(existsSync(join(DIST, f)), f);
  }
  assert.match(readFileSync(join(DIST, 'sw.js'), 'utf8'), /'vorby-shell-v4'/);
});
