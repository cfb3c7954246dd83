// The control service's answers: JSON documents (HTML-safe escapes, sorted map
// keys, a trailing newline) and JSON errors {"error": text}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "http/http_server.h"

namespace vorby::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// Answers `status` with v encoded as one JSON document and a newline.
void ctrlJSON(Exchange& ex, http::status status, const json& v);
void ctrlJSON(Exchange& ex, http::status status, const ojson& v);
// Answers {"error": message} with `status`.
void ctrlErr(Exchange& ex, http::status status, std::string_view message);
// The HTTP status of an error's kind: 404, 400, 409, 503, 413, and 500 for
// an internal one. The one place where a kind becomes a status.
http::status statusOf(ErrorKind kind);
// Answers {"error": message} with the status of the error's kind.
void ctrlError(Exchange& ex, const Error& err);
// The request's body, at most `limit` bytes (a declared longer one refused
// before a byte is read); on failure the error is answered here (413, 400)
// and nullopt returned, so a route only returns.
std::optional<std::string> bodyOrAnswer(Exchange& ex, size_t limit);
// Answers a plain text body.
void ctrlText(Exchange& ex, http::status status, std::string_view contentType, std::string body);

}  // namespace vorby::http
