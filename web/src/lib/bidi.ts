// Bidirectional control characters made visible. Text that comes from the machine (folders,
// file names, titles, prompts, answers, tool output, diffs, the pane's menus) may hold characters
// that reorder the text around them: a folder named "/w/" + U+202E + "gnp.exe" is drawn as
// "/w/exe.png", and a command to approve can read as another. Wherever such text is shown, each
// of these characters is replaced by a token that names it, so the text reads in its real order.

// The embeddings and overrides (U+202A–U+202E), the isolates (U+2066–U+2069), the left-to-right
// and right-to-left marks (U+200E, U+200F) and the Arabic letter mark (U+061C).
const BIDI = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;

const HAS_BIDI = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/;

/** Whether the text holds a bidirectional control. */
export function hasBidi(text: string): boolean {
  return HAS_BIDI.test(text);
}

/** The text with every bidirectional control shown as "⟨U+XXXX⟩". */
export function visibleBidi(text: string): string {
  return text.replace(BIDI, (c) => `⟨U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}
