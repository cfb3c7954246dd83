// The sessions folder joins Claude Code's transcripts with tmux's panes: this
// resolution of a session to its pane, launching a new session (launch.h),
// taking one over into tmux (takeover.h), the reaper of idle sessions
// (reaper.h), signalling a session's processes (process_control.h), and the
// session lists of the terminal commands (cli_sessions.h). It calls
// transcript/, tmux/, claude/, sys/ and base/, and never the HTTP frame or the
// routes above it.
//
// Which tmux session hosts which Claude Code session.
//
// Clients name a session by its tmux session name or by "cc-" and the start of
// its session id. The pane map (written by Claude Code's SessionStart hook) is
// the truth where it has an entry; elsewhere a session lives in the tmux
// session of its canonical name ("cc-" + first 8 characters of its id), or —
// for the newest session of a directory — in the single unclaimed pane of that
// directory that runs a program.
//
// A Resolver indexes one pane list, pane map and snapshot list once, so that
// resolving every session of a large list costs about linear time; the free
// functions with the same names build one for a single question. Nothing here
// fails: missing inputs degrade to canonical names and nothing live.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sessions/session_sources.h"
#include "sys/process.h"
#include "tmux/adapter.h"
#include "tmux/pane_map.h"
#include "transcript/scan.h"

namespace vorby::sessions {

using transcript::claudeSnapshot;

// Hashing that lets string maps be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// owned: session id → tmux session name the pane map places it in;
// ownerOf: tmux session name → session id.
struct Ownership {
  StringMap owned;
  StringMap ownerOf;
};

// The pane map's word on each listed pane, counted only while the entry's
// recorded name equals the pane's current session name.
Ownership paneOwnership(const std::vector<tmux::tmuxPane>& panes,
                        const std::optional<tmux::PaneMap>& m);

class Resolver {
 public:
  // Keeps references to panes and snaps: both must outlive the resolver.
  Resolver(const std::vector<tmux::tmuxPane>& panes, std::span<const claudeSnapshot> snaps,
           Ownership own);

  const Ownership& ownership() const { return own_; }
  // The listed pane of that session name, or null.
  const tmux::tmuxPane* pane(std::string_view name) const;

  // The newest session (by LastTs; earlier in snapshot order on ties) whose Cwd is dir.
  std::string newestSidForCwd(std::string_view dir) const;
  // The same, leaving out sessions the pane map places somewhere.
  std::string newestUnownedSidForCwd(std::string_view dir) const;
  // The tmux session name of a session id (never empty for a non-empty id);
  // it need not exist.
  std::string resolveTmuxName(std::string_view sid) const;
  // Session id → whether it is the live owner of an existing tmux session; an
  // entry for every snapshot.
  std::unordered_map<std::string, bool> liveSessionIDs() const;

  // For each snapshot, in snapshot order: its resolved tmux name and whether it
  // is live. What liveSessionIDs gives, with each session resolved only once.
  struct Resolution {
    std::string name;
    bool live = false;
  };
  std::vector<Resolution> resolveAll() const;
  // The first snapshot (snapshot order) whose id begins with prefix, or null.
  const claudeSnapshot* firstWithPrefix(std::string_view prefix) const;

 private:
  struct Newest {
    std::string sid;
    int64_t ms = -1;
  };
  const std::vector<tmux::tmuxPane>& panes_;
  std::span<const claudeSnapshot> snaps_;
  Ownership own_;
  std::unordered_map<std::string_view, const tmux::tmuxPane*> byName_;
  std::unordered_map<std::string_view, const claudeSnapshot*> firstById_;
  std::unordered_map<std::string_view, Newest> newest_, newestUnowned_;
  // Per directory: the panes that run a program and that the pane map does not claim.
  std::unordered_map<std::string_view, std::vector<const tmux::tmuxPane*>> unclaimedBusy_;
};

// One-off forms of the Resolver's questions.
std::string newestSidForCwd(std::string_view dir, std::span<const claudeSnapshot> snaps);
std::string newestUnownedSidForCwd(std::string_view dir, std::span<const claudeSnapshot> snaps,
                                   const StringMap& owned);
std::string resolveTmuxName(std::string_view sid, const std::vector<tmux::tmuxPane>& panes,
                            std::span<const claudeSnapshot> snaps, const Ownership& own);
std::unordered_map<std::string, bool> liveSessionIDs(const std::vector<tmux::tmuxPane>& panes,
                                                     std::span<const claudeSnapshot> snaps,
                                                     const Ownership& own);

// A text as one shell word that the shell reads back unchanged.
std::string shellQuote(std::string_view s);

struct ResumeCommand {
  std::string command;  // "claude --resume " + the id as one shell word
  std::string dir;      // the session's working directory
  bool ok = false;
};
// The command that brings back the session a "cc-<prefix>" name stands for, in
// its directory; not ok when the name names no known session, its directory is
// gone, or no `claude` is on the PATH.
ResumeCommand claudeResumeCmd(std::string_view name, std::span<const claudeSnapshot> snaps);
// The same, saying why a known session cannot come back: a conflict error
// "the session's folder no longer exists: <dir>" (starting anything else
// would leave a shell in another folder that claims to be the session), or
// an unavailable error "claude is not on the PATH". Not ok, without an
// error, when the name stands for no known session.
Result<ResumeCommand> claudeResumeFor(std::string_view name, std::span<const claudeSnapshot> snaps);

struct SessionTarget {
  std::string target;  // the tmux session name to act on (or the caller's text)
  bool stale = false;  // the named pane now runs another session
  bool operator==(const SessionTarget&) const = default;
};

// The inputs of resolveSessionTarget, so tests can hand in their own.
struct TargetInputs {
  std::string projectsDir;  // where transcripts are looked up
  std::vector<tmux::tmuxPane> panes;
  std::optional<tmux::PaneMap> paneMap;
  std::function<Result<std::vector<claudeSnapshot>>()> scan;  // called at most once
};

// The inputs from the sources: the pane listing and the pane map read now,
// the scan left for the resolution to ask for when it needs it.
TargetInputs targetInputsFrom(const SessionSources& src);

// Turns a client's session text into the tmux target to act on and a stale
// flag. Lists panes, reads the pane map and (when needed) the session scan.
SessionTarget resolveSessionTarget(std::string_view text, const SessionSources& src);
SessionTarget resolveSessionTargetWith(std::string_view text, TargetInputs in);

struct TranscriptTarget {
  std::string path;       // the transcript; empty when nothing resolves
  std::string pane;       // the tmux session followed; empty when none
  bool switched = false;  // the pane has moved on from the session asked for
  bool operator==(const TranscriptTarget&) const = default;
};

// Finds the transcript a client's session text ("work", "cc-" + id prefix)
// stands for, and the tmux session to follow with it. The pane map is asked
// first; the session scan only when it has no answer. With FormerPanes::followed,
// a "cc-" prefix may also lead to the pane that used to run that session (the
// pane map's former ids), and the answer is then switched.
enum class FormerPanes : bool { ignored, followed };
TranscriptTarget resolveSessionTranscript(std::string_view text, FormerPanes former,
                                          const SessionSources& src);
TranscriptTarget resolveSessionTranscriptWith(std::string_view text, FormerPanes former,
                                              TargetInputs in);

}  // namespace vorby::sessions
