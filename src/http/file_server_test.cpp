#include "http/file_server.h"

#include <gtest/gtest.h>

namespace vorby::http {
namespace {

TEST(ParseRange, SuffixRanges) {
  using R = std::vector<ByteRange>;
  struct Case {
    std::string header;
    int64_t size;
    bool ok;
    R want;
  } cases[] = {
      {"bytes=-2", 6, true, R{{4, 2}}},
      {"bytes=-10", 6, true, R{{0, 6}}},
      // No byte at all: the last 0 bytes, or the end of an empty file.
      {"bytes=-0", 6, false, R{}},
      {"bytes=-0", 0, false, R{}},
      {"bytes=-5", 0, false, R{}},
      {"bytes=0-", 0, false, R{}},
      // One range that holds bytes is enough.
      {"bytes=-0,0-1", 6, true, R{{0, 2}}},
      {"bytes=0-2", 6, true, R{{0, 3}}},
      {"bytes=9-", 6, false, R{}},
  };
  for (const auto& c : cases) {
    R got;
    EXPECT_EQ(parseRange(c.header, c.size, &got), c.ok) << c.header << " size " << c.size;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.header << " size " << c.size;
    }
  }
}

}  // namespace
}  // namespace vorby::http
