// The transcripts of the projects directory with their size and modification
// time: the first half of every walk of the session scan.
//
// A machine keeps thousands of transcripts, and a service polled every few
// seconds would stat every one of them at each walk although only the few
// sessions at work change. So once the service has walked twice, inotify
// (through sys::DirWatch) watches the projects directory and each of its
// folders, and a walk lists again only the folders that changed since the
// last one. Folders that hold symbolic links (whose targets' writes are not
// reported) or that cannot be watched are listed at every walk, a lost event
// queue brings a full walk, and a full walk runs at least every
// `fullWalkEvery` in any case, for what inotify cannot see (a home on a
// network file system written by another machine).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/clock.h"

namespace vorby::transcript {

struct FileInfo {
  std::string path;
  int64_t mtimeNs = 0;
  int64_t size = 0;
};

class ProjectsListing {
 public:
  struct Options {
    sys::Clock* clock = nullptr;  // default: the system clock
    bool watch = true;            // false: every walk is a full one
    std::chrono::nanoseconds fullWalkEvery = std::chrono::seconds(30);
  };
  // Runs `work` on the caller's thread and on helper threads, returning when all are done.
  using ParallelRun = std::function<void(const std::function<void()>& work)>;

  ProjectsListing();
  explicit ProjectsListing(Options opts);
  ~ProjectsListing();
  ProjectsListing(const ProjectsListing&) = delete;
  ProjectsListing& operator=(const ProjectsListing&) = delete;

  // Every *.jsonl regular file (links to them included) in the folders (not links to
  // folders) of `root`, folders and files in name order. An unreadable folder
  // counts as empty, and so does a root that does not exist (Claude Code has
  // not run yet); the only error is a root that exists but cannot be listed. Callers
  // never wait for each other: while one walk uses what is known, another
  // lists every folder itself.
  Result<std::vector<FileInfo>> list(const std::string& root, const ParallelRun& run);

  // Drops the last listing and its watches: the next walk is a first one.
  void forget();

  // Full walks so far (for tests).
  int fullWalks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The prologue of a one-off read of every transcript (a search, a usage
// report): a full walk of `root` without watches, a root that does not exist
// yet counted as empty. With fromMs > 0 only the files changed at or after it:
// lines are written before the file's modification time, so a file last
// changed before a time range begins holds none of it.
Result<std::vector<FileInfo>> listTranscriptsFrom(const std::string& root, int64_t fromMs);

}  // namespace vorby::transcript
