/*
 * Tests the replay window in two ways: with a table of hand-picked edges, and with a long
 * pseudo-random stream compared to a plain set of seen counters. Both feed counters through
 * accept(), whose result depends on every counter accepted earlier, so the order of calls matters.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace vorby::mesh::wg {
namespace {

constexpr uint64_t kLimit = 1'000'000;

struct Case {
  const char* name;
  std::vector<uint64_t> before;  // accepted first, in order
  uint64_t counter;
  bool accepted;
};

// The edge is exact: after 2047, counter 0 is 2047 behind and passes; after 2048 it is 2048 behind
// and fails.
TEST(ReplayWindowTest, AcceptsEachCounterOnceWithinTheWindow) {
  const Case cases[] = {
      {"first", {}, 0, true},
      {"duplicate", {0}, 0, false},
      {"duplicate of the highest", {0, 1, 2}, 2, false},
      {"out of order", {5}, 3, true},
      {"out of order twice", {5, 3}, 3, false},
      {"oldest still inside", {2047}, 0, true},
      {"just outside", {2048}, 0, false},
      {"far jump", {5, 100000}, 99999, true},
      {"far jump forgets the old bits", {5, 100000 + 5}, 100000 + 5 - 2047, true},
      {"block reused after the window moved", {0, 64 * 40}, 64 * 40 - 64, true},
      {"at the limit", {}, kLimit, false},
      {"below the limit", {kLimit - 10}, kLimit - 1, true},
  };
  for (const Case& c : cases) {
    ReplayWindow w;
    for (uint64_t b : c.before) ASSERT_TRUE(w.accept(b, kLimit)) << c.name << " " << b;
    EXPECT_EQ(w.accept(c.counter, kLimit), c.accepted) << c.name;
  }
}

TEST(ReplayWindowTest, MatchesASetOfSeenCountersOnAScrambledStream) {
  // Reference: accepted when never seen and newer than the highest seen minus the window.
  ReplayWindow w;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  // A fixed seed makes a failing step repeatable.
  uint64_t x = 12345;
  uint64_t base = 0;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Adds at most 2 per step, so counters stay below 43000 and kLimit never causes a refusal
    // here.
    base += (x >> 60) % 3;                         // drifts forward
    const uint64_t c = base + ((x >> 33) % 3000);  // scrambled, some beyond the window
    // Written as a sum because highest - c would wrap around for a c above highest.
    const bool expected =
        !seen.contains(c) && (seen.empty() || c + ReplayWindow::kWindow > highest);
    ASSERT_EQ(w.accept(c, kLimit), expected) << "step " << i << " counter " << c;
    if (expected) {
      seen.insert(c);
      highest = std::max(highest, c);
    }
  }
}

}  // namespace
}  // namespace vorby::mesh::wg
