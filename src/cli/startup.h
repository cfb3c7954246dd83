// Preparing the process before a command runs: the PATH of the user's login
// shell (so tmux and claude are found also under a service manager), a UTF-8
// locale for the children, and SIGINT/SIGTERM turned into a stop request.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "sys/process.h"

namespace vorby::cli {

// Asks the login shell ($SHELL, else /bin/sh) for its PATH with "-ilc" "echo
// $PATH" under a 5-second limit and adopts it when the answer holds a "/";
// otherwise prepends /opt/homebrew/bin:/usr/local/bin to the current PATH.
// Logs which of the two happened. Never fails.
void ensureToolPath(sys::ProcessRunner& runner);

// The form for commands typed at a terminal, which already has the user's
// PATH: the login shell is asked only when `found` says tmux or claude is not
// on the PATH, and a PATH it resolves is adopted without a word (the fallback
// is still logged). Starting a login shell costs more than the rest of such a
// command.
void ensureToolPathForTerminal(sys::ProcessRunner& runner,
                               const std::function<bool(const std::string&)>& found);

// Sets LANG to en_US.UTF-8 unless LC_ALL, LC_CTYPE or LANG (the first that is
// set, in that order) already names a UTF-8 locale.
void ensureUTF8Locale();

// Blocks SIGINT and SIGTERM in every thread and starts a thread that turns the
// first of them into a stop request on the returned token; later ones are
// absorbed. Call before any other thread starts.
std::stop_token installSignalStop();
// Gives SIGINT and SIGTERM their default behaviour back in the calling thread
// (before exec'ing another program, or once the command has returned).
void releaseSignals();

}  // namespace vorby::cli
