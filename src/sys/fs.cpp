/*
 * Reads, replaces and creates files and folders through POSIX calls, and checks and joins paths.
 * The readers share openRegular, which reports errno through a pointer so that
 * readRegularFileIfExists can tell a missing file from other failures. writeFileAtomic creates the
 * temporary file and hands it to finishReplace, which closes it and renames or removes it.
 * cleanPath, joinPath and isWithin work on the text alone, while resolvePath and resolveWithin ask
 * the file system.
 */
#include "sys/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

namespace vorby::sys {

namespace {

// openRegularFile's work; on failure *err holds the errno of the failed open,
// or 0 when the file opened but is not a regular file.
Result<OpenFile> openRegular(const std::string& path, int* err) {
  *err = 0;
  // Returns with *err still 0, so a refused path is never taken for a missing file.
  if (auto ok = checkPathText(path); !ok) return std::unexpected(ok.error().wrap("open"));
  OpenFile f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.fd() < 0) {
    *err = errno;
    return fail("open {}: {}", path, std::strerror(*err));
  }
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) {
    *err = errno;
    return fail("stat {}: {}", path, std::strerror(*err));
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: {}", path);
  int flags = ::fcntl(f.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(f.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *err = errno;
    return fail("open {}: {}", path, std::strerror(*err));
  }
  return f;
}

// readRegularFile's work, with openRegular's *err.
Result<std::string> readWhole(const std::string& path, int64_t maxBytes, int* err) {
  auto f = openRegular(path, err);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return fail("read {}: {}", path, std::strerror(*err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Counted on the bytes read rather than on fstat's size, so a file that grows meanwhile is
    // caught too; at most one buffer beyond the cap is held.
    if (static_cast<int64_t>(out.size()) > maxBytes)
      return fail("read {}: file larger than {} bytes", path, maxBytes);
  }
  return out;
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<OpenFile> openRegularFile(const std::string& path) {
  int err = 0;
  return openRegular(path, &err);
}

Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes) {
  int err = 0;
  return readWhole(path, maxBytes, &err);
}

Result<std::optional<std::string>> readRegularFileIfExists(const std::string& path,
                                                           int64_t maxBytes) {
  int err = 0;
  auto text = readWhole(path, maxBytes, &err);
  if (text) return std::optional<std::string>(std::move(*text));
  // A symbolic link whose target is missing also fails with ENOENT, so it too counts as no file.
  if (err == ENOENT) return std::optional<std::string>();
  return std::unexpected(text.error());
}

std::string linkTarget(const std::string& path) {
  // As many links as the kernel follows in one lookup (MAXSYMLINKS).
  constexpr int kMaxLinks = 40;
  std::string cur = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    // Ends at the first name that is not a link or cannot be examined, so a dangling link gives
    // the name of the file still to be created.
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::string to(PATH_MAX, '\0');
    ssize_t n = ::readlink(cur.c_str(), to.data(), to.size());
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is given up.
    if (n <= 0 || static_cast<size_t>(n) >= to.size()) return path;
    to.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own directory. No lexical
    // clean-up: ".." after a linked directory is the kernel's to resolve.
    cur = to.starts_with('/') ? to : dirOf(cur) + "/" + to;
  }
  return path;
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Gives the open temporary file `mode`, writes data to it, flushes it when
// `sync` asks, and renames it over path (then flushes the directory, so that the
// rename itself survives a crash). The temporary file is removed on failure.
Result<void> finishReplace(int fd, const std::string& tmp, const std::string& path,
                           std::string_view data, mode_t mode, Sync sync) {
  auto abandon = [&](const char* what) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("{} {}: {}", what, tmp, std::strerror(e));
  };
  // An older temporary file may have been left with other bits; the umask may cut `mode`.
  if (::fchmod(fd, mode) != 0) return abandon("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write");
    }
    off += static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave path naming a file whose content
  // never reached the disk.
  if (sync == Sync::flush && ::fsync(fd) != 0) return abandon("fsync");
  // Some file systems report a failed write only here, while path still holds the old file.
  // abandon is not used, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("close {}: {}", tmp, std::strerror(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("rename {}: {}", path, std::strerror(e));
  }
  if (sync == Sync::flush) {
    // A failure here loses nothing already visible.
    int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             Sync sync) {
  std::string dir = dirOf(path);
  std::string base = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  std::random_device rd;
  // A name taken (a leftover of a killed writer, or planted) is passed over.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t r = (uint64_t(rd()) << 32) | rd();
    std::string tmp = fmt::format("{}/.{}.tmp-{:016x}", dir, base, r);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return finishReplace(fd, tmp, path, data, mode, sync);
    if (errno != EEXIST) return fail("create temp file in {}: {}", dir, std::strerror(errno));
  }
  return fail("create temp file in {}: {}", dir, std::strerror(EEXIST));
}

// Climbs to the nearest existing ancestor and creates on the way back: for "/a/b/c" with only "/a"
// present it makes "/a/b", then "/a/b/c".
Result<void> makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("mkdir {}: not a directory", dir);
  }
  if (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash), mode); !r) return r;
  }
  // EEXIST is accepted: another process may have been faster, and for "a/b/" the recursion has
  // itself just made the folder.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail("mkdir {}: {}", dir, std::strerror(errno));
  return {};
}

Result<void> makePrivateDir(const std::string& dir) {
  if (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash), 0755); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("mkdir {}: {}", dir, std::strerror(errno));
  // Opened without following a link, and checked and changed through that
  // descriptor, so a folder swapped in between is never the one changed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Kept before lstat can change it. The open has already refused the entry, so lstat only
    // chooses the error to report.
    int e = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return failAs(ErrorKind::conflict,
                    "{} is a symbolic link: keys are kept only in a real folder of your own "
                    "(replace the link with a folder)",
                    dir);
    if (e == ENOTDIR) return fail("{} is not a folder", dir);
    return fail("open {}: {}", dir, std::strerror(e));
  }
  struct stat st {};
  Result<void> out;
  if (::fstat(fd, &st) != 0) {
    out = fail("stat {}: {}", dir, std::strerror(errno));
  } else if (st.st_uid != ::geteuid()) {
    out = failAs(ErrorKind::conflict,
                 "{} belongs to another user (uid {}): keys are kept only in a folder of your own",
                 dir, st.st_uid);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    out = fail("chmod 0700 {}: {}", dir, std::strerror(errno));
  }
  ::close(fd);
  return out;
}

// Keeps a stack of elements. For "/a/./b/../../../c", a and b are pushed, two ".." pop them, the
// third is dropped at the root, and c gives "/c".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." already on the stack is not removed by the next one, so the relative "../../a"
      // stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute b does not replace a: "/x" and "/y" give "/x/y".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

Result<void> checkUntrustedName(std::string_view name) {
  if (name.empty()) return fail("empty name");
  // "." and ".." name no file of their own: joined into a path they name the
  // folder itself or the one above it.
  if (name == "." || name == "..") return fail("invalid name {:?}", std::string(name));
  // The length is given because a NUL would end a plain literal and drop out of the set.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return fail("invalid name {:?}", std::string(name));
  return {};
}

Result<void> checkPathText(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail("invalid path {:?}: holds a NUL byte", std::string(path));
  return {};
}

Result<std::string> resolvePath(std::string_view path) {
  if (auto r = checkPathText(path); !r) return std::unexpected(r.error());
  char buf[PATH_MAX];
  std::string p(path);
  if (!::realpath(p.c_str(), buf)) return fail("resolve {}: {}", p, errnoText(errno));
  return std::string(buf);
}

// Compares text only, so links are not seen here. "/a/b" holds "/a/b/c" but not "/a/bc", because
// the character after the prefix must be a slash; equal paths are not within each other.
bool isWithin(std::string_view dir, std::string_view path) {
  std::string d = cleanPath(dir);
  std::string p = cleanPath(path);
  // The root already ends in its slash, so the general test would look for a second one.
  if (d == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

Result<std::string> joinConfined(std::string_view dir, std::string_view name) {
  if (auto r = checkUntrustedName(name); !r) return std::unexpected(r.error());
  std::string joined = joinPath(dir, name);
  if (!isWithin(dir, joined)) return fail("path escapes {}", std::string(dir));
  return joined;
}

Result<std::string> resolveWithin(std::string_view dir, std::string_view path) {
  // Both sides are resolved, since a link within dir itself would otherwise make the prefixes
  // differ.
  auto root = resolvePath(dir);
  if (!root) return root;
  auto file = resolvePath(path);
  if (!file) return file;
  if (!isWithin(*root, *file)) return fail("{} is not inside {}", *file, *root);
  return cleanPath(*file);
}

std::string passwdHomeDir() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, and then leaves res null. pw_dir points
  // into buf, so it is copied into the returned string.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "";
}

}  // namespace vorby::sys
