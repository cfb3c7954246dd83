// Bidirectional control characters made visible. Names that come from the machine (folders,
// file names, titles) may hold characters that reorder the text around them: a folder named
// "/w/" + U+202E + "gnp.exe" is drawn as "/w/exe.png". Wherever such a name is shown, each of
// these characters is replaced by a token that names it, so the text reads in its real order.

// The embeddings and overrides (U+202A–U+202E), the isolates (U+2066–U+2069), the left-to-right
// and right-to-left marks (U+200E, U+200F) and the Arabic letter mark (U+061C).
const BIDI = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;

/** The text with every bidirectional control shown as "⟨U+XXXX⟩". */
export function visibleBidi(text: string): string {
  return text.replace(BIDI, (c) => `⟨U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}⟩`);
}
