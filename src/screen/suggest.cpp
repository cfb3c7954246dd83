/*
 * Recovers the suggested input text from a captured screen that still has its escape sequences.
 * parseSuggestANSI trims the end of the screen and goes down its lines; one that holds the cursor
 * glyph and matches the prompt pattern goes to suggestFromInputLine. That function walks the line
 * once, and applySGR updates its dim and inverse flags at each escape sequence. The first
 * non-empty result is returned, and an empty string means no suggestion was found.
 */
#include "base/text.h"
#include "screen/patterns.h"
#include "screen/screen_state.h"

namespace vorby::screen {

namespace {

constexpr std::string_view kCursorGlyph = "❯";

}  // namespace

void applySGR(std::string_view seq, bool& dim, bool& inverse) {
  if (!seq.starts_with("\x1b[") || !seq.ends_with("m")) return;
  // The opening takes two characters and the final m one, so size() - 3 cannot wrap; "\x1b[2;7m"
  // leaves "2;7".
  std::string_view params = seq.substr(2, seq.size() - 3);
  if (params.empty()) params = "0";
  for (std::string_view p : split(params, ";")) {
    if (p == "0") {
      dim = inverse = false;
    } else if (p == "2") {
      dim = true;
    } else if (p == "22") {
      dim = false;
    } else if (p == "7") {
      inverse = true;
    } else if (p == "27") {
      inverse = false;
    }
  }
}

// The first letter of a suggestion sits under the cursor, drawn in inverse
// video, and the rest is drawn dim; this walk joins the two.
std::string suggestFromInputLine(std::string_view line) {
  const RE2& esc = patterns().ansiEscape;
  const re2::StringPiece text(line.data(), line.size());
  bool dim = false, inverse = false;
  std::string dimText, lastInverse, prefix;
  bool captured = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      re2::StringPiece m;
      if (esc.Match(text, i, line.size(), RE2::ANCHOR_START, &m, 1)) {
        applySGR(std::string_view(m.data(), m.size()), dim, inverse);
        // Taken once, when dim is on after an inverse character: inverse "f" followed by dim "ix
        // it" gives "fix it", and later inverse cells change nothing.
        if (dim && !captured && !lastInverse.empty()) {
          prefix = lastInverse;
          captured = true;
        }
        i += m.size();
      } else {
        ++i;
      }
      continue;
    }
    size_t len = 0;
    char32_t r = decodeRune(line, i, &len);
    if (dim) {
      appendRune(dimText, r);
    } else if (inverse) {
      lastInverse.clear();
      appendRune(lastInverse, r);
    }
    i += len;
  }
  std::string_view d = trimSpace(dimText);
  // Without dim text there is no suggestion, even if an inverse character was seen.
  if (d.empty()) return "";
  std::string joined = std::string(trimSpace(prefix)) + std::string(d);
  std::string_view out = trimSpace(joined);
  if (out.starts_with(kCursorGlyph)) out = trimSpace(out.substr(kCursorGlyph.size()));
  return std::string(out);
}

std::string parseSuggestANSI(std::string_view screen) {
  const RE2& prompt = patterns().promptLine;
  size_t end = screen.find_last_not_of(" \t\r\n");
  screen = end == std::string_view::npos ? std::string_view() : screen.substr(0, end + 1);
  for (std::string_view line : split(screen, "\n")) {
    if (line.find(kCursorGlyph) == std::string_view::npos ||
        !RE2::PartialMatch(stripEscapes(line), prompt))
      continue;
    if (std::string s = suggestFromInputLine(line); !s.empty()) return s;
  }
  return "";
}

}  // namespace vorby::screen
