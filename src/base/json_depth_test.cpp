#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace vorby {
namespace {

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonDepth, RefusedPastTheLimitBeforeParsing) {
  struct Case {
    size_t depth;
    bool ok;
  } cases[] = {{1, true}, {511, true}, {512, true}, {513, false}, {20000, false}};
  for (const auto& c : cases) {
    for (const std::string& text : {nestedArrays(c.depth), nestedObjects(c.depth)}) {
      auto doc = parseJsonLimited(text, "settings");
      ASSERT_EQ(doc.has_value(), c.ok) << c.depth << " " << text.substr(0, 8);
      if (!c.ok) {
        EXPECT_EQ(doc.error().message, "settings: JSON nested deeper than 512 levels");
        EXPECT_EQ(doc.error().kind, ErrorKind::invalid);
      }
    }
  }
  // An unclosed run of brackets (no valid JSON at all) is refused as deep too.
  EXPECT_EQ(parseJsonLimited(std::string(15 << 20, '['), "metadata").error().message,
            "metadata: JSON nested deeper than 512 levels");
  EXPECT_EQ(jsonDepth(nestedArrays(700), 1000), 700u);
  EXPECT_EQ(jsonDepth(R"({"a":[1,{"b":[]}],"c":{}})"), 4u);
}

TEST(JsonDepth, BracketsInStringsAreText) {
  // 600 brackets inside a string, quotes escaped around them: depth 1.
  std::string text = R"({"s":"\")" + std::string(600, '[') + R"(\\", "t": "{{{\"[[["})";
  EXPECT_EQ(jsonDepth(text), 1u);
  auto doc = parseJsonLimited(text, "x");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["t"], "{{{\"[[[");
  // A backslash that ends a string does not swallow its closing quote.
  EXPECT_EQ(jsonDepth(R"(["\\", [[]]])"), 3u);
}

TEST(JsonDepth, ParseErrorsSayWhatAndWhere) {
  EXPECT_EQ(parseJsonLimited("{\"a\": 1,}", "pane map").error().message,
            "pane map: invalid JSON at byte 9");
  EXPECT_EQ(parseJsonLimited("", "body").error().message, "body: invalid JSON at byte 1");
  EXPECT_EQ(parseJsonLimited("[1e400]", "prices").error().message,
            "prices: invalid JSON: a number out of range");
  EXPECT_EQ(*parseJsonLimited(" {\"a\": [1, 2]} ", "x"), json::parse(R"({"a":[1,2]})"));
}

}  // namespace
}  // namespace vorby
