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

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto add = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string name = eq == std::string::npos ? kv : kv.substr(0, eq);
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
  if (timedOut) return "timed out";
  if (cancelled) return "cancelled";
  if (signal != 0) return fmt::format("signal: {}", ::strsignal(signal));
  return fmt::format("exit status {}", exitCode);
}

std::string lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = ::getenv("PATH");
  for (auto dir : split(path ? path : "", ":")) {
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    if (executable(candidate)) return candidate;
  }
  return "";
}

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

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (req.stdinData) {
    posix_spawn_file_actions_adddup2(&fa, inRead.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (req.capture == Capture::kNone) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1);
  }
  if (req.capture == Capture::kCombined) {
    posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, req.dir.c_str());
  // Everything this program opens is close-on-exec, but a library may hold a
  // descriptor of its own for a moment (a certificate file, say) just when
  // another thread starts a tmux whose server lives on: the child gets its
  // three standard descriptors and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (req.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStore = mergedEnv(req.env);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = req.argv;
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("exec {}: {}", req.argv[0], std::strerror(rc));
  outWrite.reset();
  inRead.reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
  size_t stdinOff = 0;
  if (inWrite.fd >= 0) ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  bool exited = false;
  int status = 0;
  bool reaped = false;
  auto killChild = [&] { ::kill(req.newProcessGroup ? -pid : pid, SIGKILL); };
  // Without a pidfd (kernels before 5.3) the child's end is noticed by asking
  // waitpid at short intervals.
  constexpr int kReapPollMs = 20;
  auto reapNow = [&] {
    pid_t w;
    do {
      w = ::waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid) reaped = exited = true;
  };

  // Wait for the child to end, reading its output and feeding its input on the
  // way; the deadline and the stop token hold the whole time, whether or not
  // there is output to read. Once the child has ended, take what is already in
  // the pipe and stop, so that a grandchild holding the pipe open cannot keep
  // us waiting.
  while (!exited || outRead.fd >= 0) {
    if (limited && std::chrono::steady_clock::now() >= deadline) {
      if (exited) break;  // a grandchild still writing: what was read is the output
      res.timedOut = true;
      killChild();
      break;
    }
    pollfd fds[4];
    int n = 0;
    int outIdx = -1, inIdx = -1, pidIdx = -1, wakeIdx = -1;
    if (outRead.fd >= 0) fds[outIdx = n++] = {outRead.fd, POLLIN, 0};
    if (inWrite.fd >= 0 && !exited) fds[inIdx = n++] = {inWrite.fd, POLLOUT, 0};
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
        killChild();
      }
      break;
    }
    if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) exited = true;
    if (pidfd.fd < 0 && !exited) reapNow();
    if (inIdx >= 0 && fds[inIdx].revents) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        inWrite.reset();
      } else {
        const std::string& data = *req.stdinData;
        ssize_t w = ::write(inWrite.fd, data.data() + stdinOff, data.size() - stdinOff);
        if (w > 0) stdinOff += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) inWrite.reset();
        if (stdinOff >= data.size()) inWrite.reset();
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents) {
      char buf[16384];
      ssize_t r = ::read(outRead.fd, buf, sizeof buf);
      if (r > 0) {
        res.output.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 || (errno != EINTR && errno != EAGAIN)) outRead.reset();
    } else if (exited && pr <= 0) {
      break;  // child gone and nothing left to read right now
    }
  }

  // The child has ended or has just been sent SIGKILL (which also ends a
  // stopped process), so this wait is short.
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

ProcessRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace vorby::sys
