// `vorby ls`, `vorby attach` and `vorby new`: the session table, taking a session
// over into tmux, and starting a new Claude Code — ending, for attach and new,
// by replacing this process with a tmux client.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorby::cli {

// Each returns an error to report, or sets *exitStatus for a flag outcome
// (2: bad flags, 0: -h). attach and new do not return when tmux starts.
Result<void> runList(const std::vector<std::string>& args, int* exitStatus);
Result<void> runAttach(std::stop_token stop, const std::vector<std::string>& args, int* exitStatus);
Result<void> runNew(std::stop_token stop, const std::vector<std::string>& args, int* exitStatus);

// Replaces the process with `tmux` and the given arguments (looked up on the
// PATH); returns only an error.
Result<void> execTmux(const std::vector<std::string>& args);

}  // namespace vorby::cli
