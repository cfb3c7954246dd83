// Takeover: freeing a Claude Code session from every process that runs it
// outside tmux, so that it can be resumed in tmux without two processes
// writing one transcript.
//
// A process is stopped only on deterministic evidence, and only when it is a
// Claude Code of this user (isOwnClaudeCode): a record of Claude Code's
// process registry naming the session whose pid still belongs to the recorded
// process (its start time within 5 s of the record's "startedAt"; a record
// without one proves nothing), or a process whose command line begins with an
// executable named exactly "claude" and holds the session id. Anything else
// (node running a script, an editor, a shell whose command line mentions the
// id, any process a stray record names) is never signalled. Stopping is SIGTERM, a
// 3 s grace period, then SIGKILL for the survivors and 2 s more.
//
// Nothing here keeps state; every call may run on any thread. Takeover blocks
// its caller for at most about 5 s plus polling. Its waits run on the process
// control's clock, so tests play time as they play processes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "sessions/process_control.h"
#include "sessions/session_sources.h"
#include "transcript/scan.h"

namespace vorby::sessions {

// The answer of a successful takeover.
struct TakeoverResult {
  std::string Sid;          // the full session id
  std::vector<int> Killed;  // the processes stopped; empty when none had to be
};
// {"sid": ..., "killed": [...]}; "killed" is a list even when empty.
ojson toJSON(const TakeoverResult& r);

// What Takeover did: the session id (once resolved), the processes stopped,
// and the error when it did not succeed: notFound for an unknown session,
// conflict for a refusal, the scan's own error when the scan fails.
struct TakeoverOutcome {
  std::string sid;
  std::vector<int> killed;
  std::optional<Error> err;
};

inline constexpr int64_t kTakeoverGraceMs = 3000;     // after SIGTERM
inline constexpr int64_t kTakeoverKillWaitMs = 2000;  // after SIGKILL
inline constexpr int64_t kActiveAgeSec = 120;  // a "working" session this fresh must have a process

// How long a takeover waits for Claude Code to end: after SIGTERM, then after
// SIGKILL.
struct TakeoverWaits {
  int64_t graceMs = kTakeoverGraceMs;
  int64_t killWaitMs = kTakeoverKillWaitMs;
};

// Resolves the client's text (a session id, a unique prefix of one, or "cc-"
// and such a prefix) and stops every Claude Code process of that session.
// Refuses (409) a session that a tmux pane runs, and one that looks active
// although no process of it can be found. Claude Code's process registry is
// looked up in src.paths. `stop` (a request's, at the service's shutdown) cuts the waits for Claude
// Code to exit short.
TakeoverOutcome Takeover(std::string_view text, const SessionSources& src, ProcessControl& pc,
                         std::stop_token stop = {}, const TakeoverWaits& waits = {});

// The session id the text names among the snapshots: an exact id at once,
// else the single id that begins with the text (less a leading "cc-"); empty
// when none or more than one does.
std::string resolveSid(std::string_view text, std::span<const transcript::claudeSnapshot> snaps);

// Every Claude Code process of the session: registryPids (in the registry
// folder `registry`), then argvPids, each pid once. Never this process itself.
std::vector<int> locateClaudePids(const std::string& registry, std::string_view sid,
                                  ProcessControl& pc);

// The live pids that Claude Code's process registry (the folder `registry`,
// ClaudePaths::sessions()) records for the session, in file-name order. A
// record counts only with a positive "startedAt" that the process's start time
// matches, and only when the process is a Claude Code of this user.
std::vector<int> registryPids(const std::string& registry, std::string_view sid,
                              ProcessControl& pc);

// The pids of processes whose executable's base name is "claude" and whose
// command line holds the session id, in `ps` order, each a Claude Code of this
// user; empty when `ps` fails.
std::vector<int> argvPids(std::string_view sid, ProcessControl& pc);

// True when the process runs Claude Code for the user uid: uid is its real
// and effective owner, and the base name of its command line's first word or
// of its executable is "claude" (the npm package's native build runs as
// "claude.exe").
bool isOwnClaudeCode(const ProcessFacts& f, uint32_t uid);

// SIGTERM to every pid, up to graceMs for them to end, SIGKILL to the
// survivors and up to killWaitMs more. `stopped` lists the given pids, in
// order, that are gone; the error names the survivors.
struct KillOutcome {
  std::vector<int> stopped;
  std::optional<Error> err;  // "process(es) survived SIGKILL: [4242 4243]"
};
KillOutcome killWithGrace(const std::vector<int>& pids, int64_t graceMs, int64_t killWaitMs,
                          ProcessControl& pc, std::stop_token stop = {});

// Polls every 100 ms until none of the pids is alive, limitMs have passed or
// a pause is cut short by `stop`; the pids still alive at the end.
std::vector<int> waitGone(const std::vector<int>& pids, int64_t limitMs, ProcessControl& pc,
                          std::stop_token stop = {});

// A list of numbers as "[1 2 3]".
std::string formatPidList(const std::vector<int>& pids);

}  // namespace vorby::sessions
