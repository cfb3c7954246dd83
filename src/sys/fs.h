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

// An open file descriptor, closed when its holder goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.release()) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  // Hands the descriptor over: the holder no longer closes it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens a file for reading, only when it is a regular file (a link is
// followed to what it leads to). Everything this program reads on disk can be
// something else under the expected name: a FIFO, whose open or read waits
// for a writer that never comes, or a device such as /dev/zero, which never
// ends. So the open does not wait (O_NONBLOCK, cleared again for the file
// handed out), the descriptor is examined, and anything but a regular file is
// the error "not a regular file: <path>".
Result<OpenFile> openRegularFile(const std::string& path);

// Reads a whole regular file (as openRegularFile opens it) of at most maxBytes
// (> 0); a larger one is the error "read <path>: file larger than N bytes".
// Each kind of file has its own cap, given where it is read; the default is
// for files whose size does not matter much (tests, small side files).
inline constexpr int64_t kDefaultReadLimit = 64 << 20;
Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes = kDefaultReadLimit);

// Reads a whole file as readRegularFile does, but a file that does not exist
// (ENOENT) is nullopt rather than an error, for callers that may start from
// nothing only then: any other failure (no permission, a directory, a FIFO)
// is an error.
Result<std::optional<std::string>> readRegularFileIfExists(const std::string& path,
                                                           int64_t maxBytes = kDefaultReadLimit);

// The file to write when replacing path: path itself, or, when path is a
// symbolic link (a dotfile manager's, say), the file the link chain ends at,
// whether or not that exists yet. Replacing the target in its own directory
// keeps the link (and the rename atomic); replacing path would turn the link
// into a plain file. A chain that is too long or unreadable gives path.
std::string linkTarget(const std::string& path);

// Replaces path with data so that readers see either the old or the new file,
// never a part: a temporary file in the same directory, written, flushed
// unless `sync` is Sync::skip, given `mode`, then renamed over path (without
// the flush readers still never see a part, but a crash may lose the new
// content). The temporary file is created exclusively and never through a
// link (O_CREAT|O_EXCL|O_NOFOLLOW) under a name that holds 64 random bits
// (".<name>.tmp-<16 hex digits>"), so nothing planted beside path, a link to
// another file say, is ever written through or renamed into place; it is
// removed on failure.
enum class Sync : bool { skip, flush };
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             Sync sync = Sync::flush);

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
// before it is joined into a path: non-empty, not "." or "..", without "/",
// "\" or NUL.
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
