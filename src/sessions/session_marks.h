// What the user has said about sessions beside Claude Code's own files: a
// name given in vorby (shown in place of Claude Code's title) and whether the
// session is archived (left out of the web UI's list, still searched). Kept in
// one small JSON file, ~/.vorby/sessions.json:
//
//   {"<session id>": {"title": "Release notes", "archived": true}, ...}
//
// Writers take an exclusive lock beside the file and replace it atomically,
// so the service and a terminal command never lose each other's change and a
// reader never sees half a file. A session with neither mark has no entry.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/config.h"
#include "transcript/scan.h"

namespace vorby::sessions {

struct SessionMark {
  std::string title;  // "" for none: Claude Code's title shows
  bool archived = false;
  bool operator==(const SessionMark&) const = default;
};
using SessionMarks = std::map<std::string, SessionMark, std::less<>>;

inline constexpr size_t kMaxTitleChars = 200;

// ~/.vorby/sessions.json; "" without a home directory.
std::string sessionMarksPath(const sys::Config& config);

// The marks in the file; none when it is missing or does not parse (entries
// of the wrong shape are skipped).
SessionMarks loadSessionMarks(const std::string& path);

// Changes the mark of one session under the file's lock: reads the file,
// hands the session's mark (empty when it has none) to `change`, and writes
// the file back (mode 0600, its folder 0700) without entries left empty.
Result<void> updateSessionMark(const std::string& path, std::string_view sid,
                               const std::function<void(SessionMark&)>& change);

// A title as typed, trimmed; an invalid error when it holds control
// characters (line breaks included) or invalid UTF-8, or is longer than 200
// characters. "" (after trimming) clears the name.
Result<std::string> checkTitle(std::string_view title);

// The snapshots with their vorby names in place of Claude Code's titles.
void applyNames(std::vector<transcript::claudeSnapshot>& snaps, const SessionMarks& marks);

}  // namespace vorby::sessions
