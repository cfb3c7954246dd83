// A watcher of one directory's file changes (inotify), for event streams that
// follow a file as it grows. The stream's thread polls fd() together with its
// client socket and the server's shutdown, then drains the events with read().
// Owned and used by one thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vorby::control {

class DirWatcher {
 public:
  struct Event {
    std::string name;      // file name inside the watched directory
    bool created = false;  // created, or moved in (a replaced file)
    bool written = false;  // modified
  };

  static Result<DirWatcher> create();
  DirWatcher(DirWatcher&& o) noexcept : fd_(o.fd_), wd_(o.wd_), dir_(std::move(o.dir_)) {
    o.fd_ = -1;
  }
  DirWatcher& operator=(DirWatcher&&) = delete;
  ~DirWatcher();

  // Watches `dir` instead of the directory watched so far (if any).
  Result<void> watch(const std::string& dir);
  const std::string& dir() const { return dir_; }

  // Readable when events are waiting (non-blocking).
  int fd() const { return fd_; }
  // Reads the waiting events; an empty list when none are waiting. An error
  // when the watcher is broken (its events can no longer be read).
  Result<std::vector<Event>> drain();

 private:
  explicit DirWatcher(int fd) : fd_(fd) {}
  int fd_ = -1;
  int wd_ = -1;
  std::string dir_;
};

}  // namespace vorby::control
