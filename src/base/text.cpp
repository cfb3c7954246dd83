#include "base/text.h"

#include <charconv>

#include <fmt/format.h>

namespace vorby {

char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return kReplacementChar;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementChar;
  *len = need + 1;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, ++n) decodeRune(s, i, &len);
  return n;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (r == kReplacementChar && len == 1) {
      appendRune(out, r);
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = decodeRune(s, start, &len);
    if (!isUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t r = decodeRune(s, b, &len);
    if (b + len != end) {  // not a whole code point: an invalid byte, which is no space
      break;
    }
    if (!isUnicodeSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string trunc(std::string_view s, size_t n) {
  std::string_view t = trimSpace(s);
  std::string out;
  out.reserve(t.size());
  size_t count = 0;
  for (size_t i = 0, len = 0; i < t.size(); i += len) {
    char32_t r = decodeRune(t, i, &len);
    if (count == n) {
      out.append("…");
      return out;
    }
    if (r == '\n') {
      out.push_back(' ');
    } else if (r == kReplacementChar && len == 1) {
      appendRune(out, r);
    } else {
      out.append(t.substr(i, len));
    }
    ++count;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  if (sep.empty()) {
    parts.push_back(s);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) {
      out.append(s.substr(start));
      return out;
    }
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool containsAny(std::string_view s, const std::vector<std::string_view>& needles) {
  for (auto n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') return false;
  auto [p, ec] = std::from_chars(b, e, *out);
  return ec == std::errc() && p == e;
}

}  // namespace vorby

namespace vorby {
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (r == kReplacementChar && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if ((r >= 0x80 && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
                   (r >= 0x2066 && r <= 0x2069) || r == 0x200E || r == 0x200F) {
          // C1 controls act on a terminal as their escape sequences do (U+009B
          // is CSI), and bidirectional controls reorder what follows: Go
          // escapes both, not being printable.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, len));
        }
    }
  }
  out += "\"";
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorby
