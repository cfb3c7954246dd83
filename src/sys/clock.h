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

// Another clock whose pauses end when its own `stop` is requested: the clock
// of one request, so that no wait inside it outlasts the service's shutdown.
// A caller's token is honoured only when it has already fired.
class StoppableClock : public Clock {
 public:
  StoppableClock(Clock& inner, std::stop_token stop) : inner_(inner), stop_(std::move(stop)) {}
  int64_t nowUnixNanos() override { return inner_.nowUnixNanos(); }
  int64_t monotonicMillis() override { return inner_.monotonicMillis(); }
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    if (stop.stop_requested()) return false;
    return inner_.sleepFor(stop_, d);
  }

 private:
  Clock& inner_;
  std::stop_token stop_;
};

}  // namespace vorby::sys
