// The cli folder owns the executable: main, the flags (flags.h), the start-up
// that fixes the process's own environment before any thread runs
// (startup.h), the runners of every command (this header, session_commands.h,
// search_commands.h) and what they print (session_list.h, picker.h,
// tabwriter.h). It is the only folder that reads settings from the
// environment (once, into sys::Config) or changes the environment, and it may
// call every library below it; none calls it.
//
// The command words of the executable and the runners of serve, connect,
// install and uninstall.
#pragma once

#include <iosfwd>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/config.h"

namespace vorby::cli {

inline constexpr std::string_view kVersion = "0.5.9";
// The built-in hub host (a setting, VORBY_HUB, may name another).
using sys::kDefaultHubHost;

// The streams and the stop token a command runs with: runners read and write
// only these (a tmux client that replaces the process aside).
struct Invocation {
  // The settings read at start; a command's flags may override some of them.
  const sys::Config& config;
  std::stop_token stop;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// A command's runner answers the exit status to end with (0 when done; 0
// after -h and 2 after a bad flag, its message already written), or an error,
// which dispatch reports as "<name>: <error>" with status 1.
using Runner = Result<int> (*)(const std::vector<std::string>& args, const Invocation& inv);

struct Command {
  std::string_view name;  // the command word, and the prefix of its error line
  std::vector<std::string_view> aliases;
  Runner run;
  std::string usage;  // its block of the usage text
  // The block for a Chinese locale; "" when the English one serves both.
  std::string usageZh;
  // Runs under service managers, whose PATH is not the user's: it always asks
  // the login shell for the PATH. The other commands are typed at a terminal.
  bool service = false;
  // Runs tmux or Claude Code (looked up on the PATH the start-up settles);
  // the hub runs neither, so its start needs no PATH probe.
  bool tools = true;
};

// Every command, in the order the usage text lists them.
const std::vector<Command>& commandTable();
// The command a word names, by name or alias; null for none.
const Command* findCommand(std::string_view word);

// The whole usage text (ends with an extra newline).
std::string usageText(Lang lang = Lang::en);

Result<int> runServe(const std::vector<std::string>& args, const Invocation& inv);
Result<int> runConnect(const std::vector<std::string>& args, const Invocation& inv);
Result<int> runInstall(const std::vector<std::string>& args, const Invocation& inv);
Result<int> runUninstall(const std::vector<std::string>& args, const Invocation& inv);

// True when a "<host>[/<code>]" target carries no connection code.
bool isNoCodeTarget(std::string_view target);
// The target without its code ("https://hub/abc" gives "https://hub"): what
// an installed service connects with once the code has enrolled the device.
std::string serviceTarget(std::string_view target);

// Runs the program as main() would, with its streams given; returns the exit status.
int dispatch(const std::vector<std::string>& args, const sys::Config& config, std::stop_token stop,
             std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace vorby::cli
