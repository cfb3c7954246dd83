#include "api/scanner.h"

#include "claude/session_hook.h"
#include "sys/clock.h"
#include "sys/process.h"
#include "tmux/adapter.h"
#include "transcript/scan.h"

namespace vorby::control {

void scanOnce(std::stop_token stop, const Services& svc, sessions::Reaper& reaper) {
  claude::InstallSessionHook(svc.config);
  (void)svc.scan();
  // The stop token ends a tmux call that hangs (a stopped server) at shutdown.
  sys::CancellableRunner runner(*svc.runner, stop);
  reaper.reapOrphans(stop, tmux::listTmuxPanes(runner));
}

void RunScanner(std::stop_token stop, const Services& svc, std::chrono::milliseconds interval) {
  sessions::Reaper reaper(*svc.runner, *svc.clock);
  while (!stop.stop_requested()) {
    scanOnce(stop, svc, reaper);
    svc.clock->sleepFor(stop, interval);
  }
}

}  // namespace vorby::control
