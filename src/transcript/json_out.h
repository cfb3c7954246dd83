// Writing JSON text directly, for answers that carry raw JSON from transcripts
// verbatim (tool inputs, patches) and for hot paths that would otherwise build
// a document tree per line. The output matches encodeJSON: compact, "<", ">"
// and "&" as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace vorby::transcript {

// Strings are written by the one writer that matches encodeJSON byte for byte,
// invalid UTF-8 included.
using vorby::appendJSONString;

// Appends a JSON text taken from a transcript with white space outside strings
// removed and the HTML-safe escapes applied inside strings. The text must be
// valid JSON (it was parsed before); nothing is checked here.
void appendCompactJSON(std::string& out, std::string_view raw);

// Appends "key": (the key is a trusted literal without characters to escape).
inline void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void appendInt(std::string& out, int64_t v);

}  // namespace vorby::transcript
