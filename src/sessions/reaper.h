// The orphan reaper: kills tmux sessions of the program's own naming ("cc-")
// that have been left with an idle, unattended shell — the remains of a Claude
// Code that exited. A session must be found reapable at two consecutive scans
// before it is killed, so a user who is about to attach, or a session that is
// just starting, is not caught by a single unlucky look.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/clock.h"
#include "sys/process.h"
#include "tmux/adapter.h"

namespace vorby::sessions {

// Sessions younger than this are never reaped (seconds).
inline constexpr int64_t kReapMinAgeSec = 60;

// True when the session must be left alone: it is not a "cc-" session, runs a
// program, has a client attached, was started as a Claude Code command, or is
// younger than a minute (or of unknown age).
bool reapProtected(int64_t nowUnix, const tmux::tmuxPane& p);

// Holds the strike counts. Not thread-safe: one scanner task owns it.
class Reaper {
 public:
  Reaper(sys::ProcessRunner& runner, sys::Clock& clock) : runner_(runner), clock_(clock) {}

  // One look at the sessions: adds a strike to each reapable session, kills
  // those with two, clears the strikes of protected and vanished ones. Kills
  // are cancelled by `stop`; their failures are ignored.
  void reapOrphans(std::stop_token stop, const std::vector<tmux::tmuxPane>& panes);

  const std::unordered_map<std::string, int>& strikes() const { return strikes_; }

 private:
  sys::ProcessRunner& runner_;
  sys::Clock& clock_;
  std::unordered_map<std::string, int> strikes_;
};

}  // namespace vorby::sessions
