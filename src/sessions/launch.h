// The pieces of starting a new Claude Code in tmux that do not depend on who
// asks (the control service's POST /new or the terminal's `vorby new`): the
// permission flags of the command line, the session name, the sandbox marker
// for root, and the wait for the new session's id. The folder-trust flag in
// Claude Code's user file is claude/trust.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/clock.h"

namespace vorby::sessions {

// The permission modes Claude Code accepts, in the order a picker cycles them.
inline constexpr std::string_view kPermModes[] = {"default", "acceptEdits", "plan",
                                                  "bypassPermissions"};

// What follows the word claude for the permission choice: "" for none or
// "default", " --permission-mode <mode>", or " --dangerously-skip-permissions"
// when skip is set (whatever the mode). A mode that is not one of kPermModes
// exactly (case counts) is the error
// "invalid permission_mode \"x\" (want default|acceptEdits|plan|bypassPermissions)".
Result<std::string> claudePermSuffix(bool skip, std::string_view mode);

// A fresh session name: "cc-" and 8 lower-case hex digits from 4 random
// bytes; when the random source fails, "cc-" and the next value of the
// process-wide name counter, hex, at least 8 digits.
std::string newTmuxName();
// The same with a given random source (fills the span; false on failure).
std::string newTmuxNameWith(const std::function<bool(std::span<uint8_t>)>& random);

// The process-wide counter behind fallback names (shared with the image
// buffer names): incremented, then returned. Thread-safe.
uint64_t nextNameCounter();

// {"-e", "IS_SANDBOX=1"} when skip is set and this process runs as root
// (Claude Code refuses to skip permissions as root outside a sandbox); else nothing.
std::vector<std::string> sandboxEnvArgs(bool skip);
std::vector<std::string> sandboxEnvArgsFor(bool skip, bool root);

// Waits for Claude Code's session-start hook to record a session id for the
// tmux session `name` in the pane map at paneMapPath: looks at once, then
// every 250 ms on `clock`, until limit has passed or stop is requested. The
// id, or "" when none came.
std::string waitNewSessionId(const std::string& paneMapPath, std::string_view name,
                             std::chrono::milliseconds limit, sys::Clock& clock,
                             std::stop_token stop = {});

}  // namespace vorby::sessions
