// Waits for a call in another thread to block: the test that checks what
// ends a blocked accept, read, write, dial or poll needs the call to be
// blocked first, or it shows only the easier case of a call that finds its
// connection already closed. The kernel says when a thread sleeps in a call.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "sys/testing/eventually.h"

namespace vorby::sys::testing {

// A thread that the test waits on: the thread calls enter() first thing, the
// test then waits with blocked().
class WatchedThread {
 public:
  void enter() { tid_.store(::gettid()); }
  // Whether the thread has entered and now sleeps in the kernel (state S or D
  // of /proc/self/task/<tid>/stat): in its blocking call, or in a short wait
  // on a lock, which is why callers wait on their own state as well where they
  // have one.
  bool sleeping() const {
    const pid_t tid = tid_.load();
    if (tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t comm = stat.rfind(')');  // the name may hold spaces and parentheses
    if (comm == std::string::npos || comm + 2 >= stat.size()) return false;
    return stat[comm + 2] == 'S' || stat[comm + 2] == 'D';
  }
  // Waits up to `ms` until the thread has slept in three checks in a row, so
  // that a thread between two quick calls is not taken for a blocked one.
  bool blocked(int ms = 5000) const {
    int inARow = 0;
    return eventually([&] { return (inARow = sleeping() ? inARow + 1 : 0) >= 3; }, ms);
  }

 private:
  std::atomic<pid_t> tid_{0};
};

}  // namespace vorby::sys::testing
