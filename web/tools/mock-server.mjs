// A stand-in for `vorby serve` for working on the UI alone: it serves web/dist and answers the
// UI's routes from a folder of transcripts, roughly as the real service does. It is a
// development aid only; the browser tests always run against the real service.
//
//   node tools/mock-server.mjs [projects-dir] [port]
// Typing into a session appends a prompt and a canned reply to its transcript; prompts that
// contain "menu" or "busy" make the pane show a permission menu or the spinner for a while.

import { appendFileSync, existsSync, readdirSync, readFileSync, statSync, watch } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join } from 'node:path';

const DIST = new URL('../dist/', import.meta.url).pathname;
const PROJECTS = process.argv[2] ?? new URL('../../tests/fixtures/claude/claude-live/transcripts/fake-api', import.meta.url).pathname;
const PORT = Number(process.argv[3] ?? 7699);
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.webmanifest': 'application/manifest+json', '': 'text/plain' };
const pane = new Map(); // sid → { kind, until }

function transcripts() {
  const out = [];
  for (const d of readdirSync(PROJECTS)) {
    const dir = join(PROJECTS, d);
    if (!statSync(dir).isDirectory()) continue;
    for (const f of readdirSync(dir)) if (f.endsWith('.jsonl')) out.push(join(dir, f));
  }
  return out;
}
const sidOf = (p) => p.slice(p.lastIndexOf('/') + 1, -6);
const find = (id) => transcripts().find((p) => sidOf(p) === id || (id.startsWith('cc-') && sidOf(p).startsWith(id.slice(3))));
const parse = (l) => { try { return JSON.parse(l); } catch { return null; } };

function row(p) {
  let cwd = '', title = '', last = '', model = '', turns = 0, tokens = 0, preview = '', role = '', kind = '';
  for (const l of readFileSync(p, 'utf8').split('\n')) {
    const o = parse(l);
    if (!o || typeof o !== 'object') continue;
    cwd ||= o.cwd ?? '';
    if (o.type === 'ai-title') title = o.aiTitle;
    if ((o.type === 'user' || o.type === 'assistant') && o.message) {
      last = o.timestamp ?? last;
      role = o.message.role;
      const c = o.message.content;
      kind = Array.isArray(c) && c.some((b) => b.type === 'tool_result') ? 'tool_result' : 'text';
      preview = typeof c === 'string' ? c : Array.isArray(c) ? c.map((b) => b.text ?? (b.type === 'tool_use' ? 'tool:' + b.name : '')).join(' | ') : '';
      if (o.type === 'user' && kind !== 'tool_result') turns++;
      if (o.message.model) model = /opus|sonnet|haiku/.exec(o.message.model)?.[0] ?? o.message.model;
      const u = o.message.usage;
      if (u) tokens = (u.input_tokens ?? 0) + (u.cache_read_input_tokens ?? 0) + (u.cache_creation_input_tokens ?? 0);
    }
  }
  const age = Math.floor((Date.now() - Date.parse(last)) / 1000);
  const state = role === 'assistant' && kind === 'text' ? 'awaiting_input' : age < 120 ? 'working' : 'idle';
  return { hostname: 'mockhost', session_id: sidOf(p), title, state, turns, tokens, model, cwd, last_ts: last, mtime_ms: Date.parse(last) || 0, age_sec: age, preview: preview.trim().replace(/\n/g, ' ').slice(0, 160), live: true, tmux: 'cc-' + sidOf(p).slice(0, 8), cols: 120, rows: 40 };
}

function json(res, status, v) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(v) + '\n');
}

function linesFrom(p, off) {
  const buf = readFileSync(p);
  const out = [];
  let start = off;
  for (let i = off; i < buf.length; i++) {
    if (buf[i] !== 10) continue;
    const text = buf.subarray(start, i).toString('utf8').replace(/\r$/, '');
    if (text.trim()) out.push({ off: i + 1, text });
    start = i + 1;
  }
  return { lines: out, next: start };
}

function tailStart(p, n, end) {
  const buf = readFileSync(p).subarray(0, end);
  let count = 0;
  for (let i = buf.length - 2; i >= 0; i--) if (buf[i] === 10 && ++count === n) return i + 1;
  return 0;
}

function line(sid, cwd, type, content, extra = {}) {
  return JSON.stringify({ type, sessionId: sid, cwd, uuid: crypto.randomUUID(), timestamp: new Date().toISOString(), message: { role: type, content, ...(type === 'assistant' ? { model: 'claude-opus-4-8', usage: { input_tokens: 1200, output_tokens: 40, cache_read_input_tokens: 30000 } } : {}) }, ...extra }) + '\n';
}

createServer(async (req, res) => {
  const u = new URL(req.url, 'http://x');
  const q = Object.fromEntries(u.searchParams);
  const body = req.method === 'POST' ? await new Promise((r) => { let b = ''; req.on('data', (d) => (b += d)); req.on('end', () => r(b)); }) : '';
  switch (u.pathname) {
    case '/healthz': res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' }); return res.end('ok');
    case '/sessions': return json(res, 200, transcripts().map(row).sort((a, b) => b.mtime_ms - a.mtime_ms));
    case '/state': {
      const st = pane.get(q.session);
      if (st && st.until > Date.now()) return json(res, 200, st.kind === 'busy'
        ? { kind: 'busy', verb: 'Pondering', elapsed: `${Math.floor((Date.now() - st.at) / 1000)}s`, tokens: '2.3k', tip: 'Press Esc to interrupt' }
        : { kind: 'select', title: 'Do you want to proceed?', options: [{ num: '1', label: 'Yes', cur: true }, { num: '2', label: 'Yes, and don\'t ask again for touch commands', cur: false }, { num: '3', label: 'No, and tell Claude what to do differently', cur: false }], actions: [{ label: '取消', keys: ['Escape'] }] });
      return json(res, 200, { kind: 'input', suggest: 'Try "fix the failing test"' });
    }
    case '/info': {
      const p = find(q.sid);
      if (!p) return json(res, 404, { error: 'session not found' });
      const r = row(p);
      return json(res, 200, { model: r.model, ctxTokens: r.tokens, ctxLimit: 200000, inTokens: 52000, outTokens: 4100, cacheTokens: 410000, turns: r.turns, msgCount: 40, cwd: r.cwd, gitBranch: 'main', lastTs: r.last_ts });
    }
    case '/subagents': return json(res, 200, []);
    case '/dirs': return json(res, 200, { path: q.path || '/home/alice', parent: '/home', dirs: ['proj', 'notes', 'src'] });
    case '/jsonl/before': {
      const p = q.path;
      const before = Number(q.before) || 0;
      if (!p || before <= 0) return json(res, 200, { path: p, lines: [], firstStart: 0, hasMore: false });
      const start = tailStart(p, 150, before);
      const { lines } = linesFrom(p, start);
      return json(res, 200, { path: p, lines: lines.filter((l) => l.off <= before).map((l) => l.text), firstStart: start, hasMore: start > 0 });
    }
    case '/sse/jsonl': {
      const p = find(q.session ?? '');
      if (!p) return json(res, 404, { error: 'no jsonl for session' });
      res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-cache' });
      let off = Number(req.headers['last-event-id'] ?? (q.sincePath === p ? q.since : 0)) || 0;
      const fresh = off < 1;
      let head = 0;
      if (off < 1 && Number(q.tail) > 0) head = off = tailStart(p, Number(q.tail), statSync(p).size);
      res.write('retry: 1000\n');
      res.write(`event: meta\ndata: ${JSON.stringify({ path: p, switched: false, fresh, headStart: head, hasMore: head > 0 })}\n\n`);
      const emit = () => {
        const { lines, next } = linesFrom(p, off);
        off = next;
        for (const l of lines) res.write(`id: ${l.off}\ndata: ${l.text}\n\n`);
      };
      emit();
      const w = watch(p, emit);
      req.on('close', () => w.close());
      return;
    }
    case '/sendkeys': {
      const b = parse(body) ?? {};
      const p = find(b.session ?? '');
      if (!p) return json(res, 409, { ok: false, kind: 'offline' });
      const st = pane.get(b.session);
      if (b.clear && b.enter && st && st.until > Date.now()) return json(res, 409, { ok: false, kind: st.kind });
      if (b.text && b.enter) {
        const r = row(p);
        appendFileSync(p, line(r.session_id, r.cwd, 'user', b.text));
        if (/menu|busy/.test(b.text)) pane.set(b.session, { kind: /menu/.test(b.text) ? 'select' : 'busy', until: Date.now() + 30000, at: Date.now() });
        setTimeout(() => appendFileSync(p, line(r.session_id, r.cwd, 'assistant', [{ type: 'text', text: `You said: **${b.text}**\n\n\`\`\`sh\necho done\n\`\`\`` }])), 600);
      } else if (st) pane.delete(b.session);
      return json(res, 200, { ok: true });
    }
    case '/new': return json(res, 200, { ok: true, session: 'cc-12345678', session_id: '' });
    default: {
      let f = join(DIST, u.pathname);
      if (u.pathname === '/' || !existsSync(f) || statSync(f).isDirectory()) f = join(DIST, 'index.html');
      res.writeHead(200, { 'Content-Type': TYPES[extname(f)] ?? 'application/octet-stream' });
      return res.end(readFileSync(f));
    }
  }
}).listen(PORT, '127.0.0.1', () => console.log(`mock vorby on http://127.0.0.1:${PORT} (projects: ${PROJECTS})`));
