// The clock seam: code that needs "now" takes a Clock, so tests can set it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace vorby::sys {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, nanoseconds since the Unix epoch.
  virtual int64_t nowUnixNanos() = 0;
};

Clock& systemClock();

// Sleeps for d, or less when stop is requested first: waits inside request
// handlers use it so that a shutdown never waits for them. Answers false when
// the sleep was cut short.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

}  // namespace vorby::sys
