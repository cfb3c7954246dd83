#include "base/json_text.h"

namespace vorby {

std::string escapeJSONForHTML(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      case '\xE2':
        // U+2028 and U+2029 end lines in JavaScript source.
        if (i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
          out.append(in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or,
// negated, how many bytes to replace with U+FFFD: the bytes up to the first
// one that cannot continue the sequence (that byte is looked at again), or
// the rest of s for a sequence cut off at its end. This is how nlohmann::json
// replaces invalid input, so the two writers agree byte for byte.
int utf8Sequence(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -static_cast<int>(s.size() - i);
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return -k;
  }
  return len;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t upto) { out.append(s.data() + plain, upto - plain); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      int n = utf8Sequence(s, i);
      if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        flush(i);
        out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        plain = i += 3;
      } else if (n > 0) {
        i += static_cast<size_t>(n);
      } else {
        flush(i);
        out.append("\xEF\xBF\xBD");
        plain = i += static_cast<size_t>(-n);
      }
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        break;
    }
    if (esc || c < 0x20) {
      flush(i);
      if (esc) {
        out.append(esc);
      } else {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, sizeof u);
      }
      plain = i + 1;
    }
    ++i;
  }
  flush(s.size());
  out.push_back('"');
}

std::string encodeJSON(const json& v) {
  return escapeJSONForHTML(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string encodeJSON(const ojson& v) {
  return escapeJSONForHTML(v.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace vorby
