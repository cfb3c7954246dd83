#include "base/lang.h"

#include <gtest/gtest.h>

namespace vorby {
namespace {

TEST(Lang, FirstNonEmptyVariableDecides) {
  struct Case {
    const char *lcAll, *lcMessages, *lang;
    Lang want;
  } cases[] = {
      {"", "", "", Lang::en},
      {"", "", "zh_CN.UTF-8", Lang::zh},
      {"", "", "zh_TW", Lang::zh},
      {"", "", "en_US.UTF-8", Lang::en},
      {"", "", "C", Lang::en},
      {"en_US.UTF-8", "", "zh_CN.UTF-8", Lang::en},  // LC_ALL wins
      {"", "zh_CN.UTF-8", "en_US.UTF-8", Lang::zh},  // then LC_MESSAGES
      {"zh_HK.UTF-8", "en_GB", "en_GB", Lang::zh},
      {"", "C.UTF-8", "zh_CN.UTF-8", Lang::en},
      {"", "", "xzh", Lang::en},
  };
  for (const auto& c : cases)
    EXPECT_EQ(langFromLocale(c.lcAll, c.lcMessages, c.lang), c.want)
        << c.lcAll << "|" << c.lcMessages << "|" << c.lang;
}

TEST(Lang, SayFillsTheChosenFormat) {
  EXPECT_EQ(say(Lang::en, "{} sessions", "{} 会话", 3), "3 sessions");
  EXPECT_EQ(say(Lang::zh, "{} sessions", "{} 会话", 3), "3 会话");
  EXPECT_EQ(pick(Lang::zh, "default", "默认"), "默认");
  EXPECT_EQ(pick(Lang::en, "default", "默认"), "default");
}

}  // namespace
}  // namespace vorby
