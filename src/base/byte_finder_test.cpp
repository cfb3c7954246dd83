#include "base/byte_finder.h"

#include <gtest/gtest.h>

#include <string>

namespace vorby {
namespace {

// The plain answer: the first place where the needle stands, folding ASCII letters.
size_t slowFind(std::string_view hay, std::string_view needle, bool fold) {
  auto low = [&](char c) { return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (needle.size() > hay.size()) return ByteFinder::npos;
  for (size_t p = 0; p + needle.size() <= hay.size(); ++p) {
    size_t i = 0;
    while (i < needle.size() && low(hay[p + i]) == low(needle[i])) ++i;
    if (i == needle.size()) return p;
  }
  return ByteFinder::npos;
}

TEST(ByteFinder, AgreesWithAPlainSearch) {
  struct Case {
    std::string hay, needle;
    bool fold;
  } cases[] = {
      {"", "a", false},
      {"abc", "", false},
      {"abc", "abcd", false},
      {"x", "x", false},
      {"the quick brown fox", "fox", false},
      {"the quick brown FOX", "fox", false},
      {"the quick brown FOX", "fox", true},
      {"the quick brown FoX", "fOx", true},
      // A match at the very end, after the 16-wide part.
      {std::string(40, 'a') + "zq", "zq", false},
      {std::string(31, 'a') + "handler request", "handler request", false},
      // Almost-matches before the match: the rare bytes stand, the rest does not.
      {"zq_ zqx zq!zq", "zq!", false},
      {std::string(100, 'z') + "zzzq", "zzzq", false},
      // A letter's case bit does not fold punctuation ('@' | 0x20 is '`').
      {"`bc @bc", "@bc", true},
      {"\"cwd\":\"/w\"", "\"cwd\"", false},
      {"no quote here cwd", "\"cwd\"", false},
      {std::string(1000, 'e') + "E", "ee" + std::string("E"), true},
  };
  for (const auto& c : cases) {
    ByteFinder f(c.needle, c.fold);
    EXPECT_EQ(f.find(c.hay), slowFind(c.hay, c.needle, c.fold)) << c.hay << " / " << c.needle;
  }
}

TEST(ByteFinder, EveryPlaceAndLengthAroundTheWideCompare) {
  const std::string needle = "rEq";
  for (size_t len = 0; len < 70; ++len) {
    for (size_t at = 0; at + needle.size() <= len; ++at) {
      std::string hay(len, '.');
      hay.replace(at, needle.size(), needle);
      EXPECT_EQ(ByteFinder(needle).find(hay), at) << len << " " << at;
      EXPECT_EQ(ByteFinder("req", true).find(hay), at) << len << " " << at;
      EXPECT_EQ(ByteFinder("req").find(hay), ByteFinder::npos) << len << " " << at;
    }
  }
}

}  // namespace
}  // namespace vorby
