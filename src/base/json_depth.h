// Refusing JSON nested too deep before it becomes a tree. nlohmann::json
// builds, copies, compares and writes a document by recursion, one stack
// frame per level: forty kilobytes of "[" (20,000 levels) overflow the stack,
// and each level written back with indentation costs its indentation again.
// No file, request or answer this program reads nests beyond a few dozen
// levels, so a text deeper than kMaxJsonDepth is refused whole, by a scan
// that holds nothing and recurses nowhere, before any parser sees it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"

namespace vorby {

inline constexpr size_t kMaxJsonDepth = 512;

// The nesting of JSON text read a byte at a time: the arrays and objects open
// now and the most open at once, counting "[" and "{" outside strings (a
// string's escapes are honoured, so "\"[" opens nothing). No validation.
class JsonNesting {
 public:
  void feed(char c) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      return;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '[' || c == '{') {
      if (++open_ > deepest_) deepest_ = open_;
    } else if ((c == ']' || c == '}') && open_ > 0) {
      --open_;
    }
  }
  size_t open() const { return open_; }
  size_t deepest() const { return deepest_; }

 private:
  size_t open_ = 0, deepest_ = 0;
  bool inString_ = false, escaped_ = false;
};

// The greatest number of arrays and objects open at once in text: "[" and "{"
// outside strings (a string's escapes are honoured, so "\"[" opens nothing).
// Stops counting once past `stopAbove` (returns a value above it then). No
// validation: a text that is not JSON gives some number, and the parser that
// follows refuses it. O(n), no allocation.
size_t jsonDepth(std::string_view text, size_t stopAbove = kMaxJsonDepth);

// An error "<what>: JSON nested deeper than 512 levels" for a text nested
// deeper than kMaxJsonDepth; for callers that parse with their own handler.
Result<void> checkJsonDepth(std::string_view text, std::string_view what);

// Parses outside input (a file, a request body, a peer's answer) as one JSON
// document, after checkJsonDepth. The error says what was parsed and why:
// "<what>: invalid JSON at byte N", or the depth error. Every parse of
// outside input into a json goes through here.
Result<json> parseJsonLimited(std::string_view text, std::string_view what);

}  // namespace vorby
