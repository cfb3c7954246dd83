// Markdown to HTML for transcript text. Transcript text is untrusted (it holds whatever a
// model, a tool or a file said), so every HTML string this module hands out has passed the
// sanitiser with a narrow profile: no scripts, no styles, no forms, no embedded media, and no
// images (a markdown image would make the browser fetch an outside address). Links open in
// a new tab without a referrer.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { hasBidi, visibleBidi } from '../lib/bidi';

// breaks: a single newline is a line break, as people write poems, addresses and short lists
// in a chat, and as Claude Code's own terminal shows them.
const marked = new Marked({ gfm: true, breaks: true, async: false });

let hooked = false;
function purifier(): typeof DOMPurify {
  if (!hooked) {
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer nofollow');
      }
    });
    hooked = true;
  }
  return DOMPurify;
}

const CONFIG = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: [
    'img', 'style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'video', 'audio',
    'source', 'picture', 'svg', 'math', 'iframe', 'object', 'embed', 'link', 'meta', 'base', 'dialog',
  ],
  FORBID_ATTR: ['style', 'srcset', 'id', 'name', 'action', 'formaction'],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

/** Sanitises an HTML string with the narrow transcript profile. */
export function sanitize(html: string): string {
  return purifier().sanitize(html, CONFIG) as unknown as string;
}

// Nesting the parser is given. Its cost grows much faster than linearly with the depth of
// block quotes and nested lists (500 nested list items take seconds), while real answers stay
// within a handful of levels; deeper text is shown as it is, in a plain block.
const MAX_QUOTE_DEPTH = 16;
const MAX_INDENT = 64; // columns of leading white space outside code fences: 32 list levels

/** Whether text nests deeper than the renderer is given (code fences aside). */
export function nestsTooDeep(text: string): boolean {
  let fence = '';
  for (const line of text.split('\n')) {
    const open = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence) {
      if (open && open[1][0] === fence[0] && open[1].length >= fence.length) fence = '';
      continue;
    }
    if (open) {
      fence = open[1];
      continue;
    }
    let quotes = 0;
    let indent = 0;
    for (const c of line) {
      if (c === '>') quotes++;
      else if (c === ' ') indent++;
      else if (c === '\t') indent += 4;
      else break;
      if (quotes > MAX_QUOTE_DEPTH || (quotes === 0 && indent > MAX_INDENT)) return true;
    }
  }
  return false;
}

const escapeHTML = (t: string) => t.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);

const cache = new Map<string, string>();
const CACHE_MAX = 2000;

/**
 * Sanitised HTML with the bidirectional controls of its text nodes made visible (visibleBidi).
 * Only text is touched, after the sanitiser: attributes (a link's address) stay as they are, and
 * no markup can come of it (the replacement holds no markup characters).
 */
export function markBidi(html: string): string {
  if (!hasBidi(html)) return html;
  const t = document.createElement('template');
  t.innerHTML = html;
  const walk = document.createTreeWalker(t.content, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const text = n as Text;
    if (hasBidi(text.data)) text.data = visibleBidi(text.data);
  }
  return t.innerHTML;
}

/**
 * Renders markdown to sanitised HTML; text that nests too deeply comes back as a plain block.
 * Results are cached by text. Callers bound the length (the cost grows with it).
 */
export function renderMarkdown(text: string): string {
  const hit = cache.get(text);
  if (hit !== undefined) return hit;
  let html: string;
  try {
    html = nestsTooDeep(text)
      ? `<pre class="plain">${escapeHTML(visibleBidi(text))}</pre>`
      : markBidi(sanitize(marked.parse(text) as string));
  } catch {
    html = '';
  }
  if (cache.size >= CACHE_MAX) cache.delete(cache.keys().next().value as string);
  cache.set(text, html);
  return html;
}
