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

  // A large taker that came first is served before a small one that fits: while it waits, a
  // small one does not jump the queue, though the 4 units free would hold it.
  std::atomic<bool> bigGot{false};
  std::jthread first([&] {
    ASSERT_TRUE(b.acquire(8, {}, 10s));
    bigGot = true;
  });
  // Until the large taker is queued, a unit can be had at once; from then on, none.
  while (b.tryAcquire(1)) b.release(1);
  EXPECT_FALSE(b.tryAcquire(2));
  EXPECT_FALSE(bigGot);
  b.release(6);
  first.join();
  EXPECT_TRUE(bigGot);
  EXPECT_EQ(b.held(), 8u);
  b.release(8);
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
