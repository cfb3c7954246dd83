#include "http/answer.h"

namespace vorby::control {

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

}  // namespace vorby::control
