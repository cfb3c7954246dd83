#include "control/origin.h"

#include <gtest/gtest.h>

namespace vorby::control {
namespace {

TEST(OriginAllowed, Cases) {
  struct Case {
    const char* origin;
    const char* host;
    const char* patterns;
    bool want;
  } cases[] = {
      {"", "127.0.0.1:7699", "", true},
      {"http://127.0.0.1:7699", "127.0.0.1:7699", "", true},
      {"http://LOCALHOST:7699", "localhost:7699", "", true},
      {"http://127.0.0.1:7700", "127.0.0.1:7699", "", false},
      {"https://app.hub.example", "127.0.0.1:7699", "*.hub.example", true},
      {"https://hub.example.evil.com", "127.0.0.1:7699", "*.hub.example", false},
      {"https://a.example", "x", " b.example , a.* ", true},
      {"null", "x", "*", false},
      {"garbage", "x", "*", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(originAllowed(c.origin, c.host, c.patterns), c.want) << c.origin << " " << c.patterns;
}

}  // namespace
}  // namespace vorby::control
