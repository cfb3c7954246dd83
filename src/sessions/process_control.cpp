#include "sessions/process_control.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "base/text.h"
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

// The fields of /proc/<pid>/stat after the command name, the state first.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> out;
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  for (std::string_view f : split(stat.substr(close + 1), " "))
    if (!f.empty()) out.push_back(f);
  return out;
}

// The system's boot time ("btime" of /proc/stat), Unix seconds.
Result<int64_t> bootTime() {
  auto stat = sys::readRegularFile("/proc/stat", 1 << 20);
  if (!stat) return std::unexpected(stat.error());
  for (std::string_view line : split(*stat, "\n")) {
    if (!line.starts_with("btime ")) continue;
    int64_t v = 0;
    if (parseInt64(trimSpace(line.substr(6)), &v)) return v;
  }
  return fail("/proc/stat has no btime");
}

// The real and effective user ids of a "Uid:" line of /proc/<pid>/status.
bool statusUids(std::string_view status, uint32_t* uid, uint32_t* euid) {
  for (std::string_view line : split(status, "\n")) {
    if (!line.starts_with("Uid:")) continue;
    std::vector<int64_t> ids;
    for (std::string_view f : split(line.substr(4), "\t"))
      for (std::string_view g : split(f, " ")) {
        int64_t v = 0;
        if (!g.empty() && parseInt64(g, &v)) ids.push_back(v);
      }
    if (ids.size() < 2) return false;
    *uid = static_cast<uint32_t>(ids[0]);
    *euid = static_cast<uint32_t>(ids[1]);
    return true;
  }
  return false;
}

}  // namespace

Result<ProcessFacts> SystemProcessControl::facts(int pid) {
  if (pid <= 0) return fail("no process {}", pid);
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessFacts f;
  auto status = sys::readRegularFile(dir + "/status", 1 << 16);
  if (!status) return std::unexpected(status.error());
  if (!statusUids(*status, &f.uid, &f.euid)) return fail("{}/status has no Uid line", dir);
  auto stat = sys::readRegularFile(dir + "/stat", 1 << 16);
  if (!stat) return std::unexpected(stat.error());
  // Field 22, the start time in clock ticks after boot, is the 20th after the name.
  auto fields = statFields(*stat);
  int64_t ticks = 0;
  if (fields.size() < 20 || !parseInt64(fields[19], &ticks) || ticks < 0) {
    return fail("{}/stat has no start time", dir);
  }
  auto boot = bootTime();
  if (!boot) return std::unexpected(boot.error());
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail("clock ticks per second unknown");
  f.startedAtMs = *boot * 1000 + ticks / hz * 1000 + ticks % hz * 1000 / hz;
  auto cmdline = sys::readRegularFile(dir + "/cmdline", 1 << 16);
  if (!cmdline) return std::unexpected(cmdline.error());
  f.argv0 = cmdline->substr(0, cmdline->find('\0'));
  // Another user's process hides its executable; that process is refused anyway.
  char exe[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
  if (n > 0 && static_cast<size_t>(n) < sizeof exe) f.exe.assign(exe, static_cast<size_t>(n));
  return f;
}

uint32_t SystemProcessControl::selfUid() { return static_cast<uint32_t>(::geteuid()); }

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
                          .env = {"LC_ALL=C"}};  // the same output whatever the user's locale
  req.argv.push_back("ps");
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  auto r = runner_.run(req);
  if (!r) return std::unexpected(r.error());
  if (!r->ok()) return fail("ps: {}", r->describe());
  return std::move(r->output);
}

int SystemProcessControl::selfPid() { return static_cast<int>(::getpid()); }

ProcessControl& systemProcessControl() {
  static SystemProcessControl pc(sys::systemRunner());
  return pc;
}

}  // namespace vorby::sessions
