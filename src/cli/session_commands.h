// `vorby ls`, `vorby attach` and `vorby new`: the session table, taking a session
// over into tmux, and starting a new Claude Code — ending, for attach and new,
// by replacing this process with a tmux client.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/commands.h"

namespace vorby::cli {

// Command runners (see Runner). attach and new do not return when tmux starts.
Result<int> runList(const std::vector<std::string>& args, const Invocation& inv);
Result<int> runAttach(const std::vector<std::string>& args, const Invocation& inv);
Result<int> runNew(const std::vector<std::string>& args, const Invocation& inv);
// `vorby stop <session>`: ends the session's Claude Code (see sessions/stop.h).
Result<int> runStop(const std::vector<std::string>& args, const Invocation& inv);
// `vorby rename <session> <title>`: the name shown in place of Claude Code's title.
Result<int> runRename(const std::vector<std::string>& args, const Invocation& inv);

// Replaces the process with `tmux` and the given arguments (looked up on the
// PATH); returns only when that fails, with the error.
std::unexpected<Error> execTmux(const std::vector<std::string>& args);

}  // namespace vorby::cli
