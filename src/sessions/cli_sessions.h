// What the terminal commands (`vorby ls`, `vorby attach`) need from the tmux
// side: the session table, and the tmux command line that attaches to a
// session or resumes it in tmux.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sessions/cli_session_row.h"
#include "sessions/session_sources.h"
#include "sys/tmux_proxy.h"

namespace vorby::sessions {

// One row per scanned session, in scan order: whether a tmux pane runs it,
// its state, age, directory and title, and the tmux session that hosts it
// (only when live and that session is listed). The scan's error is returned.
Result<std::vector<CLISessionRow>> CLISessions(const SessionSources& src);

// Why `vorby attach <sid>` cannot bring the session back, before anything is
// started or taken over: no tmux session of its canonical name exists to
// attach to, and the session is known but its folder is gone or no `claude`
// is on the PATH (the errors of claudeResumeFor). A session that is not known
// passes: attaching then creates a plain shell, as it always did.
Result<void> CLICheckResumable(std::string_view sid, const SessionSources& src);

// The tmux arguments (without the word "tmux") that attach to "cc-" + the
// id's first 8 characters, or create it: -u new-session, the proxy pairs, the
// sandbox pair (when `claudeArgs` holds "--dangerously-skip-permissions"),
// -A -s name, and — when the session is known and its directory exists — -c
// the directory and "claude --resume <id>" followed by claudeArgs. Without
// that last part tmux attaches to an existing session or opens a shell.
std::vector<std::string> CLIAttachArgs(std::string_view sid,
                                       const std::vector<std::string>& claudeArgs,
                                       const SessionSources& src, const sys::TmuxProxy& proxy);

}  // namespace vorby::sessions
