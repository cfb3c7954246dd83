// JSON encoding for everything the program sends: one document, no spaces,
// "<", ">" and "&" written as \u003c, \u003e and \u0026 (and U+2028/U+2029 as
// escapes), so answers are safe to embed in HTML; invalid UTF-8 in strings
// becomes U+FFFD instead of failing. nlohmann::json objects keep their keys
// sorted; ordered_json keeps the order a record was built in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vorby {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Encodes v as compact JSON with the escapes above, without a trailing newline.
std::string encodeJSON(const json& v);
std::string encodeJSON(const ojson& v);

// Appends s as one JSON string, exactly as encodeJSON writes a string value,
// without making a copy of s first (for texts of many megabytes).
void appendJSONString(std::string& out, std::string_view s);

// Applies the HTML-safe escapes to already-encoded JSON text (such characters
// can only stand inside strings there, so a plain replacement is exact).
std::string escapeJSONForHTML(std::string_view encoded);

}  // namespace vorby
