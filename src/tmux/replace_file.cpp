#include "tmux/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorby::tmux {

Result<void> replaceFile(const std::string& path, const std::string& tmpPath, std::string_view data,
                         mode_t mode, bool sync) {
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("create {}: {}", tmpPath, std::strerror(errno));
  auto abandon = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return fail("{} {}: {}", what, tmpPath, std::strerror(e));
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
  if (sync && ::fdatasync(fd) != 0) return abandon("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return fail("close {}: {}", tmpPath, std::strerror(e));
  }
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return fail("rename {}: {}", path, std::strerror(e));
  }
  return {};
}

}  // namespace vorby::tmux
