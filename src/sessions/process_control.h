// The seam between takeover and the processes it stops: signals, the liveness
// test, `ps`, and the clock its waits run on. The system implementation talks
// to the kernel; tests hand in a fake that plays processes and time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "sys/clock.h"
#include "sys/process.h"

namespace vorby::sessions {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Sends sig to the process; false when it could not be delivered.
  virtual bool signal(int pid, int sig) = 0;
  // True while the process exists, signal 0 reaches it, and it has not ended
  // (a zombie waiting for its parent counts as gone).
  virtual bool alive(int pid) = 0;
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
  explicit SystemProcessControl(sys::ProcessRunner& runner = sys::systemRunner())
      : runner_(runner) {}
  bool signal(int pid, int sig) override;
  bool alive(int pid) override;
  Result<std::string> ps(const std::vector<std::string>& args) override;
  sys::Clock& clock() override { return sys::systemClock(); }
  int selfPid() override;

 private:
  sys::ProcessRunner& runner_;
};

// The process-wide system instance (stateless; safe from any thread).
ProcessControl& systemProcessControl();

}  // namespace vorby::sessions
