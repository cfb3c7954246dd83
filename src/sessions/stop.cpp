#include "sessions/stop.h"

#include <algorithm>
#include <chrono>

#include "screen/screen_state.h"
#include "sessions/resolve.h"
#include "sessions/takeover.h"
#include "tmux/adapter.h"

namespace vorby::sessions {
namespace {

constexpr int64_t kPollMs = 100;

using tmux::runTmux;

const tmux::tmuxPane* findPane(const std::vector<tmux::tmuxPane>& panes, std::string_view name) {
  for (const auto& p : panes)
    if (p.Name == name) return &p;
  return nullptr;
}

// The pane no longer runs Claude Code: its session is gone (Claude Code was
// the session's command) or a shell is back at the front. A tmux that fails
// for another reason proves nothing, so it counts as still running.
bool paneFree(sys::ProcessRunner& runner, const SessionSources& src, std::string_view name) {
  auto has = runTmux(runner, tmux::cmd::hasSession(name));
  if (!has.ok) return has.targetGone();
  auto panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{};
  const tmux::tmuxPane* p = findPane(panes, name);
  return p && tmux::isShellLike(tmux::paneProgram(*p));
}

bool allGone(const std::vector<int>& pids, ProcessControl& pc) {
  return std::none_of(pids.begin(), pids.end(), [&](int pid) { return pc.alive(pid); });
}

std::string paneKind(sys::ProcessRunner& runner, const SessionSources& src, std::string_view name) {
  auto cap = runTmux(runner, tmux::cmd::captureVisible(name, tmux::cmd::Colours::escapes));
  if (!cap.ok) return "offline";
  auto panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{};
  const tmux::tmuxPane* p = findPane(panes, name);
  bool shell = !p || tmux::isShellLike(tmux::paneProgram(*p));
  return screen::detectPaneState(cap.output, shell).Kind;
}

// Polls `done` every 100 ms for up to limitMs; false when it never held (or
// the wait was cut short).
template <typename F>
bool waitFor(ProcessControl& pc, std::stop_token stop, int64_t limitMs, F done) {
  sys::Clock& clock = pc.clock();
  int64_t start = clock.monotonicMillis();
  while (true) {
    if (done()) return true;
    if (clock.monotonicMillis() - start >= limitMs) return false;
    if (!clock.sleepFor(stop, std::chrono::milliseconds(kPollMs))) return done();
  }
}

}  // namespace

void addPaneOnlySessions(std::vector<transcript::claudeSnapshot>& snaps,
                         const std::optional<tmux::PaneMap>& paneMap) {
  if (!paneMap) return;
  for (const auto& [pane, e] : *paneMap)
    if (!e.Sid.empty() && std::none_of(snaps.begin(), snaps.end(),
                                       [&](const auto& s) { return s.SessionID == e.Sid; }))
      snaps.push_back(transcript::claudeSnapshot{.SessionID = e.Sid, .Cwd = e.Cwd});
}

StopOutcome StopSession(std::string_view text, const SessionSources& src,
                        sys::ProcessRunner& runner, ProcessControl& pc, std::stop_token stop) {
  StopOutcome out;
  auto snaps = src.scan ? src.scan() : Result<std::vector<transcript::claudeSnapshot>>{};
  if (!snaps) {
    out.err = snaps.error();
    return out;
  }
  std::vector<tmux::tmuxPane> panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{};
  std::optional<tmux::PaneMap> m = src.paneMap ? src.paneMap() : std::nullopt;
  addPaneOnlySessions(*snaps, m);
  std::string sid = resolveSid(text, *snaps);
  if (sid.empty()) {
    out.err = Error{"unknown session: " + std::string(text), ErrorKind::notFound};
    return out;
  }
  out.sid = sid;
  auto conflict = [&](std::string kind, std::string msg) {
    out.kind = std::move(kind);
    out.err = Error{std::move(msg), ErrorKind::conflict};
    return out;
  };

  Resolver resolver(panes, *snaps, paneOwnership(panes, m));
  auto live = resolver.liveSessionIDs();
  if (auto it = live.find(sid); it == live.end() || !it->second)
    return conflict("offline", "session is not running in a tmux pane");
  std::string name = resolver.resolveTmuxName(sid);

  std::string kind = paneKind(runner, src, name);
  if (kind == "offline") return conflict("offline", "claude is not running in the session's pane");
  // Found before anything is typed: once Claude Code exits its registry record goes.
  std::vector<int> pids = locateClaudePids(src.paths.sessions(), sid, pc);
  auto exited = [&] { return paneFree(runner, src, name) && allGone(pids, pc); };

  // Esc interrupts a turn or closes a menu; at the prompt it is not sent, as
  // Esc twice there opens Claude Code's rewind menu.
  if (kind != "input") {
    (void)runTmux(runner, tmux::cmd::sendKeys(name, {"Escape"}));
    waitFor(pc, stop, kStopInterruptWaitMs,
            [&] { return paneKind(runner, src, name) != kind || exited(); });
    kind = paneKind(runner, src, name);
  }
  if (kind == "input") {
    (void)runTmux(runner, tmux::cmd::clearInput(name));
    (void)runTmux(runner, tmux::cmd::sendLiteral(name, "/exit"));
    (void)runTmux(runner, tmux::cmd::submit(name));
    if (waitFor(pc, stop, kStopExitWaitMs, exited)) {
      out.how = "exit";
      return out;
    }
    // Claude Code ends on a second Ctrl-C at an empty prompt.
    (void)runTmux(runner, tmux::cmd::sendKeys(name, {"C-c"}));
    (void)runTmux(runner, tmux::cmd::sendKeys(name, {"C-c"}));
    if (waitFor(pc, stop, kStopCtrlCWaitMs, exited)) {
      out.how = "exit";
      return out;
    }
  } else if (exited()) {
    out.how = "exit";
    return out;
  }
  if (pids.empty())
    return conflict("unlocated",
                    "claude did not exit and its process cannot be located; quit it in its pane");
  KillOutcome k = killWithGrace(pids, kTakeoverGraceMs, kTakeoverKillWaitMs, pc, stop);
  out.killed = std::move(k.stopped);
  out.how = "signal";
  if (k.err) out.err = k.err;
  return out;
}

}  // namespace vorby::sessions
