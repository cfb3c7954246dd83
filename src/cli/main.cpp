// The vorby executable: prepares the process and dispatches on the command word.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/startup.h"
#include "sys/background.h"
#include "sys/clock.h"
#include "sys/process.h"
#include "tmux/pane_map.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ios::sync_with_stdio(true);
  using namespace vorby;
  // Claude Code waits for this hook at every session start: it runs before any
  // other start-up work, ends as soon as it holds the pane map's lock (a
  // background copy finishes the work) and always exits with status 0.
  if (args.size() >= 1 && args[0] == "panemap-hook") {
    (void)tmux::RunPaneMapHook(std::cin, sys::systemRunner(), sys::systemClock(),
                               sys::continueInBackground);
    return 0;
  }
  cli::ensureToolPath(sys::systemRunner());
  if (args.empty()) {
    std::cout << cli::usageText() << "\n";
    return 2;
  }
  std::stop_token stop = cli::installSignalStop();
  cli::ensureUTF8Locale();
  int status = cli::dispatch(args, stop, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
