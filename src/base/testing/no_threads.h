// Running code where no new thread can be started, to test what happens when
// thread creation fails: a forked child under RLIMIT_NPROC 0. The limit binds
// no root process, so a child of root first becomes the user nobody.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace vorby::testing {

// From now on every new thread (and process) of this user fails with EAGAIN.
// Threads already running go on.
inline bool banNewThreads() {
  rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

// Runs body in a forked child and answers its exit status: body's result,
// 125 when an exception escaped it (which on any thread but a test's main one
// would have ended the process), or 128 + the signal that ended it (134 for an
// abort). The child starts as the only thread; body calls banNewThreads()
// when it is ready.
inline int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(120);
    }
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return WEXITSTATUS(st);
}

}  // namespace vorby::testing
