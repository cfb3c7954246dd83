#include "api/scanner.h"

#include "claude/session_hook.h"
#include "sys/clock.h"
#include "sys/process.h"
#include "tmux/adapter.h"
#include "transcript/scan.h"

namespace vorby::api {

void scanOnce(std::stop_token stop, const Services& svc, sessions::Reaper& reaper) {
  claude::InstallSessionHook(svc.config);
  (void)svc.scan();
  // The stop token ends a tmux call that hangs (a stopped server) at shutdown.
  sys::CancellableRunner runner(*svc.runner, stop);
  // Without a listing nothing can be told to be an orphan: the round is skipped
  // (its strikes kept) rather than run over no panes.
  auto panes = tmux::listTmuxPanes(runner);
  if (!panes) return svc.tmuxFailures->failed(panes.error());
  svc.tmuxFailures->succeeded();
  reaper.reapOrphans(stop, *panes);
}

void RunScanner(std::stop_token stop, const Services& svc, std::chrono::milliseconds interval) {
  sessions::Reaper reaper(*svc.runner, *svc.clock);
  while (!stop.stop_requested()) {
    scanOnce(stop, svc, reaper);
    svc.clock->sleepFor(stop, interval);
  }
}

}  // namespace vorby::api
