#include "hub/attempt_limiter.h"

#include <gtest/gtest.h>

namespace vorby::hub {
namespace {

TEST(AttemptLimiter, ABurstThenASteadyRatePerSource) {
  AttemptLimiter lim({.burst = 3, .perMinute = 6, .maxKeys = 10});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.allow("a", 0)) << i;
  EXPECT_FALSE(lim.allow("a", 0));
  EXPECT_TRUE(lim.allow("b", 0));      // another source has its own bucket
  EXPECT_FALSE(lim.allow("a", 9999));  // 6 a minute: one every 10 s
  EXPECT_TRUE(lim.allow("a", 10000));
  EXPECT_FALSE(lim.allow("a", 10000));
  // A long pause refills up to the burst, no more.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.allow("a", 3600000)) << i;
  EXPECT_FALSE(lim.allow("a", 3600000));
}

TEST(AttemptLimiter, ForgetsTheLeastRecentSourceWhenFull) {
  AttemptLimiter lim({.burst = 1, .perMinute = 0, .maxKeys = 2});
  EXPECT_TRUE(lim.allow("a", 0));
  EXPECT_TRUE(lim.allow("b", 0));
  EXPECT_FALSE(lim.allow("a", 1));  // a is now the most recent
  EXPECT_TRUE(lim.allow("c", 2));   // b goes
  EXPECT_FALSE(lim.allow("a", 3));  // a was kept, still empty
  EXPECT_FALSE(lim.allow("c", 4));
}

}  // namespace
}  // namespace vorby::hub
