// The clock seam: code that needs "now", a duration or a pause takes a Clock,
// so tests can set the time and pause without waiting.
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
  // A clock that never goes back, for deadlines and durations: milliseconds
  // since an arbitrary start.
  virtual int64_t monotonicMillis() = 0;
  // Sleeps for d, or less when stop is requested first: waits inside request
  // handlers use it so that a shutdown never waits for them. Answers false
  // when the sleep was cut short.
  virtual bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) = 0;
};

// The real clocks; thread-safe.
Clock& systemClock();

}  // namespace vorby::sys
