// The machine state that the session commands read: the session scan, tmux's
// pane list and the pane map. Each is fetched only when a step needs it, so a
// caller that stops early runs nothing further; tests hand in their own.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/failure_notice.h"
#include "claude/claude_paths.h"
#include "sys/process.h"
#include "tmux/adapter.h"
#include "tmux/pane_map.h"
#include "transcript/scan.h"

namespace vorby::sessions {

struct SessionSources {
  // Where Claude Code's transcripts and process registry are.
  claude::ClaudePaths paths;
  std::function<Result<std::vector<transcript::claudeSnapshot>>()> scan;
  std::function<std::vector<tmux::tmuxPane>()> panes;
  std::function<std::optional<tmux::PaneMap>()> paneMap;
};

// tmux's panes, for callers that carry on without them when tmux fails (the
// sessions then show as not live): the failure goes to `notice`, when given.
std::vector<tmux::tmuxPane> panesOrNone(sys::ProcessRunner& runner, FailureNotice* notice);

// The real ones: the scanner's scan, tmux through `runner` (failures reported
// to `notice`), the pane map file at paneMapPath. The runner, the scanner and
// the notice must outlive the sources.
SessionSources systemSessionSources(sys::ProcessRunner& runner, transcript::SessionScanner& scanner,
                                    claude::ClaudePaths paths, std::string paneMapPath,
                                    FailureNotice* notice = nullptr);

// Session id → whether a tmux pane runs it now, for every scanned session.
std::unordered_map<std::string, bool> liveSessions(
    const SessionSources& src, const std::vector<transcript::claudeSnapshot>& snaps);

}  // namespace vorby::sessions
