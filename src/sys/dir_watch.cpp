/*
 * Watches directories through one inotify descriptor. watch files each name in dirs_ under its
 * watch descriptor, and drain uses that map to turn raw kernel events back into named ones.
 * Directories inotify does not take go into polled_, which drain hands back with every result. No
 * lock guards this state, so calls on one object must not overlap.
 */
#include "sys/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorby::sys {
namespace {

uint32_t maskOf(unsigned reports) {
  // Makes the kernel refuse a path that is not a directory.
  uint32_t mask = IN_ONLYDIR;
  if (reports & DirWatch::kCreated) mask |= IN_CREATE | IN_MOVED_TO;
  if (reports & DirWatch::kRemoved) mask |= IN_DELETE | IN_MOVED_FROM;
  if (reports & DirWatch::kWritten) mask |= IN_MODIFY;
  if (reports & DirWatch::kAttributes) mask |= IN_ATTRIB;
  if (reports & DirWatch::kSelf) mask |= IN_DELETE_SELF | IN_MOVE_SELF;
  if (reports & DirWatch::kNoFollow) mask |= IN_DONT_FOLLOW;
  return mask;
}

}  // namespace

DirWatch::DirWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

DirWatch::DirWatch(DirWatch&& o) noexcept
    : fd_(o.fd_), dirs_(std::move(o.dirs_)), polled_(std::move(o.polled_)) {
  // Keeps the moved-from object's destructor from closing the descriptor that now belongs to this
  // one.
  o.fd_ = -1;
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// A failure still has an effect: dir stays in polled_ until a later watch of it succeeds or
// unwatch drops it.
Result<void> DirWatch::watch(const std::string& dir, unsigned reports) {
  if (fd_ < 0) {
    polled_.insert(dir);
    return fail("watch {}: inotify is not running", dir);
  }
  int wd = ::inotify_add_watch(fd_, dir.c_str(), maskOf(reports));
  if (wd < 0) {
    // Saved first, as the insert may allocate and change errno.
    int err = errno;
    polled_.insert(dir);
    return fail("watch {}: {}", dir, std::strerror(err));
  }
  polled_.erase(dir);
  // inotify gives a directory one watch whatever name reaches it, so a watch
  // known under another name now goes by this one.
  dirs_[wd] = dir;
  return {};
}

void DirWatch::unwatch(const std::string& dir) {
  polled_.erase(dir);
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->second != dir) continue;
    ::inotify_rm_watch(fd_, it->first);
    // The kernel still queues IN_IGNORED for the removed watch; with the entry gone, drain passes
    // it over.
    dirs_.erase(it);
    return;
  }
}

bool DirWatch::watching(const std::string& dir) const {
  for (const auto& [wd, d] : dirs_)
    if (d == dir) return true;
  return false;
}

Result<DirWatch::Changes> DirWatch::drain() {
  Changes c;
  c.polled.assign(polled_.begin(), polled_.end());
  if (fd_ < 0) return c;
  // Aligned because the bytes are read in place as inotify_event structs.
  alignas(inotify_event) char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor does not block, so this is the normal end: the queue is empty.
      if (errno == EAGAIN) return c;
      return fail("inotify read: {}", std::strerror(errno));
    }
    if (n == 0) return fail("inotify read: closed");
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // Advances before the checks below, so that their continue moves on to the next event.
      p += sizeof(inotify_event) + ev->len;
      // Tested before the lookup, as an overflow event belongs to no watch and would be dropped
      // there.
      if (ev->mask & IN_Q_OVERFLOW) {
        c.overflow = true;
        continue;
      }
      // Events of a directory no longer watched are passed over.
      auto dir = dirs_.find(ev->wd);
      if (dir == dirs_.end()) continue;
      Event e{.dir = dir->second, .name = ev->len ? std::string(ev->name) : ""};  // NUL-padded
      e.created = ev->mask & (IN_CREATE | IN_MOVED_TO);
      e.removed = ev->mask & (IN_DELETE | IN_MOVED_FROM);
      e.written = ev->mask & IN_MODIFY;
      // IN_UNMOUNT and IN_IGNORED arrive without being asked for in maskOf.
      e.self = ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
      e.ended = ev->mask & IN_IGNORED;
      // The watch is over, so its descriptor is forgotten; e already holds its own copy of the
      // name.
      if (e.ended) dirs_.erase(dir);
      c.events.push_back(std::move(e));
    }
  }
}

}  // namespace vorby::sys
