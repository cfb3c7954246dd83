#include "api/serve.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/jsonl_stream.h"
#include "api/routes_launch.h"
#include "api/routes_pane.h"
#include "api/routes_takeover.h"
#include "api/routes_transcript.h"
#include "api/routes_upload.h"
#include "api/scanner.h"
#include "api/sessions.h"
#include "api/term.h"
#include "base/log.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "http/answer.h"
#include "http/router.h"
#include "http/static_ui.h"
#include "sys/env.h"

namespace vorby::control {
namespace {

void handleHealthz(Exchange& ex) {
  ctrlText(ex, http::status::ok, "text/plain; charset=utf-8", "ok");
}

}  // namespace

Handler MakeHandler(HostAllowList hosts) {
  std::vector<Route> routes = {
      {http::verb::get, "/healthz", handleHealthz},
      {http::verb::post, "/start", handleStart},
      {http::verb::post, "/new", handleNew},
      {http::verb::get, "/dirs", handleDirs},
      {http::verb::post, "/takeover", handleTakeover},
      {http::verb::post, "/sendkeys", handleSendKeys},
      {http::verb::get, "/capture", handleCapture},
      {http::verb::get, "/state", handleState},
      {http::verb::post, "/upload", handleUpload},
      {http::verb::get, "/term", handleTerm, /*websocket=*/true},
      {http::verb::get, "/cmdresult", handleCmdResult},
      {http::verb::get, "/image", handleImage},
      {http::verb::get, "/info", handleInfo},
      {http::verb::get, "/transcript", handleTranscript},
      {http::verb::get, "/transcript/stream", handleTranscriptStream},
      {http::verb::get, "/subtranscript", handleSubtranscript},
      {http::verb::get, "/subtranscript/stream", handleSubtranscriptStream},
      {http::verb::get, "/workflow", handleWorkflow},
      {http::verb::get, "/workflowagent", handleWorkflowAgent},
      {http::verb::get, "/workflowagent/stream", handleWorkflowAgentStream},
      {http::verb::get, "/subagents", handleSubagents},
      {http::verb::get, "/sse/jsonl", handleSseJsonl},
      {http::verb::get, "/jsonl/before", handleJsonlBefore},
      {http::verb::get, "/sessions", handleSessions},
  };
  auto router = std::make_shared<Router>(std::move(routes), staticHandler(), std::move(hosts));
  return [router](Exchange& ex) { (*router)(ex); };
}

bool bindIsLoopback(std::string_view address) {
  std::string host, port;
  if (!splitHostPort(address, &host, &port)) host = std::string(address);
  std::string h(trimSpace(host));
  if (h.empty()) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  return h == "localhost";
}

Result<void> Serve(std::stop_token stop, const std::string& address) {
  if (!bindIsLoopback(address) && sys::envOr("VORBY_ALLOW_PUBLIC_BIND", "") != "1") {
    logf(kLogControl,
         "WARNING bind {} is non-loopback and this service does NOT authenticate; expose ONLY "
         "behind the cloud gateway (requireAuth + device ownership). Set "
         "VORBY_ALLOW_PUBLIC_BIND=1 to silence if this is intentional.",
         address);
  }
  // A client or a log reader that goes away must end a write, not the service.
  ::signal(SIGPIPE, SIG_IGN);
  Server server(MakeHandler(HostAllowList::forService(address, sys::envOr("VORBY_TERM_ORIGINS", ""))),
                ServerOptions{});
  // The background scanner (hook, scan cache, orphans) lives as long as the service.
  std::jthread scanner([](std::stop_token st) { RunScanner(st); });
  std::stop_callback stopScanner(stop, [&scanner] { scanner.request_stop(); });
  logf(kLogControl, "listening on {} (claude dir={})", address, transcript::claudeProjectsDir());
  if (auto r = server.listen(address); !r) return r;
  auto served = server.serve(stop);
  if (served && server.openConnections() > 0) {
    // Requests still running after the grace period would run on under the
    // static destructors of a normal exit; the service ends here instead.
    logf(kLogControl, "shutdown: {} connection(s) still busy after the grace period; exiting",
         server.openConnections());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return served;
}

}  // namespace vorby::control
