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

std::string encodeJSON(const json& v) {
  return escapeJSONForHTML(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string encodeJSON(const ojson& v) {
  return escapeJSONForHTML(v.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace vorby
