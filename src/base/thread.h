// Starting a thread as an operation that can fail. The constructor of
// std::thread throws std::system_error when the process or its user is out of
// threads or memory (RLIMIT_NPROC, a cgroup's pids.max, the kernel's
// threads-max, address space for the stack); thrown from a connection's task
// that ends the whole process. Every thread the program starts goes through
// startThread, so running out fails the one piece of work that needed the
// thread, with an error, and the process lives.
#pragma once

#include <thread>
#include <utility>

#include "base/error.h"

namespace vorby {

// The error when a thread cannot be started: "cannot start a thread: resource
// temporarily unavailable".
[[nodiscard]] std::unexpected<Error> threadStartError(const std::system_error& e);

// std::jthread(f, args...), or the error above. A callable that takes a
// std::stop_token first gets the thread's own, as with std::jthread.
template <class F, class... Args>
[[nodiscard]] Result<std::jthread> startThread(F&& f, Args&&... args) {
  try {
    return std::jthread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return threadStartError(e);
  }
}

}  // namespace vorby
