#include "api/dir_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorby::control {

Result<DirWatcher> DirWatcher::create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail("inotify: {}", std::strerror(errno));
  return DirWatcher(fd);
}

DirWatcher::~DirWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> DirWatcher::watch(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ONLYDIR);
  if (wd < 0) return fail("watch {}: {}", dir, std::strerror(errno));
  dirs_[wd] = dir;
  return {};
}

void DirWatcher::unwatch(const std::string& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->second != dir) continue;
    ::inotify_rm_watch(fd_, it->first);
    dirs_.erase(it);
    return;
  }
}

bool DirWatcher::watching(const std::string& dir) const {
  for (const auto& [wd, d] : dirs_)
    if (d == dir) return true;
  return false;
}

Result<std::vector<DirWatcher::Event>> DirWatcher::drain() {
  std::vector<Event> events;
  alignas(inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return events;
      return fail("inotify read: {}", std::strerror(errno));
    }
    if (n == 0) return fail("inotify read: closed");
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      auto dir = dirs_.find(ev->wd);
      // Events of a directory no longer watched are passed over.
      if (dir == dirs_.end() || ev->len == 0) continue;
      Event e{.dir = dir->second, .name = std::string(ev->name)};  // NUL-padded
      e.created = ev->mask & (IN_CREATE | IN_MOVED_TO);
      e.written = ev->mask & IN_MODIFY;
      if (e.created || e.written) events.push_back(std::move(e));
    }
  }
}

}  // namespace vorby::control
