#!/usr/bin/env node
// A stand-in for the `claude` command in the browser tests. Towards vorby it behaves as Claude
// Code does: it runs in a tmux pane, reports its session through the SessionStart hook, draws
// an input box, a busy spinner, a numbered permission dialog or the effort slider the way Claude
// Code 2.1 draws them, takes typed and pasted input (bracketed paste of image paths included),
// and appends transcript lines in Claude Code's format. Its replies are canned: "Echo: <prompt>";
// a prompt that mentions "permission" raises a command's dialog, one that mentions "reversed" a
// command's dialog whose command holds U+202E (RIGHT-TO-LEFT OVERRIDE), one that mentions "edit"
// an edit's dialog with its diff; "/effort" opens the slider (←/→ move it, Enter saves, Esc
// cancels); "/fakehelp" answers as a slash command; "/exit" ends it. With FAKE_CLAUDE_TRUST=1
// it first asks whether to trust its folder, as Claude Code does in a folder it does not know,
// and starts its session (the hook) only once the folder is trusted.
//
//   claude [--resume <id>] [--permission-mode <m>] [--dangerously-skip-permissions]
// Environment: VORBY_CLAUDE_DIR (projects folder), FAKE_CLAUDE_HOOK (the vorby executable
// whose panemap-hook records the pane).

import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { appendFileSync, existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const projects = process.env.VORBY_CLAUDE_DIR;
const cwd = process.cwd();
const args = process.argv.slice(2);
const ri = args.indexOf('--resume');
let sid = ri >= 0 ? args[ri + 1] : '';
let path = '';
if (sid) {
  for (const d of readdirSync(projects)) {
    const p = join(projects, d, `${sid}.jsonl`);
    if (existsSync(p)) path = p;
  }
}
if (!path) {
  sid ||= randomUUID();
  const dir = join(projects, cwd.replace(/[^a-zA-Z0-9]/g, '-'));
  mkdirSync(dir, { recursive: true });
  path = join(dir, `${sid}.jsonl`);
}

function sessionStart() {
  if (!process.env.FAKE_CLAUDE_HOOK) return;
  spawnSync(process.env.FAKE_CLAUDE_HOOK, ['panemap-hook'], {
    input: JSON.stringify({ session_id: sid, transcript_path: path, cwd, hook_event_name: 'SessionStart', source: ri >= 0 ? 'resume' : 'startup' }),
    env: process.env,
  });
}

let parent = null;
function write(type, message, extra = {}) {
  const uuid = randomUUID();
  const line = { parentUuid: parent, isSidechain: false, type, message, uuid, timestamp: new Date().toISOString(), sessionId: sid, cwd, version: '2.1.347', ...extra };
  appendFileSync(path, JSON.stringify(line) + '\n');
  parent = uuid;
}
const say = (text) => write('assistant', { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'text', text }], usage: { input_tokens: 900, output_tokens: 12, cache_read_input_tokens: 4000, cache_creation_input_tokens: 0 } });

let mode = process.env.FAKE_CLAUDE_TRUST === '1' ? 'trust' : 'input'; // trust | input | busy | menu | effort
if (mode === 'input') sessionStart();
let trustYes = false; // the trust question's cursor is on "Yes, I trust this folder"

let dialog = 'bash'; // the menu's dialog: bash | reversed | edit
// A command that a bidirectional override makes read as another where it is drawn raw.
const REVERSED = 'touch invoice\u202egnp.exe; rm -rf ~/important \u202eok';
const LEVELS = ['low', 'medium', 'high', 'xhigh', 'max'];
let level = 1;
let buf = '';
let images = [];
let busyTimer = null;
let busySince = 0;
const shown = [];

function draw() {
  if (mode === 'trust') {
    // Claude Code 2.1's question, before anything else is drawn.
    const lines = ['\x1b[2J\x1b[H', '─'.repeat(100), ' Accessing workspace:', '', ' ' + cwd, '',
      ' Quick safety check: Is this a project you created or one you trust? (Like your own code, a well-known open source',
      " project, or work from your team). If not, take a moment to review what's in this folder first.", '',
      " Claude Code'll be able to read, edit, and execute files here.", '',
      (trustYes ? '   ' : ' ❯ ') + 'No, exit', (trustYes ? ' ❯ ' : '   ') + 'Yes, I trust this folder', '',
      ' enter to confirm · esc to cancel'];
    process.stdout.write(lines.join('\r\n'));
    return;
  }
  const out = ['\x1b[2J\x1b[H', ` ✻ Fake Claude Code   session ${sid.slice(0, 8)}`, ''];
  for (const l of shown.slice(-12)) out.push(' ' + l);
  out.push('');
  if (mode === 'busy') {
    const s = Math.floor((Date.now() - busySince) / 1000);
    out.push(`✻ Pondering… (${s}s · ↓ 20 tokens · esc to interrupt)`, '', '  ⎿  Tip: this is a fake');
  } else if (mode === 'menu') {
    // A dialog of Claude Code 2.1: a rule above it, the tool, what it does, a dashed box around
    // the command or the diff, the question and the numbered options.
    const box = '╌'.repeat(60);
    const body =
      dialog === 'edit'
        ? [' Edit file', ' app.py', '', box, ' 4  def hello():', ' 5 -    return 1', ' 5 +    return 42', ' 6', box, '', ' Do you want to make this edit to app.py?']
        : dialog === 'reversed'
          ? [' Bash command', ' Rename the invoice', '', box, ' ' + REVERSED, box, '', ' Do you want to proceed?']
          : [' Bash command', ' Create an empty file', '', box, ' touch created-by-fake.txt', box, '', ' Do you want to proceed?'];
    out.push('─'.repeat(60), ...body, ' ❯ 1. Yes', '   2. No', '', ' Esc to cancel · Enter to confirm');
  } else if (mode === 'effort') {
    // The /effort slider: no options, a ▲ under the chosen level's name.
    const names = LEVELS.map((l) => l.padEnd(9)).join('');
    out.push('─'.repeat(60), '  Effort', '', '   ' + names, '   ' + ' '.repeat(9 * level) + '▲', '', '  ←/→ to adjust · enter to save · esc to cancel');
  } else {
    out.push('─'.repeat(60), '❯\u00a0' + buf, '─'.repeat(60), '  ? for shortcuts');
  }
  process.stdout.write(out.join('\r\n'));
}

function submit() {
  const text = buf.replace(/\[Image #\d+\]\s*/g, '').trim();
  const imgs = images;
  buf = '';
  images = [];
  if (!text && !imgs.length) return draw();
  if (text === '/exit') {
    process.stdout.write(`\x1b[2J\x1b[H\r\nResume this session with:\r\nclaude --resume ${sid}\r\n`);
    process.exit(0);
  }
  if (text === '/effort') {
    mode = 'effort';
    return draw();
  }
  if (text.startsWith('/')) {
    write('user', { role: 'user', content: `<command-name>${text}</command-name>\n<command-message>${text.slice(1)}</command-message>\n<command-args></command-args>` });
    write('user', { role: 'user', content: '## Fake help\n\n- **one** thing\n- another' }, { isMeta: true });
    shown.push(`> ${text}`, '  Fake help shown');
    return draw();
  }
  const content = imgs.length ? [...imgs.map((p) => ({ type: 'text', text: `[Image: source: ${p}]` })), { type: 'text', text: text || 'Describe the image.' }] : text;
  write('user', { role: 'user', content });
  shown.push(`> ${text}${imgs.length ? ` (+${imgs.length} image)` : ''}`);
  if (/permission|reversed/i.test(text)) {
    const reversed = /reversed/i.test(text);
    const input = reversed ? { command: REVERSED, description: 'Rename the invoice' } : { command: 'touch created-by-fake.txt', description: 'Create an empty file' };
    write('assistant', { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'tool_use', id: 'toolu_fake_' + Date.now(), name: 'Bash', input }] });
    mode = 'menu';
    dialog = reversed ? 'reversed' : 'bash';
    return draw();
  }
  if (/\bedit\b/i.test(text)) {
    write('assistant', { role: 'assistant', model: 'claude-opus-4-8', content: [{ type: 'tool_use', id: 'toolu_fake_' + Date.now(), name: 'Edit', input: { file_path: join(cwd, 'app.py'), old_string: '    return 1', new_string: '    return 42' } }] });
    mode = 'menu';
    dialog = 'edit';
    return draw();
  }
  mode = 'busy';
  busySince = Date.now();
  const tick = setInterval(draw, 500);
  busyTimer = setTimeout(() => {
    clearInterval(tick);
    mode = 'input';
    const reply = `Echo: ${text}${imgs.length ? ` (with ${imgs.length} image${imgs.length > 1 ? 's' : ''})` : ''}`;
    say(reply);
    shown.push(reply);
    draw();
  }, Number(process.env.FAKE_CLAUDE_BUSY_MS ?? 1500));
  busyTimer.tick = tick;
  draw();
}

function answerMenu(yes) {
  mode = 'input';
  if (yes) {
    write('user', { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_fake', content: '' }] });
    say('Done, created the file.');
    shown.push('Done, created the file.');
  } else {
    write('user', { role: 'user', content: [{ type: 'text', text: '[Request interrupted by user for tool use]' }] });
    shown.push('Interrupted');
  }
  draw();
}

let pending = '';
function onInput(data) {
  pending += data.toString('utf8');
  for (;;) {
    const ps = pending.indexOf('\x1b[200~');
    if (ps === 0) {
      const pe = pending.indexOf('\x1b[201~');
      if (pe < 0) return; // wait for the end of the paste
      const text = pending.slice(6, pe);
      pending = pending.slice(pe + 6);
      if (mode === 'input') {
        if (/\.(png|jpe?g|gif|webp)$/i.test(text.trim())) {
          images.push(text.trim());
          buf += `[Image #${images.length}] `;
        } else buf += text;
        draw();
      }
      continue;
    }
    if (!pending) return;
    let ch = pending[0];
    let len = 1;
    if (ch === '\x1b') {
      const m = /^\x1b\[[0-9;]*[A-Za-z~]/.exec(pending);
      if (m) {
        ch = m[0];
        len = m[0].length;
      }
    }
    pending = pending.slice(len);
    if (mode === 'trust') {
      if (ch === '\x1b[A' || ch === '\x1b[B') trustYes = ch === '\x1b[B';
      else if ((ch === '\r' && !trustYes) || ch === '\x1b') process.exit(1);
      else if (ch === '\r') {
        mode = 'input';
        sessionStart();
      }
      draw();
      continue;
    }
    if (mode === 'menu') {
      if (ch === '1' || ch === '\r') answerMenu(true);
      else if (ch === '2' || ch === '\x1b') answerMenu(false);
      continue;
    }
    if (mode === 'effort') {
      if (ch === '\x1b[D') level = Math.max(0, level - 1);
      else if (ch === '\x1b[C') level = Math.min(LEVELS.length - 1, level + 1);
      else if (ch === '\r' || ch === '\x1b') {
        if (ch === '\r') shown.push(`Set effort level to ${LEVELS[level]}`);
        mode = 'input';
      }
      draw();
      continue;
    }
    if (mode === 'busy') {
      if (ch === '\x1b') {
        clearTimeout(busyTimer);
        clearInterval(busyTimer.tick);
        write('user', { role: 'user', content: [{ type: 'text', text: '[Request interrupted by user]' }] });
        shown.push('Interrupted · What should Claude do instead?');
        mode = 'input';
        draw();
      }
      continue;
    }
    if (ch === '\r') submit();
    else if (ch === '\x0b') {
      buf = '';
      images = [];
      draw();
    } else if (ch === '\x7f') {
      buf = buf.slice(0, -1);
      draw();
    } else if (ch === '\x03') {
      buf = '';
      draw();
    } else if (ch >= ' ' && !ch.startsWith('\x1b')) {
      buf += ch;
      draw();
    }
  }
}

process.stdin.setRawMode?.(true);
process.stdin.on('data', onInput);
process.stdout.write('\x1b[?2004h'); // bracketed paste, as Claude Code asks for it
process.stdout.on('resize', draw);
draw();
