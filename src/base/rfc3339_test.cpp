#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace vorby {
namespace {

TEST(RFC3339, Parses) {
  struct Case {
    const char* in;
    int64_t wantMs;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-06-01T10:20:30.123Z", 1748773230123},
      {"2025-06-01T12:20:30.123+02:00", 1748773230123},
      {"2025-06-01T10:20:30.123456789Z", 1748773230123},
      {"2025-06-01T05:20:30.5-05:00", 1748773230500},
      {"2024-02-29T00:00:00Z", 1709164800000},
      // The ends of the range 64-bit nanoseconds hold.
      {"2262-04-11T23:47:16.854775807Z", 9223372036854},
      {"1677-09-21T00:12:43.145224192Z", -9223372036854},
  };
  for (const auto& c : cases) {
    auto ns = parseRFC3339(c.in);
    ASSERT_TRUE(ns) << c.in;
    EXPECT_EQ(*ns / 1000000, c.wantMs) << c.in;
  }
}

TEST(RFC3339, Rejects) {
  for (const char* bad :
       {"", "2025-06-01", "2025-06-01 10:20:30Z", "2025-06-01T10:20:30", "2025-06-01t10:20:30Z",
        "2025-13-01T10:20:30Z", "2023-02-29T00:00:00Z", "2025-06-01T10:20:30.Z",
        "2025-06-01T10:20:30Zjunk", "2025-06-01T24:00:00Z", "2025-06-01T10:20:30+0200",
        // Beyond 64-bit nanoseconds, just past either end and far.
        "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "1013-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(RFC3339, FormatsMillis) {
  EXPECT_EQ(formatRFC3339Millis(1748773230123), "2025-06-01T10:20:30.123Z");
  EXPECT_EQ(formatRFC3339Millis(0), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace vorby
