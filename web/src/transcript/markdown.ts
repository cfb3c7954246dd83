// Markdown to HTML for transcript text. Transcript text is untrusted (it holds whatever a
// model, a tool or a file said), so every HTML string this module hands out has passed the
// sanitiser with a narrow profile: no scripts, no styles, no forms, no embedded media, and no
// images (a markdown image would make the browser fetch an outside address). Links open in
// a new tab without a referrer.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const marked = new Marked({ gfm: true, breaks: false, async: false });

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

const cache = new Map<string, string>();
const CACHE_MAX = 2000;

/** Renders markdown to sanitised HTML. Results are cached by text. */
export function renderMarkdown(text: string): string {
  const hit = cache.get(text);
  if (hit !== undefined) return hit;
  let html: string;
  try {
    html = sanitize(marked.parse(text) as string);
  } catch {
    html = '';
  }
  if (cache.size >= CACHE_MAX) cache.delete(cache.keys().next().value as string);
  cache.set(text, html);
  return html;
}
