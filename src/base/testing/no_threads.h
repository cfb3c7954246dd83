// Running code where no new thread can be started, to test what happens when
// thread creation fails: a forked child under RLIMIT_NPROC 0. The limit binds
// no root process (nor one with CAP_SYS_RESOURCE or CAP_SYS_ADMIN), so a
// child of root first becomes the user nobody, keeping only the capabilities
// that let it still read and write the test's own files.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// The user nobody, with only the capabilities that keep files readable and
// writable as they were for root.
inline bool becomeNobodyWithFileAccess() {
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  caps[0].effective = caps[0].permitted =
      (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
  return ::syscall(SYS_capset, &header, caps) == 0;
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
    if (::geteuid() == 0 && !becomeNobodyWithFileAccess()) ::_exit(120);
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
