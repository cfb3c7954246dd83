#include "sessions/session_sources.h"

#include "sessions/resolve.h"

namespace vorby::tmux {

SessionSources systemSessionSources(sys::ProcessRunner& runner) {
  return {
      .scan = [] { return transcript::scanClaudeSessions(); },
      .panes = [&runner] { return listTmuxPanes(runner); },
      .paneMap = [] { return loadPaneMap(); },
  };
}

std::unordered_map<std::string, bool> liveSessions(
    const SessionSources& src, const std::vector<transcript::claudeSnapshot>& snaps) {
  std::vector<tmuxPane> panes = src.panes ? src.panes() : std::vector<tmuxPane>{};
  std::optional<PaneMap> m = src.paneMap ? src.paneMap() : std::nullopt;
  return liveSessionIDs(panes, snaps, paneOwnership(panes, m));
}

}  // namespace vorby::tmux
