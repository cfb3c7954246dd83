#include "sys/clock.h"

#include <chrono>

namespace vorby::sys {
namespace {
class SystemClock : public Clock {
 public:
  int64_t nowUnixNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};
}  // namespace

Clock& systemClock() {
  static SystemClock c;
  return c;
}

}  // namespace vorby::sys
