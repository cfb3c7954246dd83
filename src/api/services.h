// The one context every route takes: the settings, where Claude Code's files
// and the pane map are, and the seams to the machine (process runner, clock,
// session scanner) together with the host allow list. `serve` (and the hub
// client, which runs the same service in-process) builds one for its lifetime;
// tests build one with fakes and hand it to the real route table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/search_clients.h"
#include "base/budget.h"
#include "base/error.h"
#include "base/failure_notice.h"
#include "base/log.h"
#include "claude/claude_paths.h"
#include "http/host_guard.h"
#include "sessions/process_control.h"
#include "sessions/session_sources.h"
#include "sys/clock.h"
#include "sys/config.h"
#include "sys/process.h"
#include "sys/tmux_proxy.h"
#include "transcript/line_reader.h"
#include "transcript/scan.h"

namespace vorby::api {

// The routes are written in the HTTP frame's terms (Exchange, Handler,
// ctrlJSON, ...), as if they were declared here.
using namespace vorby::http;

class SessionWatcher;

using ScanFn = std::function<Result<std::vector<transcript::claudeSnapshot>>()>;

// Whole-corpus work at once: a few per core (each runs two readers), at least 4.
int corpusWorkSlots();
// What the line buffers of the service hold together at most: room for
// several of the longest lines a reader holds (transcript::kMaxLineBytes)
// while one of them grows.
inline constexpr size_t kLineMemoryBytes = 256u << 20;

// Read by many request threads at once and never changed after it is built;
// the runner, clock and scanner it refers to must outlive it and are
// themselves safe to use from many threads.
struct Services {
  sys::Config config;
  claude::ClaudePaths claude;  // from config
  std::string paneMapPath;     // from config
  std::string marksPath;       // ~/.vorby/sessions.json: names and archive marks, from config
  HostAllowList hosts;
  sys::ProcessRunner* runner = nullptr;
  sys::Clock* clock = nullptr;
  transcript::SessionScanner* scanner = nullptr;
  sessions::ProcessControl* processes = nullptr;  // signals and `ps`, for takeovers
  // The session scan the routes read: the scanner's, unless a test hands in its own.
  ScanFn scan;
  // How long POST /new waits for Claude Code to announce its session.
  std::chrono::milliseconds hookWait{10000};
  // How long a terminal client has to send its first (handshake) message.
  std::chrono::milliseconds termFirstMessageWait{30000};
  // The proxy the tmux sessions started here get; a hub tunnel in the same
  // process may fill it in while the service runs.
  std::shared_ptr<sys::TmuxProxyHolder> tmuxProxy = std::make_shared<sys::TmuxProxyHolder>();
  // Where a failing tmux listing is reported: once when it starts, not once
  // per request of a polling browser.
  std::shared_ptr<FailureNotice> tmuxFailures =
      std::make_shared<FailureNotice>(kLogControl, "tmux list-panes");
  // The searches running per client (GET /search): a client's new query ends its old one.
  std::shared_ptr<SearchClients> searches = std::make_shared<SearchClients>();
  // Turns for whole-corpus work (searches, usage reports), and how long a
  // request waits for one before it is answered 503 "busy".
  std::shared_ptr<Budget> corpusWork = std::make_shared<Budget>(corpusWorkSlots());
  std::chrono::milliseconds corpusWait{2000};
  // The bytes that the line buffers of every request hold together, and how
  // long a reader waits for its share (then a page answers 503 "busy", a
  // stream reads the line at its next change).
  std::shared_ptr<Budget> lineMemory = std::make_shared<Budget>(kLineMemoryBytes);
  // The same for the JSON parser's memory of the long lines being parsed.
  std::shared_ptr<Budget> parseMemory = std::make_shared<Budget>(kLineMemoryBytes);
  std::chrono::milliseconds lineWait{5000};
  // The watcher of every live session (GET /sse/events); none in tests that do not need it.
  std::shared_ptr<SessionWatcher> watcher;

  // The line memory of one request's readers, given up when `stop` fires.
  transcript::LineMemory linesFor(std::stop_token stop) const {
    return {lineMemory.get(), parseMemory.get(), std::move(stop), lineWait};
  }

  // tmux's panes through `runner`; none when tmux fails (reported above).
  std::vector<tmux::tmuxPane> panes(sys::ProcessRunner& runner) const;

  // The session sources of one request, reaching tmux through `runner` (the
  // request's own cancellable runner).
  sessions::SessionSources sources(sys::ProcessRunner& runner) const;
};

// The seams a Services refers to; each must outlive it.
struct Seams {
  sys::ProcessRunner& runner;
  sys::Clock& clock;
  transcript::SessionScanner& scanner;
  sessions::ProcessControl& processes;
};

// A Services for these settings and seams, with the host allow list of a
// service bound to `bindAddress`.
Services makeServices(sys::Config config, std::string_view bindAddress, const Seams& seams);

// The scanner options of the settings: their projects directory
// (ClaudePaths::projects), on their reader threads.
transcript::SessionScanner::Options scannerOptions(const sys::Config& config);

}  // namespace vorby::api
