#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>

#include "base/text.h"

extern char** environ;

namespace vorby::sys {
namespace {

// Owns one descriptor and closes it on the way out, so early returns leak nothing. A moved-from or
// reset object holds -1, and closing it again does nothing.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// This process's environment with `extra` added (or replacing what it names)
// and the variables named in `unset` left out.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra,
                                   const std::vector<std::string>& unset) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto add = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string name = eq == std::string::npos ? kv : kv.substr(0, eq);
    if (std::find(unset.begin(), unset.end(), name) != unset.end()) return;
    if (!byName.contains(name)) order.push_back(name);
    byName[name] = kv;
  };
  for (char** e = environ; e && *e; ++e) add(*e);
  for (const auto& kv : extra) add(kv);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(byName[n]);
  return out;
}

class SystemRunner : public ProcessRunner {
 public:
  Result<ProcessResult> run(const ProcessRequest& req) override;
};

}  // namespace

std::string ProcessResult::describe() const {
  // The two flags come before the signal, because a child killed for either reason normally also
  // reports SIGKILL.
  if (timedOut) return "timed out";
  if (cancelled) return "cancelled";
  if (signal != 0) return fmt::format("signal: {}", ::strsignal(signal));
  return fmt::format("exit status {}", exitCode);
}

std::string lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    // Directories often carry execute bits too, so the regular-file test is needed besides
    // access().
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = ::getenv("PATH");
  for (auto dir : split(path ? path : "", ":")) {
    // An empty element of PATH means the current directory.
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return "";
}

namespace {

// How a child is started: its descriptors, folder and session.
struct SpawnPlan {
  const std::vector<std::string>& argv;
  std::vector<std::string> env;     // the whole environment, "NAME=value"
  std::string dir;                  // "" for ours
  int in = -1, out = -1, err = -1;  // put on 0, 1 and 2; -1 for /dev/null
  // A terminal's path: the child then leads a session of its own with it as
  // its controlling terminal and its 0, 1 and 2 (the descriptors above unused).
  std::string terminal;
  bool newProcessGroup = false;
};

void stdioAction(posix_spawn_file_actions_t& fa, int from, int to) {
  if (from >= 0) {
    posix_spawn_file_actions_adddup2(&fa, from, to);
  } else {
    posix_spawn_file_actions_addopen(&fa, to, "/dev/null", to == 0 ? O_RDONLY : O_WRONLY, 0);
  }
}

// posix_spawn rather than fork: nothing of this process (its locks, its other
// threads' state) is touched between the two.
Result<pid_t> spawn(const std::string& exe, const SpawnPlan& plan) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!plan.terminal.empty()) {
    // Opened after the child's setsid (and without O_NOCTTY), the terminal
    // becomes its controlling one, as forkpty would set it up.
    posix_spawn_file_actions_addopen(&fa, 0, plan.terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    stdioAction(fa, plan.in, 0);
    stdioAction(fa, plan.out, 1);
    stdioAction(fa, plan.err, 2);
  }
  if (!plan.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, plan.dir.c_str());
  // Everything this program opens is close-on-exec, but a library may hold a
  // descriptor of its own for a moment (a certificate file, say) just when
  // another thread starts a tmux whose server lives on: the child gets its
  // three standard descriptors and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The service blocks its stop signals and ignores SIGPIPE; no child (nor a
  // tmux server it may start) inherits either.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (!plan.terminal.empty()) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (plan.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStore = plan.env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = plan.argv;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("exec {}: {}", plan.argv[0], std::strerror(rc));
  return pid;
}

// A child that runs to its end, and the parent's ends of its pipes.
struct Child {
  pid_t pid = -1;
  Fd out;  // its output, when captured
  Fd in;   // its input, when given
  bool reaped = false;
  int status = 0;
};

// Ends the child: its process group too when it has one, so that a time-out
// or a cancellation ends what it started.
void killChild(const Child& c, const ProcessRequest& req) {
  ::kill(req.newProcessGroup ? -c.pid : c.pid, SIGKILL);
}

// Writes what the child's input still lacks; the pipe is closed once all is
// written or the child stops reading.
void feedInput(Child& c, const std::string& data, size_t& written, short revents) {
  if (revents & (POLLERR | POLLHUP)) {
    c.in.reset();
    return;
  }
  ssize_t w = ::write(c.in.fd, data.data() + written, data.size() - written);
  if (w > 0) written += static_cast<size_t>(w);
  if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= data.size()) c.in.reset();
}

// Waits for the child to end, reading its output and feeding its input on the
// way; the deadline and the stop token hold the whole time, whether or not
// there is output to read. Once the child has ended, takes what is already in
// the pipe and stops, so that a grandchild holding the pipe open cannot keep
// the caller waiting.
ProcessResult pump(Child& c, const ProcessRequest& req) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (req.stop.stop_possible()) {
    int wfd = wake.fd;
    onStop.emplace(req.stop, std::function<void()>([wfd] {
                     uint64_t one = 1;
                     [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
                   }));
  }

  ProcessResult res;
  const bool limited = req.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  size_t written = 0;
  if (c.in.fd >= 0) ::fcntl(c.in.fd, F_SETFL, O_NONBLOCK);
  bool exited = false;
  // Without a pidfd (kernels before 5.3) the child's end is noticed by asking
  // waitpid at short intervals.
  constexpr int kReapPollMs = 20;
  auto reapNow = [&] {
    pid_t w;
    do {
      w = ::waitpid(c.pid, &c.status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == c.pid) c.reaped = exited = true;
  };

  while (!exited || c.out.fd >= 0) {
    if (limited && std::chrono::steady_clock::now() >= deadline) {
      if (exited) break;  // a grandchild still writing: what was read is the output
      res.timedOut = true;
      killChild(c, req);
      break;
    }
    pollfd fds[4];
    int n = 0;
    int outIdx = -1, inIdx = -1, pidIdx = -1, wakeIdx = -1;
    if (c.out.fd >= 0) fds[outIdx = n++] = {c.out.fd, POLLIN, 0};
    if (c.in.fd >= 0 && !exited) fds[inIdx = n++] = {c.in.fd, POLLOUT, 0};
    if (pidfd.fd >= 0 && !exited) fds[pidIdx = n++] = {pidfd.fd, POLLIN, 0};
    if (wake.fd >= 0) fds[wakeIdx = n++] = {wake.fd, POLLIN, 0};
    int waitMs = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      waitMs = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, INT32_MAX));
    }
    if (pidfd.fd < 0 && !exited) waitMs = waitMs < 0 ? kReapPollMs : std::min(waitMs, kReapPollMs);
    if (exited) waitMs = 0;
    int pr = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    if (pr < 0 && errno == EINTR) continue;
    if (wakeIdx >= 0 && (fds[wakeIdx].revents & POLLIN)) {
      if (!exited) {
        res.cancelled = true;
        killChild(c, req);
      }
      break;
    }
    if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) exited = true;
    if (pidfd.fd < 0 && !exited) reapNow();
    if (inIdx >= 0 && fds[inIdx].revents) feedInput(c, *req.stdinData, written, fds[inIdx].revents);
    if (outIdx >= 0 && fds[outIdx].revents) {
      char buf[16384];
      ssize_t r = ::read(c.out.fd, buf, sizeof buf);
      if (r > 0) {
        res.output.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 || (errno != EINTR && errno != EAGAIN)) c.out.reset();
    } else if (exited && pr <= 0) {
      break;  // child gone and nothing left to read right now
    }
  }
  return res;
}

// Reaps the child, which has ended or has just been sent SIGKILL (which also
// ends a stopped process), so the wait is short, and notes how it ended.
void collectStatus(Child& c, ProcessResult& res) {
  if (!c.reaped) {
    while (::waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(c.status)) {
    res.exitCode = WEXITSTATUS(c.status);
  } else if (WIFSIGNALED(c.status)) {
    res.signal = WTERMSIG(c.status);
  }
}

}  // namespace

Result<ProcessResult> SystemRunner::run(const ProcessRequest& req) {
  if (req.argv.empty()) return fail("run: empty argument vector");
  const std::string exe = lookPath(req.argv[0]);
  if (exe.empty()) return fail("exec: \"{}\": executable file not found in $PATH", req.argv[0]);

  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (req.capture != Capture::kNone && ::pipe2(outPipe, O_CLOEXEC) != 0)
    return fail("pipe: {}", std::strerror(errno));
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (req.stdinData && ::pipe2(inPipe, O_CLOEXEC) != 0)
    return fail("pipe: {}", std::strerror(errno));
  Fd inRead(inPipe[0]), inWrite(inPipe[1]);

  auto pid = spawn(exe, {.argv = req.argv,
                         .env = mergedEnv(req.env, {}),
                         .dir = req.dir,
                         .in = inRead.fd,
                         .out = outWrite.fd,
                         .err = req.capture == Capture::kCombined ? outWrite.fd : -1,
                         .newProcessGroup = req.newProcessGroup});
  if (!pid) return std::unexpected(pid.error());
  Child child{.pid = *pid, .out = std::move(outRead), .in = std::move(inWrite)};
  outWrite.reset();
  inRead.reset();
  ProcessResult res = pump(child, req);
  collectStatus(child, res);
  return res;
}

Result<pid_t> startOnTerminal(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env,
                              const std::vector<std::string>& unset, const std::string& terminal) {
  if (argv.empty()) return fail("run: empty argument vector");
  const std::string exe = lookPath(argv[0]);
  if (exe.empty()) return fail("exec: \"{}\": executable file not found in $PATH", argv[0]);
  return spawn(exe, {.argv = argv, .env = mergedEnv(env, unset), .terminal = terminal});
}

ProcessRunner& systemRunner() {
  // Built at the first call and shared from then on; the class adds no fields, as a run keeps its
  // state in local variables.
  static SystemRunner runner;
  return runner;
}

}  // namespace vorby::sys
