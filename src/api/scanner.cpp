#include "api/scanner.h"

#include "claude/session_hook.h"
#include "sys/clock.h"
#include "sys/process.h"
#include "tmux/adapter.h"
#include "transcript/scan.h"

namespace vorby::control {

void scanOnce(std::stop_token stop, tmux::Reaper& reaper) {
  tmux::InstallSessionHook();
  (void)transcript::scanClaudeSessions();
  // The stop token ends a tmux call that hangs (a stopped server) at shutdown.
  sys::CancellableRunner runner(sys::systemRunner(), stop);
  reaper.reapOrphans(stop, tmux::listTmuxPanes(runner));
}

void RunScanner(std::stop_token stop, std::chrono::milliseconds interval) {
  tmux::Reaper reaper;
  while (!stop.stop_requested()) {
    scanOnce(stop, reaper);
    sys::systemClock().sleepFor(stop, interval);
  }
}

}  // namespace vorby::control
