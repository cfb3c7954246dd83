#include "cli/startup.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "sys/env.h"

namespace vorby::cli {

namespace {

void resolveToolPath(sys::ProcessRunner& runner, bool quiet) {
  const std::string oldPath = sys::envOr("PATH", "");
  const std::string shell = sys::envOr("SHELL", "/bin/sh");
  auto r = runner.run({.argv = {shell, "-ilc", "echo $PATH"},
                       .capture = sys::Capture::kStdout,
                       .timeout = std::chrono::seconds(5),
                       .newProcessGroup = false});
  if (r && r->ok()) {
    std::string p(trimSpace(r->output));
    if (p.find('/') != std::string::npos) {
      ::setenv("PATH", p.c_str(), 1);
      if (!quiet)
        logf(kLogMain, "PATH resolved from login shell ({} entries)",
             std::count(p.begin(), p.end(), ':') + 1);
      return;
    }
  }
  const std::string prefix = "/opt/homebrew/bin:/usr/local/bin";
  std::string fallback =
      prefix + ":" + (oldPath.empty() ? "/usr/bin:/bin:/usr/sbin:/sbin" : oldPath);
  ::setenv("PATH", fallback.c_str(), 1);
  logf(kLogMain, "PATH fallback (login shell probe failed), prepended {}", prefix);
}

}  // namespace

void ensureToolPath(sys::ProcessRunner& runner) { resolveToolPath(runner, /*quiet=*/false); }

void ensureToolPathForTerminal(sys::ProcessRunner& runner,
                               const std::function<bool(const std::string&)>& found) {
  if (found("tmux") && found("claude")) return;
  resolveToolPath(runner, /*quiet=*/true);
}

void ensureUTF8Locale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string v = toUpperASCII(sys::envOr(name, ""));
    if (v.find("UTF-8") != std::string::npos || v.find("UTF8") != std::string::npos) return;
  }
  ::setenv("LANG", "en_US.UTF-8", 1);
}

std::stop_token installSignalStop() {
  static std::stop_source source;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto waiter = startThread([set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      source.request_stop();  // idempotent: later signals change nothing
    }
  });
  if (!waiter) {
    // Nobody would take them: Ctrl-C ends the process the plain way instead.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return source.get_token();
  }
  waiter->detach();
  return source.get_token();
}

void releaseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vorby::cli
