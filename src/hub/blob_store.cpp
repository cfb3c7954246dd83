/*
 * Keeps transcripts as files and works on them through paths that are built only from checked ids.
 * An append compares the caller's offset with the file's size under a lock, writes at that size
 * and cuts off a partial write, so the size can serve as the record of what is held. Lookups and
 * reads create nothing, and removal takes the device's whole folder.
 */
#include "hub/blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/plain_name.h"
#include "sys/fs.h"

namespace vorby::hub {

namespace {

// Device ids are made by the hub, session ids by Claude Code; both come back
// from the network and are refused unless plain names, as the device checks
// them before it sends them: no path trickery, no surprising file names.
Result<void> checkId(std::string_view what, std::string_view id) {
  if (!isPlainName(id)) return failAs(ErrorKind::invalid, "invalid {} id", what);
  return {};
}

Result<int64_t> sizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat {}: {}", path, sys::errnoText(errno));
  return static_cast<int64_t>(st.st_size);
}

// pwrite may take fewer bytes than asked, so the loop moves on by what was written: 10 bytes at
// 100 with 4 taken leave 6 for 104. An interrupted call is repeated.
Result<void> writeAll(int fd, std::string_view bytes, int64_t at, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write {}: {}", path, sys::errnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return {};
}

}  // namespace

Result<std::string> BlobStore::pathOf(std::string_view deviceId, std::string_view sessionId,
                                      bool makeDir) {
  if (auto r = checkId("device", deviceId); !r) return std::unexpected(r.error());
  if (auto r = checkId("session", sessionId); !r) return std::unexpected(r.error());
  std::string dir = sys::joinPath(root_, deviceId);
  if (makeDir) {
    // mkdir makes one level, so the root comes before the device's folder. EEXIST counts as
    // success, which also covers two first appends at once, since append gets here before taking
    // the lock.
    if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("mkdir {}: {}", root_, sys::errnoText(errno));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("mkdir {}: {}", dir, sys::errnoText(errno));
    }
  }
  return sys::joinPath(dir, std::string(sessionId) + ".jsonl");
}

Result<int64_t> BlobStore::length(std::string_view deviceId, std::string_view sessionId) {
  auto path = pathOf(deviceId, sessionId, false);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // lstat does not follow a symbolic link, so one fails the regular-file test below, in line with
  // O_NOFOLLOW in append and read.
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return fail("stat {}: {}", *path, sys::errnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("{}: not a regular file", *path);
  return static_cast<int64_t>(st.st_size);
}

Result<AppendResult> BlobStore::append(std::string_view deviceId, std::string_view sessionId,
                                       int64_t from, std::string_view bytes) {
  auto path = pathOf(deviceId, sessionId, true);
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(mu_);
  // The file is created before the offset is checked, so a refused first append leaves an empty
  // file, which length reports as 0 just like a missing one.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open {}: {}", *path, sys::errnoText(errno));
  sys::OpenFile file(fd);
  auto held = sizeOf(fd, *path);
  if (!held) return std::unexpected(held.error());
  if (from != *held) return AppendResult{.length = *held, .appended = false};
  // Filling up to the limit exactly is allowed: with a limit of 100 and 90 held, 10 bytes fit and
  // 11 do not.
  if (*held + static_cast<int64_t>(bytes.size()) > maxBytes_) {
    return failAs(ErrorKind::tooLarge, "transcript larger than {} bytes", maxBytes_);
  }
  if (auto w = writeAll(fd, bytes, *held, *path); !w) {
    // A part written is cut off again, so the length held stays what the
    // device was told last.
    (void)::ftruncate(fd, *held);
    return std::unexpected(w.error());
  }
  return AppendResult{.length = *held + static_cast<int64_t>(bytes.size()), .appended = true};
}

Result<std::string> BlobStore::read(std::string_view deviceId, std::string_view sessionId,
                                    int64_t offset, int64_t max) {
  auto path = pathOf(deviceId, sessionId, false);
  if (!path) return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return failAs(ErrorKind::notFound, "no transcript held");
    return fail("open {}: {}", *path, sys::errnoText(errno));
  }
  sys::OpenFile file(fd);
  std::string out;
  // Tested after the open, so a missing transcript answers notFound even for an empty range.
  if (offset < 0 || max <= 0) return out;
  // Room for all of max is made up front and cut to what was read: 10 bytes held, offset 8 and max
  // 100 give 2.
  out.resize(static_cast<size_t>(max));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read {}: {}", *path, sys::errnoText(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<void> BlobStore::removeDevice(std::string_view deviceId) {
  if (auto r = checkId("device", deviceId); !r) return std::unexpected(r.error());
  std::error_code ec;
  // remove_all reports no error for a folder that does not exist, so a device that never synced is
  // removed without complaint.
  std::filesystem::remove_all(sys::joinPath(root_, deviceId), ec);
  if (ec) return fail("remove transcripts of {}: {}", deviceId, ec.message());
  return {};
}

}  // namespace vorby::hub
