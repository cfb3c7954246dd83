#include "base/text.h"

#include <gtest/gtest.h>

namespace vorby {
namespace {

TEST(Trunc, Cases) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"  hello  ", 10, "hello"},
      {"a\nb", 10, "a b"},
      {"abcdef", 3, "abc…"},
      {"abc", 3, "abc"},
      {"你好世界", 2, "你好…"},          // counts characters, not bytes
      {"a\xff" "b", 10, "a\xEF\xBF\xBD" "b"},  // invalid byte becomes U+FFFD
      {"\xc3", 5, "\xEF\xBF\xBD"},       // truncated sequence
      {"\t\n", 5, ""},
      {"\u00a0x\u3000", 5, "x"},         // Unicode white space is trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(trunc(c.in, c.n), c.want) << c.in;
}

TEST(Runes, CountAndDecode) {
  EXPECT_EQ(runeCount("héllo"), 5u);
  EXPECT_EQ(runeCount("\xE0\x80\x80"), 3u);  // overlong encoding: three invalid bytes
  EXPECT_EQ(runeCount("😀"), 1u);
  EXPECT_EQ(validUTF8("ok\xfe"), "ok\xEF\xBF\xBD");
}

TEST(Split, LikeGo) {
  EXPECT_EQ(split("a,b,,c", ",").size(), 4u);
  EXPECT_EQ(split("", ",").size(), 1u);
}

TEST(ParseInt64, RejectsJunk) {
  int64_t v = 0;
  EXPECT_TRUE(parseInt64("-42", &v));
  EXPECT_EQ(v, -42);
  for (const char* bad : {"", "+1", "1x", " 1", "99999999999999999999"})
    EXPECT_FALSE(parseInt64(bad, &v)) << bad;
}

}  // namespace
}  // namespace vorby
