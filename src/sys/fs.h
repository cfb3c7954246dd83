// File helpers: whole-file reads, atomic replacement, and the one place where
// names that come from clients or files are joined into paths.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::sys {

// The C library's text for an errno value, its first letter in lower case as
// the service's error texts read ("open /x: permission denied").
std::string errnoText(int e);

// Reads a whole file. With maxBytes > 0, a larger file is an error.
Result<std::string> readFile(const std::string& path, int64_t maxBytes = 0);

// Reads a whole file as readFile does, but a file that does not exist
// (ENOENT) is nullopt rather than an error, for callers that may start from
// nothing only then: any other failure (no permission, a directory) is an error.
Result<std::optional<std::string>> readFileIfExists(const std::string& path, int64_t maxBytes = 0);

// The file to write when replacing path: path itself, or, when path is a
// symbolic link (a dotfile manager's, say), the file the link chain ends at,
// whether or not that exists yet. Replacing the target in its own directory
// keeps the link (and the rename atomic); replacing path would turn the link
// into a plain file. A chain that is too long or unreadable gives path.
std::string linkTarget(const std::string& path);

// Replaces path with data so that readers see either the old or the new file,
// never a part: a temporary file in the same directory, written, fsynced,
// given `mode`, then renamed over path. The temporary file is removed on failure.
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same through a temporary file of a fixed name beside path, for the files
// whose temporary name is part of their contract (the pane map's "<map>.tmp",
// the settings file's "<settings>.vorby.tmp"). The caller makes sure no one
// else writes tmpPath at the same time. Without `sync` nothing is flushed to
// disk: readers still never see a part, but a crash may lose the new content.
Result<void> replaceFile(const std::string& path, const std::string& tmpPath, std::string_view data,
                         mode_t mode, bool sync = true);

// Creates dir and its parents with `mode` (existing directories are kept as they are).
Result<void> makeDirs(const std::string& dir, mode_t mode);

// A folder for secrets: dir is created (its parents 0755) when missing, and
// must then be a real folder of the effective user, which is made 0700 if it
// was anything else. A symbolic link or another user's folder is refused (an
// error of kind conflict), since whoever controls the folder can read or
// replace what is saved in it.
Result<void> makePrivateDir(const std::string& dir);

// Lexical clean-up of a slash-separated path, as Go's path.Clean: repeated
// slashes collapse, "." elements go, ".." removes the element before it (and
// at the root is dropped); "" becomes ".". No file system access.
std::string cleanPath(std::string_view p);

// The directory part of a path as written: "." when it has no slash, "/" for
// a file at the root. No cleaning, no file system access.
std::string dirOf(const std::string& path);

// Joins two paths with one slash and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

// The check for an untrusted name (session id, tool use id, agent id, ...)
// before it is joined into a path: non-empty, without "/", "\" or NUL.
Result<void> checkUntrustedName(std::string_view name);

// The check for a whole path (or directory) from a client or a file before it
// reaches the OS: no NUL byte. The OS reads a path as a C string, so a NUL
// would cut it short, and checks made on the whole text (an extension, a
// prefix) would not hold for the file that is opened.
Result<void> checkPathText(std::string_view path);

// realpath(3): the absolute path with every symbolic link, "." and ".."
// resolved; an error when an element does not exist or cannot be read.
Result<std::string> resolvePath(std::string_view path);

// True when `path` (cleaned) lies strictly inside `dir` (cleaned).
bool isWithin(std::string_view dir, std::string_view path);

// dir joined with the untrusted name, after checkUntrustedName, and confined:
// the cleaned result must lie strictly inside dir ("." and ".." are refused).
Result<std::string> joinConfined(std::string_view dir, std::string_view name);

// An existing path from a client, with its links resolved, when it lies
// strictly inside dir (also resolved): links cannot lead out of the folder.
// An error for a path holding a NUL, one that does not resolve, or one outside.
Result<std::string> resolveWithin(std::string_view dir, std::string_view path);

// The user's home directory in the password database; empty when unknown.
// (The home directory in use is sys::Config::home, where $HOME comes first.)
std::string passwdHomeDir();

}  // namespace vorby::sys
