#include "api/routes_takeover.h"

#include "base/text.h"
#include "http/answer.h"
#include "sessions/takeover.h"
#include "sys/clock.h"

namespace vorby::control {
namespace {

// The process control of one request: its waits for Claude Code to exit end
// when the service shuts down.
class RequestProcessControl : public tmux::ProcessControl {
 public:
  RequestProcessControl(tmux::ProcessControl& inner, std::stop_token stop)
      : inner_(inner), clock_(inner.clock(), std::move(stop)) {}
  bool signal(int pid, int sig) override { return inner_.signal(pid, sig); }
  bool alive(int pid) override { return inner_.alive(pid); }
  Result<std::string> ps(const std::vector<std::string>& args) override { return inner_.ps(args); }
  sys::Clock& clock() override { return clock_; }
  int selfPid() override { return inner_.selfPid(); }

 private:
  tmux::ProcessControl& inner_;
  sys::StoppableClock clock_;
};

}  // namespace

Handler takeoverHandler(tmux::SessionSources src, tmux::ProcessControl& pc) {
  return [src = std::move(src), &pc](Exchange& ex) {
    std::string session(trimSpace(ex.query("session")));
    if (session.empty()) {
      ctrlErr(ex, http::status::bad_request, "session required");
      return;
    }
    RequestProcessControl requestPc(pc, ex.stop());
    tmux::TakeoverOutcome out = tmux::Takeover(session, src, requestPc);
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
