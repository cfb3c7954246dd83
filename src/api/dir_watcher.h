// A watcher of file changes in a few directories (inotify), for event streams
// that follow files as they grow. The stream's thread polls fd() together with
// its client socket and the server's shutdown, then drains the events with
// read(). Owned and used by one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorby::control {

class DirWatcher {
 public:
  struct Event {
    std::string dir;       // the watched directory
    std::string name;      // file name inside it
    bool created = false;  // created, or moved in (a file replaced by rename)
    bool written = false;  // modified
  };

  static Result<DirWatcher> create();
  DirWatcher(DirWatcher&& o) noexcept : fd_(o.fd_), dirs_(std::move(o.dirs_)) { o.fd_ = -1; }
  DirWatcher& operator=(DirWatcher&&) = delete;
  ~DirWatcher();

  // Starts watching dir (watching it twice changes nothing).
  Result<void> watch(const std::string& dir);
  // Stops watching dir; its events still waiting are dropped.
  void unwatch(const std::string& dir);
  bool watching(const std::string& dir) const;

  // Readable when events are waiting (non-blocking).
  int fd() const { return fd_; }
  // Reads the waiting events; an empty list when none are waiting. An error
  // when the watcher is broken (its events can no longer be read).
  Result<std::vector<Event>> drain();

 private:
  explicit DirWatcher(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::map<int, std::string> dirs_;  // watch descriptor → directory
};

}  // namespace vorby::control
