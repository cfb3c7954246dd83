/*
 * Implements Clock on the standard clocks: system time for timestamps, steady time for durations,
 * and a stoppable wait for pauses.
 */
#include "sys/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorby::sys {
namespace {
class SystemClock : public Clock {
 public:
  int64_t nowUnixNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t monotonicMillis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so a spurious wake-up goes back to waiting; only the end of d
    // or a stop request ends the call.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};
}  // namespace

Clock& systemClock() {
  // Built on first use, which the language makes thread-safe.
  static SystemClock c;
  return c;
}

}  // namespace vorby::sys
