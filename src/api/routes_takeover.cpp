#include "api/routes_takeover.h"

#include "base/text.h"
#include "http/answer.h"
#include "sessions/takeover.h"

namespace vorby::api {

void handleTakeover(Exchange& ex, const Services& svc) {
  std::string session(trimSpace(ex.query("session")));
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  // Bound to the request's stop token, and a named local so that it lives until Takeover has
  // returned.
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  // A shutdown cuts the waits for Claude Code to exit short.
  sessions::TakeoverOutcome out =
      sessions::Takeover(session, svc.sources(runner), *svc.processes, ex.stop());
  if (out.err) return ctrlError(ex, *out.err);
  ctrlJSON(ex, http::status::ok, toJSON(sessions::TakeoverResult{out.sid, out.killed}));
}

}  // namespace vorby::api
