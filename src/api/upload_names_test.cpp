#include "api/upload_names.h"

#include <gtest/gtest.h>

#include <set>

namespace vorby::api {
namespace {

TEST(SanitizeExt, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"photo.JPG", ".jpg"},
      {"archive.tar.gz", ".gz"},
      {"notes", ".bin"},
      {"x.jp-g", ".jpg"},
      {"name.", ".bin"},
      {"a.abcdefghijklmnopq", ".bin"},  // 17 characters
      {"a.abcdefghijklmnop", ".abcdefghijklmnop"},
      {"dir.d/file", ".bin"},  // the dot is not in the last element
      {"../../etc/passwd.Sh", ".sh"},
      {"x.../", ".bin"},
      {"x.é/€", ".bin"},
      {"p.P\xc3\xa9NG", ".png"},
      {".bashrc", ".bashrc"},
      {"", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeExt(c.in), c.want) << c.in;
}

TEST(RandomName, HexDigitsThenExtension) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string n = randomName(".png");
    ASSERT_EQ(n.size(), 36u);
    EXPECT_EQ(n.substr(32), ".png");
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), 32u) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vorby::api
