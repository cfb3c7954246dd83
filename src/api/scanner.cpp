#include "api/scanner.h"

#include <condition_variable>
#include <mutex>

#include "claude/session_hook.h"
#include "tmux/adapter.h"
#include "transcript/scan.h"

namespace vorby::control {

void scanOnce(std::stop_token stop, tmux::Reaper& reaper) {
  tmux::InstallSessionHook();
  (void)transcript::scanClaudeSessions();
  // The stop token ends a tmux call that hangs (a stopped server) at shutdown.
  reaper.reapOrphans(stop, tmux::listTmuxPanes(sys::systemRunner(), stop));
}

void RunScanner(std::stop_token stop, std::chrono::milliseconds interval) {
  tmux::Reaper reaper;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    scanOnce(stop, reaper);
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, interval, [] { return false; });
  }
}

}  // namespace vorby::control
