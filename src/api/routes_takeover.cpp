#include "api/routes_takeover.h"

#include "base/text.h"
#include "http/answer.h"
#include "sessions/takeover.h"

namespace vorby::control {

Handler takeoverHandler(tmux::SessionSources src, tmux::ProcessControl& pc) {
  return [src = std::move(src), &pc](Exchange& ex) {
    std::string session(trimSpace(ex.query("session")));
    if (session.empty()) {
      ctrlErr(ex, http::status::bad_request, "session required");
      return;
    }
    // A shutdown cuts the waits for Claude Code to exit short.
    tmux::TakeoverOutcome out = tmux::Takeover(session, src, pc, ex.stop());
    if (out.err) {
      ctrlErr(ex, static_cast<http::status>(out.err->status), out.err->msg);
      return;
    }
    ctrlJSON(ex, http::status::ok, toJSON(tmux::TakeoverResult{out.sid, out.killed}));
  };
}

void handleTakeover(Exchange& ex) {
  static const Handler h =
      takeoverHandler(tmux::systemSessionSources(), tmux::systemProcessControl());
  h(ex);
}

}  // namespace vorby::control
