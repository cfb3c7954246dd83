// The JSON bodies of the routes that act (start, send keys, stop, rename, archive): one reader
// with the body's limit and the depth limit of every parse of outside input, and the typed
// reads of optional members.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_text.h"
#include "http/http_server.h"

namespace vorby::api {

using namespace vorby::http;

// The body, at most `limit` bytes, parsed as JSON (any value). Errors: too large (tooLarge,
// a 413) or not JSON, nested too deep or unreadable (invalid, "bad json").
Result<json> readJSONBody(Exchange& ex, size_t limit);

// Reads an optional member of the expected type into *out; false when the member is present
// with another type (null counts as absent).
bool member(const json& obj, const char* key, std::string* out);
bool member(const json& obj, const char* key, bool* out);
bool member(const json& obj, const char* key, std::optional<bool>* out);

}  // namespace vorby::api
