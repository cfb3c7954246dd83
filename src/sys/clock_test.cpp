#include "sys/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "sys/testing/blocked.h"

namespace vorby::sys {
namespace {

TEST(SleepFor, EndsAtTheStopRequest) {
  std::stop_source src;
  testing::WatchedThread sleeper;
  sleeper.enter();
  std::jthread stopper([&] {
    EXPECT_TRUE(sleeper.blocked());  // the stop comes during the sleep, not before it
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(systemClock().sleepFor(src.get_token(), std::chrono::minutes(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_FALSE(systemClock().sleepFor(src.get_token(), std::chrono::minutes(10)));  // already stopped
}

TEST(SleepFor, MonotonicTimePassesAcrossASleep) {
  auto& c = systemClock();
  int64_t before = c.monotonicMillis();
  EXPECT_TRUE(c.sleepFor(std::stop_token(), std::chrono::milliseconds(20)));
  // Rounding down cannot lose the 20: readings at 5.9 and 25.9 ms give 5 and 25.
  EXPECT_GE(c.monotonicMillis() - before, 20);
}

TEST(SleepFor, SleepsTheWholeTimeWithoutAStop) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(systemClock().sleepFor(std::stop_token(), std::chrono::milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace vorby::sys
