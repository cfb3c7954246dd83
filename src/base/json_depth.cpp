#include "base/json_depth.h"

namespace vorby {

size_t jsonDepth(std::string_view text, size_t stopAbove) {
  JsonNesting n;
  for (char c : text) {
    n.feed(c);
    if (n.deepest() > stopAbove) break;
  }
  return n.deepest();
}

Result<void> checkJsonDepth(std::string_view text, std::string_view what) {
  if (jsonDepth(text) > kMaxJsonDepth)
    return failAs(ErrorKind::invalid, "{}: JSON nested deeper than {} levels", what, kMaxJsonDepth);
  return {};
}

Result<json> parseJsonLimited(std::string_view text, std::string_view what) {
  if (auto ok = checkJsonDepth(text, what); !ok) return std::unexpected(ok.error());
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return failAs(ErrorKind::invalid, "{}: invalid JSON at byte {}", what, e.byte);
  } catch (const json::exception&) {
    // nlohmann's out_of_range: a number beyond a double's range (1e400).
    return failAs(ErrorKind::invalid, "{}: invalid JSON: a number out of range", what);
  }
  return doc;
}

}  // namespace vorby
