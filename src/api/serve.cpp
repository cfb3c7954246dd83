#include "api/serve.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/jsonl_stream.h"
#include "api/routes_actions.h"
#include "api/routes_complete.h"
#include "api/routes_events.h"
#include "api/routes_agents.h"
#include "api/routes_image.h"
#include "api/routes_launch.h"
#include "api/routes_pane.h"
#include "api/routes_search.h"
#include "api/routes_takeover.h"
#include "api/routes_term.h"
#include "api/routes_transcript.h"
#include "api/routes_upload.h"
#include "api/scanner.h"
#include "api/sessions.h"
#include "api/watcher.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "claude/claude_paths.h"
#include "http/answer.h"
#include "http/router.h"
#include "http/static_ui.h"
#include "tmux/adapter.h"

namespace vorby::api {
namespace {

void handleHealthz(Exchange& ex, const Services&) {
  ctrlText(ex, http::status::ok, "text/plain; charset=utf-8", "ok");
}

}  // namespace

Handler MakeHandler(const Services& svc) {
  using Route = std::tuple<http::verb, std::string, void (*)(Exchange&, const Services&), bool>;
  const Route table[] = {
      {http::verb::get, "/healthz", handleHealthz, false},
      {http::verb::post, "/start", handleStart, false},
      {http::verb::post, "/new", handleNew, false},
      {http::verb::get, "/dirs", handleDirs, false},
      {http::verb::post, "/takeover", handleTakeover, false},
      {http::verb::post, "/stop", handleStop, false},
      {http::verb::post, "/rename", handleRename, false},
      {http::verb::post, "/archive", handleArchive, false},
      {http::verb::get, "/export", handleExport, false},
      {http::verb::post, "/sendkeys", handleSendKeys, false},
      {http::verb::get, "/capture", handleCapture, false},
      {http::verb::get, "/state", handleState, false},
      {http::verb::get, "/complete/commands", handleCompleteCommands, false},
      {http::verb::get, "/complete/files", handleCompleteFiles, false},
      {http::verb::post, "/upload", handleUpload, false},
      {http::verb::get, "/term", handleTerm, /*websocket=*/true},
      {http::verb::get, "/cmdresult", handleCmdResult, false},
      {http::verb::get, "/image", handleImage, false},
      {http::verb::get, "/info", handleInfo, false},
      {http::verb::get, "/transcript", handleTranscript, false},
      {http::verb::get, "/transcript/stream", handleTranscriptStream, false},
      {http::verb::get, "/subtranscript", handleSubtranscript, false},
      {http::verb::get, "/subtranscript/stream", handleSubtranscriptStream, false},
      {http::verb::get, "/workflow", handleWorkflow, false},
      {http::verb::get, "/workflowagent", handleWorkflowAgent, false},
      {http::verb::get, "/workflowagent/stream", handleWorkflowAgentStream, false},
      {http::verb::get, "/subagents", handleSubagents, false},
      {http::verb::get, "/sse/jsonl", handleSseJsonl, false},
      {http::verb::get, "/sse/events", handleEvents, false},
      {http::verb::get, "/jsonl/before", handleJsonlBefore, false},
      {http::verb::get, "/sessions", handleSessions, false},
      {http::verb::get, "/search", handleSearch, false},
      {http::verb::get, "/usage", handleUsage, false},
  };
  std::vector<http::Route> routes;
  for (const auto& [verb, path, handler, websocket] : table)
    routes.push_back({verb, path, [handler, &svc](Exchange& ex) { handler(ex, svc); }, websocket});
  auto router = std::make_shared<Router>(std::move(routes), staticHandler(), svc.hosts);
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

Result<void> Serve(std::stop_token stop, const std::string& address, const sys::Config& config,
                   ServeHooks hooks) {
  if (!bindIsLoopback(address) && !config.allowPublicBind) {
    logf(kLogControl,
         "WARNING bind {} is non-loopback and this service does NOT authenticate; expose ONLY "
         "behind the cloud gateway (requireAuth + device ownership). Set "
         "VORBY_ALLOW_PUBLIC_BIND=1 to silence if this is intentional.",
         address);
  }
  // A client or a log reader that goes away must end a write, not the service.
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffers of megabytes are given back to the system when freed. Left to
  // itself the allocator raises its threshold to the largest block freed and
  // then keeps such blocks in per-thread arenas: every request thread that
  // once read a long line would hold its size for good, whatever the shared
  // line budget allows at once.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Declared before the server and the scanner thread, so that both are gone
  // before what they use is: a return from here comes only after the server
  // has ended every request (the busy case ends the process below instead).
  transcript::SessionScanner sessionScanner(scannerOptions(config));
  tmux::TmuxDeadlineRunner runner(sys::systemRunner(), config.tmuxTimeout);
  sessions::SystemProcessControl processes(runner);
  Services svc = makeServices(config, address,
                              {.runner = runner,
                               .clock = sys::systemClock(),
                               .scanner = sessionScanner,
                               .processes = processes});
  svc.watcher = std::make_shared<SessionWatcher>(
      SessionWatcher::Sources{
          .runner = svc.runner,
          .clock = svc.clock,
          .digests = [&sessionScanner] { return sessionScanner.SessionDigests(); },
          .paneMap = [path = svc.paneMapPath] { return tmux::loadPaneMap(path); },
          .paneMapStamp =
              [path = svc.paneMapPath] {
                struct stat st {};
                if (::stat(path.c_str(), &st) != 0) return int64_t(0);
                return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
              },
          .marks = [path = svc.marksPath] { return sessions::loadSessionMarks(path); },
          .rescan =
              [&sessionScanner](const std::string& path, int64_t mtimeNs, int64_t size) {
                return sessionScanner.cachedScanOne(path, mtimeNs, size);
              }},
      SessionWatcher::Options{});
  if (hooks.tmuxProxy) svc.tmuxProxy = hooks.tmuxProxy;
  Server server(MakeHandler(svc), ServerOptions{.shutdownGrace = config.shutdownGrace});
  // The background scanner (hook, scan cache, orphans) lives as long as the service.
  auto started = startThread([&svc](std::stop_token st) { RunScanner(st, svc); });
  if (!started) return wrapErr(started, "session scanner");
  std::jthread scanner = std::move(*started);
  std::stop_callback stopScanner(stop, [&scanner] { scanner.request_stop(); });
  // The watcher of every live session, for GET /sse/events.
  auto watching = startThread([&svc](std::stop_token st) { svc.watcher->run(st); });
  if (!watching) return wrapErr(watching, "session watcher");
  std::jthread watcher = std::move(*watching);
  std::stop_callback stopWatcher(stop, [&watcher] { watcher.request_stop(); });
  for (const auto& h : hooks.hosts) svc.hosts.addHost(h);
  if (auto r = server.listen(address); !r) return r;
  logf(kLogControl, "listening on {} (claude dir={})", address, svc.claude.projects);
  if (hooks.onListening) hooks.onListening(server.port(), svc.hosts);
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

}  // namespace vorby::api
