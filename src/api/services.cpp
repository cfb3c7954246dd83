#include "api/services.h"

#include <algorithm>
#include <thread>

#include "sessions/session_marks.h"
#include "tmux/pane_map.h"

namespace vorby::api {

int corpusWorkSlots() {
  return std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
}

sessions::SessionSources Services::sources(sys::ProcessRunner& r) const {
  return {
      .paths = claude,
      .scan = scan,
      .panes = [notice = tmuxFailures, &r] { return sessions::panesOrNone(r, notice.get()); },
      .paneMap = [path = paneMapPath] { return tmux::loadPaneMap(path); },
  };
}

std::vector<tmux::tmuxPane> Services::panes(sys::ProcessRunner& r) const {
  return sessions::panesOrNone(r, tmuxFailures.get());
}

Services makeServices(sys::Config config, std::string_view bindAddress, const Seams& seams) {
  Services s{
      .claude = claude::claudePathsFor(config),
      .paneMapPath = tmux::paneMapPath(config),
      .marksPath = sessions::sessionMarksPath(config),
      .hosts = HostAllowList::forService(bindAddress, config.termOrigins),
      .runner = &seams.runner,
      .clock = &seams.clock,
      .scanner = &seams.scanner,
      .processes = &seams.processes,
      .scan = [&scanner = seams.scanner] { return scanner.scanClaudeSessions(); },
      .tmuxProxy = std::make_shared<sys::TmuxProxyHolder>(config.tmuxProxy),
  };
  s.config = std::move(config);
  return s;
}

transcript::SessionScanner::Options scannerOptions(const sys::Config& config) {
  return {.projectsDir = [dir = claude::claudePathsFor(config).projects] { return dir; },
          .threads = config.readerThreads};
}

}  // namespace vorby::api
