#include "base/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorby {
namespace {

using namespace std::chrono_literals;

TEST(Budget, TakesWaitsInOrderAndGivesUp) {
  Budget b(10);
  EXPECT_TRUE(b.acquire(6, {}, 0ms));
  EXPECT_FALSE(b.tryAcquire(5));
  EXPECT_FALSE(b.acquire(5, {}, 20ms));  // the wait runs out
  EXPECT_EQ(b.held(), 6u);
  EXPECT_EQ(b.clamp(50), 10u);

  // A large taker that came first is served before a small one that fits.
  std::atomic<int> order{0};
  int big = 0, small = 0;
  std::jthread first([&] {
    ASSERT_TRUE(b.acquire(8, {}, 10s));
    big = ++order;
    b.release(8);
  });
  while (b.held() == 6) {
    // wait until the first taker is queued: it cannot be served yet
    std::this_thread::yield();
    if (b.tryAcquire(1)) {
      b.release(1);
    } else {
      break;
    }
  }
  std::jthread second([&] {
    ASSERT_TRUE(b.acquire(2, {}, 10s));
    small = ++order;
    b.release(2);
  });
  b.release(6);
  first.join();
  second.join();
  EXPECT_EQ(big, 1);
  EXPECT_EQ(small, 2);
  EXPECT_EQ(b.held(), 0u);

  // A stop token ends a wait at once.
  EXPECT_TRUE(b.acquire(10, {}, 0ms));
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_FALSE(b.acquire(1, stop.get_token(), 1h)); });
  stop.request_stop();
  waiter.join();
  b.release(10);
  EXPECT_TRUE(b.tryAcquire(10));
}

}  // namespace
}  // namespace vorby
