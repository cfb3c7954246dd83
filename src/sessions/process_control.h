// The seam between takeover and the processes it stops: signals, the liveness
// test, what the kernel says about a process, `ps`, and the clock its waits run on. The system
// implementation talks to the kernel; tests hand in a fake that plays processes and time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/process.h"

namespace vorby::sessions {

// What the kernel says about one process: enough to tell whether it is a
// Claude Code of this user and the very process a record was written for.
struct ProcessFacts {
  uint32_t uid = 0;         // its real user id
  uint32_t euid = 0;        // its effective user id
  int64_t startedAtMs = 0;  // when it started, Unix milliseconds
  std::string argv0;        // the first word of its command line
  std::string exe;          // its executable's path; "" when it cannot be read
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Sends sig to the process; false when it could not be delivered.
  virtual bool signal(int pid, int sig) = 0;
  // True while the process exists, signal 0 reaches it, and it has not ended
  // (a zombie waiting for its parent counts as gone).
  virtual bool alive(int pid) = 0;
  // The process's owner, start time and names; an error when it is gone or
  // cannot be read.
  virtual Result<ProcessFacts> facts(int pid) = 0;
  // The effective user id of this process: the only owner whose processes are stopped.
  virtual uint32_t selfUid() = 0;
  // Runs `ps` with these arguments in the C locale; its standard output, or an
  // error when it cannot start or fails.
  virtual Result<std::string> ps(const std::vector<std::string>& args) = 0;
  // The clock the waits for processes to end run on.
  virtual sys::Clock& clock() = 0;
  // This process's own id, which is never signalled.
  virtual int selfPid() = 0;
};

// The kernel's processes; `ps` runs through the given runner.
class SystemProcessControl : public ProcessControl {
 public:
  explicit SystemProcessControl(sys::ProcessRunner& runner)
      : runner_(runner) {}
  bool signal(int pid, int sig) override;
  bool alive(int pid) override;
  Result<ProcessFacts> facts(int pid) override;
  uint32_t selfUid() override;
  Result<std::string> ps(const std::vector<std::string>& args) override;
  sys::Clock& clock() override { return sys::systemClock(); }
  int selfPid() override;

 private:
  sys::ProcessRunner& runner_;
};

// The process-wide system instance (stateless; safe from any thread).
ProcessControl& systemProcessControl();

}  // namespace vorby::sessions
