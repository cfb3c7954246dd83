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

}  // namespace
}  // namespace vorby
