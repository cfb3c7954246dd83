#include "sessions/process_control.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "sys/fs.h"
#include "tmux/adapter.h"

namespace vorby::sessions {
namespace {

// The state letter of /proc/<pid>/stat; 0 when it cannot be read.
char procState(int pid) {
  auto stat = sys::readRegularFile("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!stat) return 0;
  // The command name in parentheses may hold anything; the state follows the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return 0;
  return (*stat)[close + 2];
}

}  // namespace

bool SystemProcessControl::signal(int pid, int sig) {
  if (pid <= 1) return false;  // 0, -1 and 1 would reach groups, everyone, or init
  return ::kill(pid, sig) == 0;
}

bool SystemProcessControl::alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  char state = procState(pid);
  return state != 'Z' && state != 'X';
}

Result<std::string> SystemProcessControl::ps(const std::vector<std::string>& args) {
  sys::ProcessRequest req{.capture = sys::Capture::kStdout,
                          .timeout = tmux::kTmuxTimeout,
                          .env = {"LC_ALL=C"}};  // English day and month names for lstart
  req.argv.push_back("ps");
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  auto r = runner_.run(req);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return fail("ps: {}", r->describe());
  return std::move(r->output);
}

int SystemProcessControl::selfPid() { return static_cast<int>(::getpid()); }

ProcessControl& systemProcessControl() {
  static SystemProcessControl pc;
  return pc;
}

}  // namespace vorby::sessions
