#include "http/answer.h"

namespace vorby::http {

void ctrlText(Exchange& ex, http::status status, std::string_view contentType, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  ex.send(std::move(res));
}

void ctrlJSON(Exchange& ex, http::status status, const json& v) {
  ctrlText(ex, status, kJSONContentType, encodeJSON(v) + "\n");
}

void ctrlJSON(Exchange& ex, http::status status, const ojson& v) {
  ctrlText(ex, status, kJSONContentType, encodeJSON(v) + "\n");
}

void ctrlErr(Exchange& ex, http::status status, std::string_view message) {
  ctrlJSON(ex, status, json{{"error", message}});
}

http::status statusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::notFound:
      return http::status::not_found;
    case ErrorKind::invalid:
      return http::status::bad_request;
    case ErrorKind::conflict:
      return http::status::conflict;
    case ErrorKind::unavailable:
      return http::status::service_unavailable;
    case ErrorKind::tooLarge:
      return http::status::payload_too_large;
    case ErrorKind::internal:
      break;
  }
  return http::status::internal_server_error;
}

void ctrlError(Exchange& ex, const Error& err) { ctrlErr(ex, statusOf(err.kind), err.message); }

std::optional<std::string> bodyOrAnswer(Exchange& ex, size_t limit) {
  if (auto r = ex.checkDeclaredBody(limit); !r) {
    ctrlError(ex, r.error());
    return std::nullopt;
  }
  auto b = ex.readBody(limit);
  if (!b) {
    ctrlError(ex, b.error());
    return std::nullopt;
  }
  return std::move(*b);
}

}  // namespace vorby::http
