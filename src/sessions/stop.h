// Stopping a session that runs in a tmux pane: interrupt what it is doing,
// ask Claude Code to exit the way a user would (/exit at its prompt, then
// Ctrl-C twice), and only when it stays signal its own process (the one
// takeover would find: Claude Code's process registry, or a "claude" whose
// command line holds the session id), SIGTERM first and SIGKILL after a grace
// period. Nothing else in the pane, and no process found on a guess, is
// signalled.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sessions/process_control.h"
#include "sessions/session_sources.h"
#include "sys/process.h"
#include "tmux/pane_map.h"
#include "transcript/scan.h"

namespace vorby::sessions {

inline constexpr int64_t kStopInterruptWaitMs = 2000;  // for Esc to bring the prompt back
inline constexpr int64_t kStopExitWaitMs = 4000;       // for /exit to end Claude Code
inline constexpr int64_t kStopCtrlCWaitMs = 2000;      // for Ctrl-C twice to end it

// What StopSession did. On success `how` says what ended Claude Code ("exit"
// for /exit or Ctrl-C, "signal" for SIGTERM/SIGKILL) and `killed` lists the
// processes signalled. On failure `err` is notFound for an unknown session,
// conflict (with `kind`, the pane's state word, e.g. "offline") when the
// session has no pane running Claude Code or its process cannot be found, and
// internal when a process survived SIGKILL or tmux failed.
struct StopOutcome {
  std::string sid;
  std::string how;
  std::vector<int> killed;
  std::string kind;
  std::optional<Error> err;
};

// Adds a snapshot (id and folder only) for each session the pane map knows
// that has no transcript yet: one just started, before its first prompt.
void addPaneOnlySessions(std::vector<transcript::claudeSnapshot>& snaps,
                         const std::optional<tmux::PaneMap>& paneMap);

// Stops the session the client's text names (a session id, a unique prefix,
// or "cc-" and one). tmux is run through `runner`; `pc` signals processes and
// its clock paces the waits; `stop` cuts them short.
StopOutcome StopSession(std::string_view text, const SessionSources& src,
                        sys::ProcessRunner& runner, ProcessControl& pc, std::stop_token stop = {});

}  // namespace vorby::sessions
