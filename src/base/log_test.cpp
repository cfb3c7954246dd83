#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace vorby {
namespace {

TEST(Log, PrefixesDateTimeAndOrigin) {
  std::string got;
  {
    LogCapture cap([&](std::string_view l) { got.append(l); });
    logf(kLogControl, "listening on {}", "127.0.0.1:7699");
  }
  EXPECT_TRUE(std::regex_match(
      got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d vorby control: listening on 127\.0\.0\.1:7699\n)")))
      << got;
}

}  // namespace
}  // namespace vorby
