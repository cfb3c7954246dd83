/*
 * Supplies the live inputs of session resolution as functions that fetch on demand, and combines
 * panes, pane map and snapshots into a live flag per session.
 */
#include "sessions/session_sources.h"

#include "sessions/resolve.h"

namespace vorby::sessions {

std::vector<tmux::tmuxPane> panesOrNone(sys::ProcessRunner& runner, FailureNotice* notice) {
  auto panes = tmux::listTmuxPanes(runner);
  if (panes) {
    if (notice) notice->succeeded();
    return std::move(*panes);
  }
  if (notice) notice->failed(panes.error());
  return {};
}

SessionSources systemSessionSources(sys::ProcessRunner& runner, transcript::SessionScanner& scanner,
                                    claude::ClaudePaths paths, std::string paneMapPath,
                                    FailureNotice* notice) {
  // Nothing is read until one of these functions is called; the path is moved into its lambda,
  // while the runner and scanner are only referenced.
  return {
      .paths = std::move(paths),
      .scan = [&scanner] { return scanner.scanClaudeSessions(); },
      .panes = [&runner, notice] { return panesOrNone(runner, notice); },
      .paneMap = [path = std::move(paneMapPath)] { return tmux::loadPaneMap(path); },
  };
}

std::unordered_map<std::string, bool> liveSessions(
    const SessionSources& src, const std::vector<transcript::claudeSnapshot>& snaps) {
  // An unset source counts as no panes or no pane map.
  std::vector<tmux::tmuxPane> panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{};
  std::optional<tmux::PaneMap> m = src.paneMap ? src.paneMap() : std::nullopt;
  return liveSessionIDs(panes, snaps, paneOwnership(panes, m));
}

}  // namespace vorby::sessions
