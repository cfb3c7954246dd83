#include "transcript/json_out.h"

#include <charconv>

#include "base/text.h"

namespace vorby::transcript {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned v) {
  out.append("\\u");
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

}  // namespace

void appendCompactJSON(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A string: copy its escapes as they are, escape what must be HTML-safe.
    out.push_back('"');
    ++i;
    while (i < raw.size()) {
      size_t run = i;
      while (run < raw.size()) {
        auto b = static_cast<unsigned char>(raw[run]);
        if (b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b == 0xE2) break;
        ++run;
      }
      out.append(raw.data() + i, run - i);
      i = run;
      if (i >= raw.size()) break;
      char d = raw[i];
      if (d == '"') {
        out.push_back('"');
        ++i;
        break;
      }
      if (d == '\\') {
        out.append(raw.data() + i, std::min<size_t>(2, raw.size() - i));
        i += 2;
        continue;
      }
      if (d == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
          (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
        appendUnicodeEscape(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        i += 3;
        continue;
      }
      if (d == '<' || d == '>' || d == '&') {
        appendUnicodeEscape(out, static_cast<unsigned char>(d));
      } else {
        out.push_back(d);
      }
      ++i;
    }
  }
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace vorby::transcript
