// Small formatters for numbers, ages and times as the screens show them.

/** 1234 → "1.2k", 2_500_000 → "2.5M". */
export function fmtTokens(n: number | undefined): string {
  if (!n || n < 0) return '0';
  if (n < 1000) return String(n);
  if (n < 1_000_000) return (n < 10_000 ? (n / 1000).toFixed(1) : Math.round(n / 1000).toString()) + 'k';
  return (n / 1_000_000).toFixed(1) + 'M';
}

/** Seconds → "now", "42s", "5m", "3h", "2d"; unknown ages give "". */
export function fmtAge(sec: number | undefined): string {
  if (sec === undefined || sec < 0) return '';
  if (sec < 10) return 'now';
  if (sec < 60) return `${Math.floor(sec)}s`;
  if (sec < 3600) return `${Math.floor(sec / 60)}m`;
  if (sec < 86400) return `${Math.floor(sec / 3600)}h`;
  return `${Math.floor(sec / 86400)}d`;
}

/** A timestamp as local time of day, with the date when it is not today. */
export function fmtTime(ts: string): string {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return '';
  const now = new Date();
  const time = d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  if (d.toDateString() === now.toDateString()) return time;
  return d.toLocaleDateString([], { month: 'short', day: 'numeric' }) + ' ' + time;
}

/**
 * A directory as a folder header: "~" for the home directory, and a long one cut in the middle
 * to at most n characters. The start and the last folder stay, so sibling folders (worktrees of
 * one project) look alike yet differ where they differ. A last folder too long for n keeps its end.
 */
export function shortDir(dir: string, n = 44, home = ''): string {
  let d = dir;
  const h = home.replace(/\/+$/, '');
  if (h && (d === h || d.startsWith(h + '/'))) d = '~' + d.slice(h.length);
  if (d.length <= n) return d;
  const last = d.slice(d.lastIndexOf('/') + 1);
  if (last.length + 2 >= n) return '…' + d.slice(d.length - n + 1);
  return d.slice(0, n - last.length - 2) + '…/' + last;
}

/** A preview or prompt as one plain line: Claude Code's own markup reduced to what it says. */
export function plainPreview(s: string): string {
  const cmd = /<command-name>\s*\/?([^<]*?)\s*<\/command-name>/.exec(s);
  if (cmd) {
    const args = /<command-args>([^<]*)<\/command-args>/.exec(s)?.[1]?.trim();
    return '/' + cmd[1] + (args ? ' ' + args : '');
  }
  const out = /<local-command-stdout>([\s\S]*?)<\/local-command-stdout>/.exec(s);
  if (out) return out[1].trim();
  // The service's preview names a message's parts, joined by " | ": "tool:Bash" for a tool
  // call, "result" for a tool's result. Say them in words.
  if (/(^|\| )(tool:[^|]+|result)( \||$)/.test(s)) {
    const parts = s.split(' | ').map((part, i) => {
      const tool = /^tool:(.+)$/.exec(part.trim());
      if (tool) return (i === 0 ? 'Ran ' : 'ran ') + tool[1];
      if (part.trim() === 'result') return i === 0 ? 'a tool’s result' : 'its result';
      return plainPreview(part);
    });
    return parts.join(' · ');
  }
  return s
    .replace(/<\/?[a-z][a-z0-9_-]*>/gi, ' ')
    .replace(/```[a-z]*|\*\*|__|`/gi, '')
    .replace(/\s+/g, ' ')
    .trim();
}
