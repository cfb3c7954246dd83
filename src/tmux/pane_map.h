// The pane map: which Claude Code session last started in which tmux pane.
//
// tmux cannot tell which session runs in a pane, so Claude Code tells us: its
// SessionStart hook runs `vorby panemap-hook` (RunPaneMapHook) inside the pane,
// which records the session id under the pane id (TMUX_PANE) in a small JSON
// file. Many hooks may run at once (sessions started together), so the
// read-modify-write happens under an exclusive flock(2) on "<map>.lock", and
// the file is replaced by rename so readers, who take no lock, never see a
// half-written map. An entry counts only while its recorded tmux session name
// equals the pane's current one: tmux reuses pane ids after a server restart.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/config.h"
#include "sys/process.h"
#include "tmux/adapter.h"

namespace vorby::tmux {

struct paneMapEntry {
  std::string Sid;                // session id that most recently started in the pane
  std::string Name;               // tmux session name of the pane at that time
  std::string Cwd;                // directory Claude Code reported; may be empty
  std::vector<std::string> Prev;  // former session ids, newest first, at most kMaxPrev
  int64_t UpdatedAt = 0;          // Unix seconds of the last write

  bool operator==(const paneMapEntry&) const = default;
};

// Pane id ("%3") to entry; std::map keeps the keys sorted as the file wants them.
using PaneMap = std::map<std::string, paneMapEntry>;

// How many former session ids an entry remembers.
inline constexpr size_t kMaxPrev = 8;
// The most hook input read from Claude Code.
inline constexpr size_t kHookInputLimit = 1 << 20;

// The pane map file of these settings: the given one ($VORBY_PANEMAP), else
// ~/.vorby/panemap.json; empty when there is neither.
std::string paneMapPath(const sys::Config& config);

// Parses a pane map document; nullopt unless it is a JSON object of entries.
std::optional<PaneMap> parsePaneMap(std::string_view text);
// The file form: two-space indented JSON, keys sorted, no trailing newline.
std::string serializePaneMap(const PaneMap& m);

// Reads the pane map at `path` without a lock; nullopt when the path is empty,
// or the file missing, unreadable or not a pane map.
std::optional<PaneMap> loadPaneMap(const std::string& path);

// The Prev list an entry gets when `newSid` starts in a pane whose entry was
// `old`: the old id first, then the old list without either id, at most kMaxPrev.
std::vector<std::string> nextPrev(const paneMapEntry& old, std::string_view newSid);

// Called by the hook once it holds the pane map's lock, before its tmux client.
// The command passes sys::continueInBackground, which ends the process Claude
// Code waits for there and returns in a background copy that finishes the work.
using HookHandOff = std::function<void()>;

// The whole `vorby panemap-hook` command: reads the hook's JSON (at most 1 MiB)
// from `in`, and records its session id for the pane the settings name
// (config.tmuxPane, from $TMUX_PANE) in their pane map. Never prints; every
// problem ends it quietly (the error is only for tests). Prunes entries of
// panes tmux no longer lists.
Result<void> RunPaneMapHook(std::istream& in, const sys::Config& config, sys::ProcessRunner& runner,
                            sys::Clock& clock, const HookHandOff& handOff = {});

// The entry that tells which session the pane runs: recorded for the pane's
// id under the pane's own session name and naming a session; null otherwise
// (an entry left from a pane id that tmux has since given to another session).
const paneMapEntry* entryFor(const PaneMap& m, const tmuxPane& p);

// The (tmux session name, current session id) of the first listed pane whose
// valid entry remembers a former session id beginning with `prefix`; two empty
// strings when none does.
std::pair<std::string, std::string> paneByFormerSid(const std::vector<tmuxPane>& panes,
                                                    const std::optional<PaneMap>& m,
                                                    std::string_view prefix);

}  // namespace vorby::tmux
