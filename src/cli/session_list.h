// The pieces of `vorby ls` and `vorby attach` that decide what to show: the
// permission options for a Claude Code we start, grouping by directory, ages,
// home-relative paths, session-id matching, and the `ls` table itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lang.h"
#include "sessions/cli_session_row.h"
#include "sessions/launch.h"

namespace vorby::cli {

using sessions::CLISessionRow;

struct sessionOpts {
  bool skipPerms = false;
  std::string permMode;
  // An empty mode is valid; otherwise it must be one of sessions::kPermModes exactly.
  Result<void> validate() const;
  // The claude arguments for these options; skipPerms wins over a mode.
  std::vector<std::string> claudeArgs() const;
};

// The mode after `mode` in sessions::kPermModes, wrapping; an unknown mode counts as the first.
std::string nextPermMode(const std::string& mode);

struct dirGroup {
  std::string Cwd;
  std::vector<CLISessionRow> Rows;
};

// Groups rows by directory: rows by age (live first on ties, otherwise scan
// order), groups by the age of their most recent row.
std::vector<dirGroup> groupByDir(const std::vector<CLISessionRow>& rows);

// "?" for negative ages, then seconds, minutes, hours, days ("59s", "1m", "23h", "1d").
std::string fmtAge(int64_t seconds);

// The path with the home directory shown as "~" (home given; empty home: unchanged).
std::string collapseHome(const std::string& path, const std::string& home);

// The full id a user's text names: "cc-" stripped (texts longer than 2), an
// exact id, else the unique id with that prefix; empty when none or ambiguous.
std::string matchSid(const std::string& text, const std::vector<CLISessionRow>& rows);

// "3 sessions" ("1 session"), or "3 会话".
std::string sessionCount(Lang lang, size_t n);

// How `vorby ls` prints: colour, the home shown as "~", the language, and the
// projects folder that an empty list names.
struct ListStyle {
  bool colour = false;
  std::string home;
  Lang lang = Lang::en;
  std::string projectsDir;
};

// The `vorby ls` output for the rows (grouped); for no rows, where none were
// found and how to start one. Titles and folders come from transcripts and
// are printed through displaySafe.
std::string formatList(const std::vector<CLISessionRow>& rows, bool all, const ListStyle& style);

}  // namespace vorby::cli
