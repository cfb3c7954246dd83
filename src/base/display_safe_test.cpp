#include "base/display_safe.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vorby {
namespace {

// What a hostile hub or transcript may hold, and how each is printed.
TEST(DisplaySafe, HostileStrings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain device", "plain device"},
      {"名字 ✓", "名字 ✓"},
      {"dev\n2027/01/01 00:00:00 vorby: forged", "dev\\n2027/01/01 00:00:00 vorby: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b]52;c;aGVsbG8=\x07", "\\x1b]52;c;aGVsbG8=\\x07"},  // OSC 52 clipboard
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},                    // clear screen
      {"\x1b]8;;http://evil/\x1b\\link\x1b]8;;\x1b\\",         // hyperlink
       "\\x1b]8;;http://evil/\\x1b\\link\\x1b]8;;\\x1b\\"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},  // window title
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // C1 CSI
      {"\xc2\x9d"
       "0;t\xc2\x9c",
       "\\u009d0;t\\u009c"},  // C1 OSC ... ST
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"invoice\u202egnp.exe", "invoice\\u202egnp.exe"},  // bidi override
      {"\u2066x\u2069", "\\u2066x\\u2069"},
      {"bad\xff"
       "byte",
       "bad\uFFFDbyte"},
  };
  for (const auto& c : cases) EXPECT_EQ(displaySafe(c.in), c.want) << goQuote(c.in);
}

TEST(DisplaySafe, CutsLongTextsByCharacters) {
  EXPECT_EQ(displaySafe(std::string(1 << 20, 'x')), std::string(200, 'x') + "…");
  EXPECT_EQ(displaySafe(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(displaySafe("你好世界", 2), "你好…");
  EXPECT_EQ(displaySafe("\n\n\n", 2), "\\n\\n…");
  EXPECT_EQ(displaySafe(""), "");
}

TEST(QuotedSafe, QuotesEscapesAndCuts) {
  EXPECT_EQ(quotedSafe("box one"), "\"box one\"");
  EXPECT_EQ(quotedSafe("a\nb\x1b[2J"), "\"a\\nb\\x1b[2J\"");
  EXPECT_EQ(quotedSafe(std::string(1 << 20, 'n')), "\"" + std::string(200, 'n') + "\"…");
  EXPECT_EQ(quotedSafe("名字名字", 2), "\"名字\"…");
}

TEST(GoQuote, EscapesC1AndBidiControls) {
  EXPECT_EQ(goQuote("a\xc2\x9b"
                    "b"),
            "\"a\\u009bb\"");
  EXPECT_EQ(goQuote("x\u202ey"), "\"x\\u202ey\"");
  EXPECT_EQ(goQuote("é ✓"), "\"é ✓\"");
  EXPECT_EQ(goQuote("\x1b"), "\"\\x1b\"");
}

}  // namespace
}  // namespace vorby
