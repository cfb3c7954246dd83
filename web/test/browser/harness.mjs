// Browser test harness: a real `vorby serve` on a free loopback port with its own HOME, Claude
// projects directory (a copy of fixture transcripts), pane map and tmux server, driven by
// Debian's Chromium through playwright-core. Nothing here touches the real home directory, and
// nothing leaves the machine.

import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { chromium } from 'playwright-core';

export const WEB = new URL('../../', import.meta.url).pathname.replace(/\/$/, '');
export const ROOT = dirname(WEB);
export const FIXTURES = join(ROOT, 'tests/fixtures/claude');
export const ARTIFACTS = join(WEB, 'test-artifacts');

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const CHROME_ARGS = [
  '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage',
];

/** The vorby executable: $VORBY_BIN, else the newer of build/vorby and build-web/vorby. */
export function vorbyBin() {
  if (process.env.VORBY_BIN) {
    if (!existsSync(process.env.VORBY_BIN)) throw new Error(`VORBY_BIN=${process.env.VORBY_BIN} does not exist`);
    return process.env.VORBY_BIN;
  }
  const cands = [join(ROOT, 'build/vorby'), join(ROOT, 'build-web/vorby')].filter((p) => existsSync(p));
  if (!cands.length) throw new Error('no vorby executable: run scripts/build.sh or web/tools/build-vorby.sh, or set VORBY_BIN');
  return cands.sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs)[0];
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Pids of this user's processes whose environment has HOME=home (this process excepted). */
function processesWithHome(home) {
  const want = Buffer.from(`\0HOME=${home}\0`);
  const pids = [];
  for (const name of readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid) || pid === process.pid) continue;
    try {
      const env = Buffer.concat([Buffer.from([0]), readFileSync(`/proc/${pid}/environ`)]);
      if (env.includes(want)) pids.push(pid);
    } catch {
      /* gone, or not ours */
    }
  }
  return pids;
}

/** SIGKILLs every process started with HOME=home and waits (up to 5 s) until none is left. */
async function killProcessesWithHome(home) {
  for (let i = 0; i < 50; i++) {
    const pids = processesWithHome(home);
    if (!pids.length) return;
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
    await sleep(100);
  }
  console.warn(`processes with HOME=${home} outlived SIGKILL: ${processesWithHome(home).join(' ')}`);
}

/**
 * Runs every clean-up step even when one fails (a failed step must not leave a server or a
 * browser running, which would keep the test process alive), then throws the first failure.
 */
export async function teardown(...steps) {
  let first;
  for (const step of steps) {
    try {
      await step?.();
    } catch (e) {
      first ??= e;
    }
  }
  if (first) throw first;
}

/**
 * A test world: temp HOME with ~/.claude/projects holding the given transcripts, a private tmux
 * server (TMUX_TMPDIR), and `vorby serve` on a free port. `transcripts` maps a project folder
 * name to a list of fixture paths (relative to tests/fixtures/claude) or {name, text} objects;
 * `beforeServe(home)` may prepare the home further before the service starts.
 */
export async function startWorld(options = {}) {
  const home = mkdtempSync(join(tmpdir(), 'vorby-web-'));
  // A world that fails to start is not returned, so no `after` hook can end it: end it here.
  let proc;
  try {
    return await buildWorld(home, (p) => (proc = p), options);
  } catch (e) {
    proc?.kill('SIGKILL');
    await removeHome(home, { PATH: process.env.PATH, TMUX_TMPDIR: join(home, 'tmux') });
    throw e;
  }
}

/** Ends the world's tmux server and everything started with its HOME, and removes the HOME. */
async function removeHome(home, env) {
  spawnSync('tmux', ['kill-server'], { env });
  // A Claude Code whose pane just closed need not end with it, and would go on writing
  // here (and hold on to its children): end everything started with this HOME.
  await killProcessesWithHome(home);
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 30, retryDelay: 100 });
  } catch (e) {
    console.warn(`test home ${home} left behind: ${e.message}`);
  }
}

async function buildWorld(home, started, { transcripts = {}, env = {}, fakeClaude = false, beforeServe }) {
  // A `claude` on the PATH that is the fake, so starting and resuming sessions run it.
  const binDir = join(home, 'bin');
  mkdirSync(binDir, { recursive: true });
  if (fakeClaude) {
    writeFileSync(join(binDir, 'claude'), `#!/bin/sh\nexec "${process.execPath}" "${join(WEB, 'test/browser/fake-claude.mjs')}" "$@"\n`, { mode: 0o755 });
  }
  // vorby takes its PATH from a login shell at start; this HOME's profile keeps bin/ first.
  writeFileSync(join(home, '.profile'), `export PATH="${binDir}:$PATH"\n`);
  mkdirSync(join(home, 'proj'), { recursive: true });
  const claude = join(home, '.claude');
  const projects = join(claude, 'projects');
  mkdirSync(projects, { recursive: true });
  const tmuxDir = join(home, 'tmux');
  mkdirSync(tmuxDir, { recursive: true });
  // Claude Code (and anything else the world starts) keeps its scratch files and sockets under
  // TMPDIR: here they go when the world does.
  const tmpDir = join(home, 'tmp');
  mkdirSync(tmpDir, { recursive: true });
  for (const [folder, files] of Object.entries(transcripts)) {
    const dir = join(projects, folder);
    mkdirSync(dir, { recursive: true });
    for (const f of files) {
      if (typeof f === 'string') {
        const src = join(FIXTURES, f);
        const base = src.slice(src.lastIndexOf('/') + 1);
        // A finished transcript ends in a newline; some published fixtures lost theirs.
        const text = readFileSync(src, 'utf8');
        writeFileSync(join(dir, base), text.endsWith('\n') ? text : text + '\n');
        const side = src.replace(/\.jsonl$/, '');
        if (existsSync(side)) cpSync(side, join(dir, base.replace(/\.jsonl$/, '')), { recursive: true });
      } else {
        writeFileSync(join(dir, f.name), f.text);
      }
    }
  }
  writeFileSync(join(claude, 'settings.json'), '{}\n');
  beforeServe?.(home);
  const port = await freePort();
  const fullEnv = {
    PATH: `${binDir}:${process.env.PATH}`,
    LANG: 'C.UTF-8',
    SHELL: '/bin/sh',
    HOME: home,
    TMUX_TMPDIR: tmuxDir,
    TMPDIR: tmpDir,
    VORBY_CLAUDE_DIR: projects,
    VORBY_PANEMAP: join(home, '.vorby/panemap.json'),
    VORBY_CLAUDE_SETTINGS: join(claude, 'settings.json'),
    VORBY_NO_HOOK: '1',
    ...env,
  };
  if (fakeClaude && process.env.VORBY_TEST_MOCK !== '1') fullEnv.FAKE_CLAUDE_HOOK = vorbyBin();
  // VORBY_TEST_MOCK=1 runs the UI's development stand-in instead (for UI work before the
  // service's routes exist); the real service is the default and what CI runs.
  const mock = process.env.VORBY_TEST_MOCK === '1';
  const [bin, args] = mock
    ? [process.execPath, [join(WEB, 'tools/mock-server.mjs'), projects, String(port)]]
    : [vorbyBin(), ['serve', '--port', String(port), '--bind', '127.0.0.1']];
  const proc = spawn(bin, args, {
    env: fullEnv,
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  started(proc);
  let log = '';
  proc.stdout.on('data', (d) => (log += d));
  proc.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`vorby serve exited (${proc.exitCode}):\n${log}`);
    try {
      const r = await fetch(`${base}/healthz`);
      if (r.ok) break;
    } catch {
      /* not up yet */
    }
    if (Date.now() > deadline) throw new Error(`vorby serve did not answer /healthz:\n${log}`);
    await sleep(100);
  }
  // The executable embeds the UI it was built with: make sure that is the one in web/dist.
  const built = join(WEB, 'dist/index.html');
  if (!mock && existsSync(built)) {
    const served = await (await fetch(`${base}/`)).text();
    if (served !== readFileSync(built, 'utf8')) {
      proc.kill('SIGKILL');
      throw new Error(`${bin} embeds another build of the UI than web/dist: rebuild it (scripts/build.sh, or web/tools/build-vorby.sh and VORBY_BIN=build-web/vorby)`);
    }
  }
  const world = {
    mock,
    home,
    projects,
    port,
    base,
    env: fullEnv,
    log: () => log,
    /** Starts the fake Claude Code resuming a session in a tmux session named cc-<id prefix>. */
    startPane(sid, cwd = join(home, 'proj')) {
      const r = spawnSync('tmux', ['new-session', '-d', '-s', 'cc-' + sid.slice(0, 8), '-x', '120', '-y', '40', '-c', cwd, 'claude', '--resume', sid], { env: fullEnv, encoding: 'utf8' });
      if (r.status !== 0) throw new Error('tmux new-session: ' + r.stderr);
    },
    /** The visible text of a tmux pane. */
    capture(target) {
      return spawnSync('tmux', ['capture-pane', '-p', '-t', target], { env: fullEnv, encoding: 'utf8' }).stdout;
    },
    /** Stops the service without closing anything, as a machine that drops off the network. */
    pause() {
      proc.kill('SIGSTOP');
    },
    /** Lets a paused service go on. */
    resume() {
      proc.kill('SIGCONT');
    },
    /** Runs tmux on the world's private server. */
    tmux(...args) {
      return spawnSync('tmux', args, { env: fullEnv, encoding: 'utf8' });
    },
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGCONT');
        proc.kill('SIGTERM');
        for (let i = 0; i < 50 && proc.exitCode === null; i++) await sleep(100);
        if (proc.exitCode === null) proc.kill('SIGKILL');
      }
      await removeHome(home, fullEnv);
    },
  };
  return world;
}

/** True when the service answers the route with JSON (not the UI's index fallback). */
export async function serves(world, path, init) {
  try {
    const r = await fetch(world.base + path, init);
    return (r.headers.get('content-type') ?? '').includes('json') || (r.headers.get('content-type') ?? '').includes('event-stream');
  } catch {
    return false;
  }
}

/** Chromium with a fresh profile (`options` add to the context's, e.g. a locale). Close it when done. */
export async function browser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'vorby-chromium-'));
  let ctx;
  try {
    ctx = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROME_ARGS,
      viewport: { width: 1280, height: 800 },
      ...options,
    });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const close = ctx.close.bind(ctx);
  ctx.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return ctx;
}

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

/** Saves a screenshot as test-artifacts/<name>-<w>x<h>.png. */
export async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const { width, height } = page.viewportSize();
  const path = join(ARTIFACTS, `${name}-${width}x${height}.png`);
  await page.screenshot({ path });
  return path;
}

/** Collects uncaught page errors and console errors, so a test can assert there were none. */
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource|EventSource|net::ERR/.test(m.text())) errors.push(m.text());
  });
  return errors;
}

export function readText(path) {
  return readFileSync(path, 'utf8');
}

/**
 * A synthetic transcript of n message lines in Claude Code's format: prompts, markdown answers
 * of varying length, and tool calls with their results, one minute apart, ending now.
 */
export function makeTranscript(sid, n, cwd = '/home/alice/big') {
  const out = [];
  const t0 = Date.now() - n * 60000;
  const base = (i, type) => ({ type, sessionId: sid, cwd, uuid: `${sid.slice(0, 8)}-${String(i).padStart(6, '0')}`, timestamp: new Date(t0 + i * 60000).toISOString(), isSidechain: false });
  for (let i = 0; i < n; i++) {
    const k = i % 4;
    if (k === 0) out.push({ ...base(i, 'user'), message: { role: 'user', content: `Prompt number ${i}: please look at item ${i}.` } });
    else if (k === 1) {
      const paras = Array.from({ length: 1 + (i % 5) }, (_, j) => `Paragraph ${j} of answer ${i}. ` + 'Some words to wrap the line. '.repeat(1 + ((i + j) % 6)));
      out.push({ ...base(i, 'assistant'), message: { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'text', text: `Answer ${i}\n\n` + paras.join('\n\n') + (i % 3 === 0 ? '\n\n```sh\nls -la\n```' : '') }], usage: { input_tokens: 100, output_tokens: 50, cache_read_input_tokens: 1000 } } });
    } else if (k === 2) out.push({ ...base(i, 'assistant'), message: { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'tool_use', id: `toolu_${i}`, name: 'Bash', input: { command: `echo step ${i}` } }] } });
    else out.push({ ...base(i, 'user'), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: `toolu_${i - 1}`, content: `step ${i - 1}` }] } });
  }
  return out.map((o) => JSON.stringify(o)).join('\n') + '\n';
}

/** One user prompt line and one assistant answer line, as Claude Code appends them. */
export function turnLines(sid, prompt, answer, cwd = '/home/alice/big') {
  const now = Date.now();
  const u = { type: 'user', sessionId: sid, cwd, uuid: crypto.randomUUID(), timestamp: new Date(now).toISOString(), message: { role: 'user', content: prompt } };
  const a = { type: 'assistant', sessionId: sid, cwd, uuid: crypto.randomUUID(), timestamp: new Date(now + 1).toISOString(), message: { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'text', text: answer }] } };
  return JSON.stringify(u) + '\n' + JSON.stringify(a) + '\n';
}

/** Opens the new-session dialog from the list and browses it to `dir`; returns the dialog. */
export async function openNewSessionDialog(page, world, dir) {
  await page.goto(world.base + '/');
  await page.locator('button', { hasText: '+ New' }).click();
  const dlg = page.locator('.modal');
  await dlg.locator('.pathrow input').fill(dir);
  await dlg.locator('.pathrow button').click();
  return dlg;
}

/** Starts Claude Code from the dialog; resolves to the new tmux session's name once it opens. */
export async function startFromDialog(page, dlg, timeout) {
  await dlg.locator('button', { hasText: 'Start Claude here' }).click();
  await page.waitForURL(/\/s\/cc-[0-9a-f]{8}$/, { timeout });
  return new URL(page.url()).pathname.slice(3);
}

/** Claude Code's transcript folder for `cwd` under `projects` (made when missing). */
export function projectDir(projects, cwd) {
  const dir = join(projects, cwd.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Opens a live session's page and waits for its first answer and its live badge. */
export async function openLiveSession(context, world, sid, { size = PHONE, answer = 'First answer.' } = {}) {
  const page = await context.newPage();
  await page.setViewportSize(size);
  const errors = watchErrors(page);
  await page.goto(`${world.base}/s/${sid}`);
  await page.locator('.entry .md', { hasText: answer }).waitFor();
  await page.locator('.ssub .badge.live').waitFor({ timeout: 10000 });
  return { page, errors };
}

/** Types a prompt into the composer and sends it. */
export async function sendPrompt(page, text) {
  await page.locator('.composer textarea').fill(text);
  await page.locator('.composer .send').click();
}
