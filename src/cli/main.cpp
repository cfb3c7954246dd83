// The vorby executable: prepares the process and dispatches on the command word.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/startup.h"
#include "sys/config.h"
#include "sys/process.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::ios::sync_with_stdio(true);
  using namespace vorby;
  // Claude Code waits for this hook at every session start: it runs before any
  // other start-up work.
  if (args.size() >= 1 && args[0] == "panemap-hook")
    return cli::dispatch(args, sys::readConfig(), {}, std::cin, std::cout, std::cerr);
  // A service's PATH is not the user's; a terminal's already is.
  const cli::Command* command = args.empty() ? nullptr : cli::findCommand(args[0]);
  const bool tools = !command || command->tools;
  if (tools && command && command->service)
    cli::ensureToolPath(sys::systemRunner());
  else if (tools)
    cli::ensureToolPathForTerminal(
        sys::systemRunner(), [](const std::string& name) { return !sys::lookPath(name).empty(); });
  const sys::Config config = sys::readConfig();
  if (args.empty()) {
    std::cout << cli::usageText(config.lang) << "\n";
    return 2;
  }
  std::stop_token stop = cli::installSignalStop();
  cli::ensureUTF8Locale();
  int status = cli::dispatch(args, config, stop, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
