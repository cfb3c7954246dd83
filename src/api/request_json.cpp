/*
 * Reads a request body into JSON and takes typed optional members out of it. A handler parses the
 * body first, then calls the member overload that its output variable selects; all of them treat
 * null as absent.
 */
#include "api/request_json.h"

#include "base/json_depth.h"

namespace vorby::api {

Result<json> readJSONBody(Exchange& ex, size_t limit) {
  auto body = ex.readBody(limit);
  if (!body) {
    // Too large keeps its own error, so the client can tell it from bad JSON; other read failures
    // become "bad json".
    if (body.error().kind == ErrorKind::tooLarge) return std::unexpected(body.error());
    return failAs(ErrorKind::invalid, "bad json");
  }
  auto doc = parseJsonLimited(*body, "request body");
  if (!doc) return failAs(ErrorKind::invalid, "bad json");
  return std::move(*doc);
}

namespace {

// The member, or nullptr when it is absent or null.
const json* present(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

bool member(const json& obj, const char* key, std::string* out) {
  const json* v = present(obj, key);
  if (v && !v->is_string()) return false;
  // When the member is absent *out is left alone, so the caller's initial value serves as the
  // default.
  if (v) *out = v->get<std::string>();
  return true;
}
bool member(const json& obj, const char* key, bool* out) {
  const json* v = present(obj, key);
  if (v && !v->is_boolean()) return false;
  if (v) *out = v->get<bool>();
  return true;
}
// The optional lets a caller tell an absent member from an explicit false.
bool member(const json& obj, const char* key, std::optional<bool>* out) {
  const json* v = present(obj, key);
  if (v && !v->is_boolean()) return false;
  if (v) *out = v->get<bool>();
  return true;
}

}  // namespace vorby::api
