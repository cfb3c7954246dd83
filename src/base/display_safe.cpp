#include "base/display_safe.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vorby {
namespace {

// Characters that change the order in which a terminal shows what follows.
bool isBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

bool isDisplayControl(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || isBidiControl(r);
}

std::string displaySafe(std::string_view s, size_t maxChars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++chars) {
    char32_t r = decodeRune(s, i, &len);
    if (chars == maxChars) return out + "…";
    switch (r) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || isBidiControl(r)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      appendRune(out, r);
    }
  }
  return out;
}

std::string quotedSafe(std::string_view s, size_t maxChars) {
  size_t end = 0, chars = 0;
  for (size_t len = 0; end < s.size() && chars < maxChars; end += len, ++chars)
    decodeRune(s, end, &len);
  return goQuote(s.substr(0, end)) + (end < s.size() ? "…" : "");
}

}  // namespace vorby
