// A small cache of folds over growing files: the state after a transcript's
// complete lines, kept with a FileMark, so that the next request reads only
// what was appended since (Claude Code only appends). Used for answers that
// sum up a whole transcript on every request (usage, running agents).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transcript/file_mark.h"
#include "transcript/line_reader.h"

namespace vorby::transcript {

template <class State>
class FoldCache {
 public:
  explicit FoldCache(size_t capacity) : capacity_(capacity) {}

  // The state after every line of the file (the last one also without its
  // "\n"), folded with add(State&, std::string_view line), where line is
  // followed in memory by kLinePadding readable bytes. Only the bytes after
  // the cached point are read when the file still extends it. Errors: opening
  // or reading the file. Safe to call from many threads; no lock is held
  // while reading.
  template <class Add>
  Result<State> fold(const std::string& path, Add add) {
    auto fh = FileHandle::open(path);
    if (!fh) return std::unexpected(fh.error());
    struct stat st;
    if (::fstat(fh->fd(), &st) != 0) return fail("stat {}: {}", path, std::strerror(errno));
    State state{};
    int64_t from = 0;
    if (auto prior = lookup(path); prior && stillExtends(fh->fd(), st, prior->mark)) {
      state = std::move(prior->state);
      from = prior->mark.end;
    }
    LineReader reader(fh->fd(), from);
    LineReader::Line line;
    int64_t completeEnd = from;
    std::optional<State> withPartial;
    while (reader.next(line)) {
      if (!line.complete) {
        withPartial = state;
        add(*withPartial, line.text);
        break;
      }
      add(state, line.text);
      completeEnd = line.end;
    }
    if (reader.error()) return std::unexpected(*reader.error());
    remember(path, Entry{path, state, markFile(fh->fd(), st, completeEnd)});
    return withPartial ? std::move(*withPartial) : std::move(state);
  }

 private:
  struct Entry {
    std::string path;
    State state;
    FileMark mark;
  };

  std::optional<Entry> lookup(const std::string& path) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      entries_.splice(entries_.begin(), entries_, it);  // most recently used first
      return entries_.front();
    }
    return std::nullopt;
  }

  void remember(const std::string& path, Entry e) {
    std::lock_guard lock(mu_);
    entries_.remove_if([&](const Entry& x) { return x.path == path; });
    entries_.push_front(std::move(e));
    while (entries_.size() > capacity_) entries_.pop_back();
  }

  size_t capacity_;
  std::mutex mu_;
  std::list<Entry> entries_;
};

}  // namespace vorby::transcript
