#include "uiupdate/semver.h"

#include <gtest/gtest.h>

namespace vorby::uiupdate {
namespace {

TEST(Semver, Parse) {
  struct Case {
    const char* text;
    std::optional<Semver> want;
  } cases[] = {
      {"1.2.3", Semver{1, 2, 3}},
      {"v1.2.3", Semver{1, 2, 3}},
      {"  1.2.3\n", Semver{1, 2, 3}},
      {"1.2.3+build", Semver{1, 2, 3}},
      {"1.2.3-beta", Semver{1, 2, 3}},
      {"0.2.0-beta.1+x", Semver{0, 2, 0}},
      {"01.002.0003", Semver{1, 2, 3}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.+3", std::nullopt},
      {"1.2.3 ", Semver{1, 2, 3}},
      {"1. 2.3", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSemver(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(Semver, Greater) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"0.2.0", "0.1.0", true},   {"0.1.0", "0.2.0", false},     {"0.1.0", "0.1.0", false},
      {"1.0.0", "0.99.99", true}, {"0.10.0", "0.9.0", true},     {"0.1.10", "0.1.9", true},
      {"v1.2.3", "1.2.3", false}, {"1.2.4-beta", "1.2.3", true}, {"1.2.3-beta", "1.2.3", false},
      {"2.0.0", "bad", false},    {"bad", "0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(semverGt(c.a, c.b), c.want) << c.a << " > " << c.b;
}

}  // namespace
}  // namespace vorby::uiupdate
