// The files of one folder that match what a user types after "@": relative to the folder and
// never outside it. The walk is breadth first (near files first), skips version-control and
// dependency folders, never descends through a symbolic link and lists a link only when it
// leads to something inside the folder; it stops at a count of entries and a deadline, so a
// home folder or a huge tree answers quickly with what it found.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorby::sys {

struct FileMatch {
  std::string path;  // relative to the folder, "/"-separated; a folder's ends in "/"
  bool dir = false;
  bool operator==(const FileMatch&) const = default;
};

struct FileMatchLimits {
  size_t results = 50;
  size_t visited = 20000;  // entries looked at, over every folder
  // Asked now and then during the walk; true ends it with what was found so far.
  std::function<bool()> overTime = [] { return false; };
};

// An error of kind invalid for a query that names something outside the folder (an absolute
// path, "~", a ".." element) or holds a NUL; such a query is refused, not filtered.
Result<void> checkFileQuery(std::string_view query);

// The entries of `root` (an existing folder; its own links are resolved first) whose path
// matches `query`, best first: a name that starts with it, a path that does, a name or a path
// that holds it, then paths holding its characters in order; case is ignored, and a nearer
// entry comes first among equals. An empty query gives the nearest entries.
Result<std::vector<FileMatch>> matchFiles(std::string_view root, std::string_view query,
                                          const FileMatchLimits& limits = {});

// Folders the walk never enters: version control, dependencies and caches, which hold many
// files nobody means by "@".
bool skippedFolder(std::string_view name);

}  // namespace vorby::sys
