// Running external programs. Every program vorby starts (tmux, ps, the login
// shell, systemctl, ...) goes through a ProcessRunner: an argument vector, never
// a shell string; the executable looked up on the PATH at each call; output
// captured as the call needs; an optional time limit; cancellation through a
// stop token. Tests substitute testing::FakeProcessRunner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorby::sys {

enum class Capture {
  kNone,      // stdout and stderr go to /dev/null
  kStdout,    // stdout captured, stderr to /dev/null
  kCombined,  // stdout and stderr captured together, in arrival order
};

struct ProcessRequest {
  std::vector<std::string> argv;  // argv[0] is looked up on the PATH
  Capture capture = Capture::kStdout;
  std::optional<std::string> stdinData;  // unset: stdin is /dev/null
  std::chrono::milliseconds timeout{0};  // 0: no time limit
  std::stop_token stop;                  // a stop request kills the program
  std::vector<std::string> env;          // "NAME=value" entries added to (or replacing) ours
  std::string dir;                       // working directory; empty: ours
  // Start the program in a process group of its own, so that a time-out or a
  // cancellation ends its children too. Off for programs that must share our
  // terminal's process group (an interactive login shell).
  bool newProcessGroup = true;
};

struct ProcessResult {
  int exitCode = -1;  // exit status; -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  bool timedOut = false;
  bool cancelled = false;
  std::string output;

  [[nodiscard]] bool ok() const { return exitCode == 0 && !timedOut && !cancelled; }
  // "exit status 1", "signal: killed", "timed out", "cancelled"
  [[nodiscard]] std::string describe() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end. The error result is for a program that could
  // not be started (not found, not executable); a program that ran and failed
  // answers a ProcessResult whose ok() is false. Thread-safe.
  virtual Result<ProcessResult> run(const ProcessRequest& req) = 0;
};

// The real runner (posix_spawn, pipes, poll, pidfd).
ProcessRunner& systemRunner();

// A runner whose calls all end when `stop` is requested (a request's calls at
// the service's shutdown), unless a call brings a stop token of its own.
class CancellableRunner : public ProcessRunner {
 public:
  CancellableRunner(ProcessRunner& inner, std::stop_token stop)
      : inner_(inner), stop_(std::move(stop)) {}
  Result<ProcessResult> run(const ProcessRequest& req) override {
    if (req.stop.stop_possible()) return inner_.run(req);
    ProcessRequest withStop = req;
    withStop.stop = stop_;
    return inner_.run(withStop);
  }

 private:
  ProcessRunner& inner_;
  std::stop_token stop_;
};

// Starts argv[0] (looked up on the PATH) and leaves it running: in a session
// of its own whose controlling terminal, and its standard input, output and
// error, is the terminal at `terminal` (a pseudo-terminal's slave), with this
// process's environment plus `env` and without the variables named in
// `unset`. The caller ends and reaps it. For the programs that live in a
// terminal (a tmux client); everything that runs to its end goes through a
// ProcessRunner.
Result<pid_t> startOnTerminal(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env,
                              const std::vector<std::string>& unset, const std::string& terminal);

// Finds an executable on the PATH the way execvp does; empty when not found.
std::string lookPath(const std::string& name);

}  // namespace vorby::sys
