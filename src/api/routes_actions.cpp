#include "api/routes_actions.h"

#include "base/text.h"
#include "http/answer.h"
#include "sessions/stop.h"

namespace vorby::control {
namespace {

constexpr size_t kBodyLimit = 64 << 10;  // a session name and a title

// The body as a JSON object; nullopt when it is anything else.
std::optional<json> readObject(Exchange& ex) {
  auto body = ex.readBody(kBodyLimit);
  if (!body) return std::nullopt;
  json doc = json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// The string member `key` into *out; false when it is present with another type.
bool stringMember(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

}  // namespace

void handleStop(Exchange& ex, const Services& svc) {
  auto body = readObject(ex);
  std::string session;
  if (!body || !stringMember(*body, "session", &session))
    return ctrlErr(ex, http::status::bad_request, "bad json");
  session = std::string(trimSpace(session));
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  sessions::StopOutcome out =
      sessions::StopSession(session, svc.sources(runner), runner, *svc.processes, ex.stop());
  if (out.err && out.err->kind == ErrorKind::conflict)
    return ctrlJSON(ex, http::status::conflict,
                    json{{"ok", false}, {"kind", out.kind}, {"error", out.err->message}});
  if (out.err) return ctrlError(ex, *out.err);
  ctrlJSON(ex, http::status::ok, json{{"ok", true}, {"how", out.how}, {"killed", out.killed}});
}

}  // namespace vorby::control
