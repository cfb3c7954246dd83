// A Services for tests, built from this process's environment (a Sandbox's,
// when one is in place) the way `serve` builds its own, with a real scanner
// over the projects directory and the seams a test hands in instead of the
// system's. Its handler is the real route table.
#pragma once

#include <chrono>
#include <memory>

#include "api/services.h"
#include "http/http_server.h"
#include "sessions/process_control.h"
#include "sys/config.h"
#include "transcript/scan.h"

namespace vorby::api::testing {

class TestServices {
 public:
  struct Options {
    sys::ProcessRunner* runner = nullptr;  // null: the system runner
    sys::Clock* clock = nullptr;           // null: the system clock
    ScanFn scan;                           // null: the scanner's scan
    std::chrono::milliseconds hookWait{10000};
    std::chrono::milliseconds termFirstMessageWait{30000};
    std::chrono::milliseconds corpusWait{2000};  // for a turn of whole-corpus work
  };
  TestServices();
  explicit TestServices(Options opts);
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  const Services& services() const { return svc_; }
  // The service's complete handler over these services; they must outlive it.
  Handler handler() const;

 private:
  TestServices(Options opts, sys::Config config);  // the settings read once

  std::unique_ptr<transcript::SessionScanner> scanner_;
  std::unique_ptr<sessions::SystemProcessControl> processes_;
  Services svc_;
};

}  // namespace vorby::api::testing
