/*
 * Counts, per session name, the scans in a row that found a session reapable and kills it at the
 * second; a protected or absent session starts again from zero.
 */
#include "sessions/reaper.h"

#include <unordered_set>

namespace vorby::sessions {

bool reapProtected(int64_t nowUnix, const tmux::tmuxPane& p) {
  bool reapable = p.Name.starts_with("cc-") && tmux::isShellLike(p.CurCmd) && p.Attached <= 0 &&
                  p.StartCmd.find("claude") == std::string::npos && p.Created != 0 &&
                  nowUnix - p.Created >= kReapMinAgeSec;
  return !reapable;
}

void Reaper::reapOrphans(std::stop_token stop, const std::vector<tmux::tmuxPane>& panes) {
  int64_t now = clock_.nowUnixNanos() / 1000000000;
  std::unordered_set<std::string> seen;
  for (const auto& p : panes) {
    seen.insert(p.Name);
    if (reapProtected(now, p)) {
      strikes_.erase(p.Name);
      continue;
    }
    // A new name starts at 0, so the first look makes it 1 and the second makes it 2, which
    // triggers the kill.
    if (++strikes_[p.Name] > 1) {
      (void)runner_.run({.argv = tmux::cmd::killSession(p.Name),
                         .capture = sys::Capture::kNone,
                         .timeout = tmux::kTmuxTimeout,
                         .stop = stop});
      // Cleared whatever the kill's result, so a session that survives needs two new strikes.
      strikes_.erase(p.Name);
    }
  }
  std::erase_if(strikes_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

}  // namespace vorby::sessions
