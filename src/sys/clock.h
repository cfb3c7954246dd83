// The clock seam: code that needs "now" takes a Clock, so tests can set it.
#pragma once

#include <cstdint>

namespace vorby::sys {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, nanoseconds since the Unix epoch.
  virtual int64_t nowUnixNanos() = 0;
};

Clock& systemClock();

}  // namespace vorby::sys
