// URL pieces the control service needs: percent-decoding, query parameters
// (as Go's url.ParseQuery reads them: "&" separated, "+" is a space), and the
// host of an Origin header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorby::http {

// What a "+" stands for: itself (a path), or a space (a form-encoded query).
enum class Plus : bool { literal, space };
// Decodes %XX escapes, and "+" as `plus` says. nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view s, Plus plus);

// Escapes a path for a Location header or a link (keeps "/" and unreserved characters).
std::string escapePath(std::string_view s);

// The first value of `name` in a raw query string; nullopt when absent.
// Pairs whose key or value does not decode are skipped.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// The host[:port] of an absolute URL ("https://a.b:8080/x" → "a.b:8080");
// nullopt when the text is not scheme://host...
std::optional<std::string> urlHost(std::string_view url);

}  // namespace vorby::http
