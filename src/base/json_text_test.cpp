#include "base/json_text.h"

#include <gtest/gtest.h>

namespace vorby {
namespace {

TEST(EncodeJSON, EscapesHTMLAndSortsKeys) {
  json v = {{"z", 1}, {"a", "<b>&</b>"}};
  EXPECT_EQ(encodeJSON(v), R"({"a":"\u003cb\u003e\u0026\u003c/b\u003e","z":1})");
}

TEST(EncodeJSON, OrderedKeepsOrder) {
  ojson v;
  v["z"] = 1;
  v["a"] = 2;
  EXPECT_EQ(encodeJSON(v), R"({"z":1,"a":2})");
}

TEST(EncodeJSON, InvalidUTF8AndLineSeparators) {
  json v = std::string("a\xff\u2028");
  EXPECT_EQ(encodeJSON(v), "\"a\xEF\xBF\xBD\\u2028\"");
}

// The direct writer must agree with the encoder byte for byte, on hostile
// bytes too: broken and cut-off UTF-8, overlong forms, surrogates, controls.
TEST(AppendJSONString, AgreesWithEncodeJSON) {
  std::vector<std::string> inputs = {
      "",
      "plain",
      "q\"b\\s/",
      std::string("\0\x01\b\t\n\v\f\r\x1f\x7f", 10),
      "<a>&",
      "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
      "\xff",
      "\xC3",
      "a\xE2\x82",
      "\xF0\x9F\x98",
      "\xC0\xAF",
      "\xE0\x80\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF5",
      "\x80\x80",
      "\xE2\x28\xA1",
      "\xF0\x9F\x41",
      "\xE2\xE2\x80\xA8",
  };
  // And random bytes biased to the interesting ones.
  uint32_t seed = 12345;
  const unsigned char pool[] = {'a',  '"',  '\\', '<',  '\n', 0x00, 0x1f, 0x7f, 0x80, 0xA8,
                                0xBF, 0xC2, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xFF, 0x9F, 0x90};
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    int len = static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 12;
    for (int k = 0; k < len; ++k)
      s.push_back(
          static_cast<char>(pool[((seed = seed * 1103515245 + 12345) >> 16) % sizeof pool]));
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    std::string out = "x";
    appendJSONString(out, in);
    EXPECT_EQ(out, "x" + encodeJSON(json(in))) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace vorby
