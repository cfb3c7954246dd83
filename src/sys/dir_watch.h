// A watcher of a few directories: it tells which of them changed since it was
// last asked, for callers that would otherwise list or read them again and
// again (the session scan's folder listing, the transcript event streams).
//
// inotify does the watching. fd() is readable when events wait, so a thread can
// poll() it beside its other descriptors (a client socket, a shutdown eventfd)
// and then drain(). inotify can fail in two ways: it may not start at all (no
// kernel support, the instance or descriptor limit reached), or refuse one
// directory (the watch limit reached, no permission). Either way a directory
// falls back to polling: it is reported in `polled` at every drain, as
// something that may have changed, and the caller looks at it again itself.
// Nothing wakes fd() for a polled directory: a caller that sleeps in poll()
// with no timeout learns from notifies() and from watch()'s answer whether it
// would wait in vain.
// Owned and used by one thread at a time.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorby::sys {

class DirWatch {
 public:
  // What a watch reports, or'ed together.
  enum Report : unsigned {
    kCreated = 1u << 0,     // entries created or moved in
    kRemoved = 1u << 1,     // entries deleted or moved out
    kWritten = 1u << 2,     // files written
    kAttributes = 1u << 3,  // entries' metadata changed
    kSelf = 1u << 4,        // the directory itself deleted, moved or unmounted
    kNoFollow = 1u << 5,    // a symbolic link to a directory is not watched through
  };

  struct Event {
    std::string dir;          // the directory as it was given to watch()
    std::string name;         // the entry inside it; empty for the directory itself
    bool created = false;     // created, or moved in (a file replaced by rename)
    bool removed = false;     // deleted, or moved out
    bool written = false;     // modified
    bool self = false;        // the directory itself was deleted, moved or unmounted
    bool ended = false;       // the directory's watch ended (it is gone): it is no longer watched
  };

  struct Changes {
    bool overflow = false;            // events were lost: anything may have changed
    std::vector<Event> events;        // in the order they happened
    std::vector<std::string> polled;  // directories that cannot be watched, in name order
  };

  // A watcher with inotify running, or, when inotify cannot start, one that
  // polls every directory.
  DirWatch();
  DirWatch(DirWatch&& o) noexcept;
  DirWatch& operator=(DirWatch&&) = delete;
  DirWatch(const DirWatch&) = delete;
  ~DirWatch();

  // Whether inotify runs; false when every directory is polled.
  bool notifies() const { return fd_ >= 0; }

  // Starts watching dir for `reports` (watching it again replaces what it
  // reports, and a directory reached under a new name keeps one watch, known
  // by the newest name). An error when inotify refuses it: the directory is
  // polled instead until a later watch() of it succeeds or unwatch() drops it.
  Result<void> watch(const std::string& dir, unsigned reports);
  // Stops watching (or polling) dir; its events still waiting are dropped.
  void unwatch(const std::string& dir);
  // Whether dir is watched by inotify (not polled).
  bool watching(const std::string& dir) const;

  // Readable when events are waiting (non-blocking); -1 when inotify does not run.
  int fd() const { return fd_; }
  // The events waiting (none when none wait) and the polled directories. An
  // error when the events can no longer be read.
  Result<Changes> drain();

 private:
  int fd_ = -1;
  std::map<int, std::string> dirs_;  // watch descriptor → directory
  std::set<std::string> polled_;
};

}  // namespace vorby::sys
