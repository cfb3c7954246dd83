#include "sessions/session_sources.h"

#include "sessions/resolve.h"

namespace vorby::sessions {

SessionSources systemSessionSources(sys::ProcessRunner& runner, transcript::SessionScanner& scanner,
                                    claude::ClaudePaths paths, std::string paneMapPath) {
  return {
      .paths = std::move(paths),
      .scan = [&scanner] { return scanner.scanClaudeSessions(); },
      .panes = [&runner] { return tmux::listTmuxPanes(runner); },
      .paneMap = [path = std::move(paneMapPath)] { return tmux::loadPaneMap(path); },
  };
}

std::unordered_map<std::string, bool> liveSessions(
    const SessionSources& src, const std::vector<transcript::claudeSnapshot>& snaps) {
  std::vector<tmux::tmuxPane> panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{};
  std::optional<tmux::PaneMap> m = src.paneMap ? src.paneMap() : std::nullopt;
  return liveSessionIDs(panes, snaps, paneOwnership(panes, m));
}

}  // namespace vorby::sessions
