// The session scan: every transcript under the projects directory summed up in
// one claudeSnapshot. Every list of sessions in the program starts here.
//
// Two caches keep repeated scans cheap: a per-file scan cache (a transcript is
// parsed again only when its size or modification time changes) and a list
// cache that hands out the last full list for 800 ms. Each has its own mutex;
// neither is held while the other is taken, nor while a directory is listed or
// a file is parsed. Files that need parsing in one walk are parsed on up to two
// threads. All functions here are safe to call from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "sys/clock.h"
#include "transcript/projects_listing.h"

namespace vorby::transcript {

// The summary of one transcript.
struct claudeSnapshot {
  std::string SessionID;  // last non-empty sessionId; the file name less ".jsonl" without one
  std::string Cwd;        // first non-empty cwd
  std::string GitBranch;  // last non-empty gitBranch
  std::string Title;      // last non-empty aiTitle of an "ai-title" line
  int MsgCount = 0;       // user and assistant lines with a message
  int Turns = 0;          // user message lines whose content kind is not "tool_result"
  int64_t Tokens = 0;     // context size of the last assistant message with usage
  std::string Model;      // short model name of the last assistant message naming one
  std::string LastTs;     // last non-empty timestamp of a message line
  std::string LastRole;   // role of the last message line
  std::string LastKind;   // content kind of the last message line
  std::string Preview;    // content preview of the last message line (160 characters)
  std::string State;      // "error", "closed", "awaiting_input", "working" or "idle"
  int64_t AgeSec = -1;    // whole seconds since LastTs, -1 when it does not parse
  // The first prompt the user typed (prompt_title.h), cut at 160 characters.
  std::string FirstPrompt;

  bool operator==(const claudeSnapshot&) const = default;
};

// The JSON form: keys in field order, "git_branch", "title", "model" and "first_prompt"
// omitted when empty.
ojson toJSON(const claudeSnapshot& s);

// A snapshot with the transcript's full path and its size when scanned (for the hub sync).
// Path and Size are never serialised.
struct SessionDigest : claudeSnapshot {
  std::string Path;
  int64_t Size = 0;
};

// The value of the scan cache.
struct scanCacheEntry {
  int64_t mtimeNs = 0;
  int64_t size = 0;
  claudeSnapshot snap;
  bool ok = false;
};

// A list of snapshots shared by every reader of the list cache; never changed once built.
using SnapshotList = std::shared_ptr<const std::vector<claudeSnapshot>>;

// Owns the two caches. A service builds one for its lifetime and hands it to
// everything that scans; tests make their own with a fixed directory and clock.
class SessionScanner {
 public:
  struct Options {
    // The projects directory, asked at every walk (claude::ClaudePaths::projects).
    std::function<std::string()> projectsDir;
    // Wall clock for ages and the list cache's freshness (default: the system clock).
    sys::Clock* clock = nullptr;
    // Threads that parse changed files in one walk, the caller's included
    // (0: every core the process may use, sys/cores.h).
    int threads = 0;
    // Whether walks after the first learn from inotify which folders changed
    // (ProjectsListing) instead of reading every file's information again.
    bool watch = true;
  };
  explicit SessionScanner(Options opts);
  ~SessionScanner();
  SessionScanner(const SessionScanner&) = delete;
  SessionScanner& operator=(const SessionScanner&) = delete;

  // Every valid snapshot, in folder-name then file-name order. A list built
  // less than 800 ms ago is handed out again. The only error is a failure to
  // list the projects directory.
  Result<SnapshotList> sharedSessions();
  // The same list as a copy of its own.
  Result<std::vector<claudeSnapshot>> scanClaudeSessions();

  // The same walk without the list cache and without pruning; each snapshot
  // with its path and size.
  Result<std::vector<SessionDigest>> SessionDigests();

  // The snapshot of one transcript from the scan cache when its modification
  // time and size are unchanged, else parsed afresh and stored. AgeSec and
  // State are worked out at the moment of the call either way. nullopt when
  // the file holds no message line, only a subagent's (sidechain) message lines
  // (the top-level agent-*.jsonl of older Claude Code), or cannot be opened.
  std::optional<claudeSnapshot> cachedScanOne(const std::string& path, int64_t mtimeNs,
                                              int64_t size);

  // Drops the scan-cache entries of paths that are not in `seen`.
  void pruneScanCache(const std::unordered_set<std::string>& seen);

  // Number of scan-cache entries (for tests and benchmarks).
  size_t scanCacheSize();
  // Empties both caches and forgets the folders' listing (for benchmarks of a cold scan).
  void clearCaches();
  // Forgets the last list only, so the next walk is a warm one (for benchmarks).
  void clearListCache();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses one transcript. The snapshot's AgeSec and State are measured at
// `nowNs`. nullopt when the file cannot be opened or holds no message line
// that is not a sidechain's.
std::optional<claudeSnapshot> scanOneSession(const std::string& path, int64_t nowNs);
std::optional<claudeSnapshot> scanOneSession(const std::string& path);

// The kind ("", "text", "tool_use", "tool_result") and the 160-character preview
// of a message's raw `content` JSON.
struct KindPreview {
  std::string kind;
  std::string preview;
};
KindPreview contentKindPreview(std::string_view rawContent);

// The state word of a session from its last message, and the age it was judged by.
struct Classification {
  int64_t ageSec = -1;
  std::string state;
};
Classification classify(std::string_view lastRole, std::string_view lastKind,
                        std::string_view preview, std::string_view lastTs, int64_t nowNs);
Classification classify(std::string_view lastRole, std::string_view lastKind,
                        std::string_view preview, std::string_view lastTs);

// "opus", "sonnet" or "haiku" when the name contains that word (checked in that
// order, case-sensitive), else the name unchanged.
std::string shortModel(std::string_view model);

// Whole seconds from the RFC 3339 time ts to now (truncated toward zero); -1 when ts does not
// parse.
int64_t ageSeconds(std::string_view ts, int64_t nowNs);
int64_t ageSeconds(std::string_view ts);

// Milliseconds since the Unix epoch of an RFC 3339 time; 0 when it does not parse.
int64_t tsToMs(std::string_view ts);

}  // namespace vorby::transcript
