/*
 * Checks how a quota text becomes a core count, and how that count combines with the affinity
 * count and a configured one.
 */
#include "sys/cores.h"

#include <gtest/gtest.h>

namespace vorby::sys {
namespace {

TEST(Cores, QuotaOfCpuMax) {
  struct Case {
    const char* text;
    int cores;
  } cases[] = {
      {"max 100000\n", 0},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000\n", 1},
      {"", 0},
      {"garbage", 0},
      {"100000 0\n", 0},
      {"-1 100000\n", 0},
      {"100000 100000 x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(coresOfCpuMax(c.text), c.cores) << c.text;
}

TEST(Cores, TheSmallerOfAffinityAndQuota) {
  EXPECT_EQ(usableCores(16, 0), 16);
  EXPECT_EQ(usableCores(16, 4), 4);
  EXPECT_EQ(usableCores(2, 8), 2);
  // An unknown affinity leaves the quota to decide; with both unknown the floor of 1 holds.
  EXPECT_EQ(usableCores(0, 3), 3);
  EXPECT_EQ(usableCores(0, 0), 1);
  EXPECT_EQ(readerWorkers(5), 5);
  EXPECT_GE(readerWorkers(0), 1);
}

}  // namespace
}  // namespace vorby::sys
