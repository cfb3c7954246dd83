import { defineConfig } from 'vitest/config';

// The service runs on 127.0.0.1:7699 by default; the dev server passes every API route to it.
const target = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.VORBY_URL ?? 'http://127.0.0.1:7699';
const api = [
  '/healthz', '/sendkeys', '/capture', '/state', '/cmdresult', '/start', '/dirs', '/new', '/upload',
  '/image', '/info', '/transcript', '/subtranscript', '/workflow', '/workflowagent', '/sse', '/jsonl',
  '/subagents', '/sessions', '/takeover', '/complete',
];

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  resolve: {
    alias: { react: 'preact/compat', 'react-dom': 'preact/compat' },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    sourcemap: false,
    reportCompressedSize: true,
  },
  server: {
    proxy: Object.fromEntries([
      ...api.map((p) => [p, { target, changeOrigin: false }]),
      ['/term', { target, ws: true }],
    ]),
  },
  test: {
    include: ['test/unit/**/*.test.ts'],
    environment: 'node',
    // Some tests walk every real transcript fixture (tens of MB); on a busy
    // two-core machine that takes longer than vitest's 5 s default.
    testTimeout: 120_000,
  },
});
