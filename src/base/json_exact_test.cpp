#include "base/json_exact.h"

#include <gtest/gtest.h>

namespace vorby {
namespace {

std::string roundTrip(std::string_view text) {
  auto doc = parseKeepingNumbers(text);
  if (!doc) return "ERROR: " + doc.error().message;
  auto out = dumpKeepingNumbers(*doc, 2);
  return out ? *out : "ERROR: " + out.error().message;
}

TEST(JsonExact, NumbersADoubleWouldChangeKeepTheirText) {
  EXPECT_EQ(roundTrip(R"({"z": 12345678901234567890123, "a": [-12345678901234567890123, 1.0,
      -1E-400, 0.1000000000000000000001, 2.50, 1e2, 42, -7, 18446744073709551615,
      -9223372036854775808]})"),
            R"({
  "a": [
    -12345678901234567890123,
    1.0,
    -1E-400,
    0.1000000000000000000001,
    2.50,
    1e2,
    42,
    -7,
    18446744073709551615,
    -9223372036854775808
  ],
  "z": 12345678901234567890123
})");
}

TEST(JsonExact, WritesWhatJsonDumpWrites) {
  for (std::string_view text : {
           R"({"b": {}, "a": [], "c": [{"x": null, "y": true}, "s", [[]]], "d": false})",
           R"("\u00e9\ud83d\ude00\u0000<&\"\\\n")",
           R"([])",
           R"(null)",
           R"({"k\u00e9y": {"n": {"m": [1, {"o": "p"}]}}})",
       }) {
    json plain = json::parse(text);
    EXPECT_EQ(roundTrip(text), plain.dump(2)) << text;
    EXPECT_EQ(json::parse(roundTrip(text)), plain) << text;
  }
}

TEST(JsonExact, RefusesWhatIsNotOneJsonDocument) {
  for (std::string_view bad :
       {"", "{} {}", R"({"a": 1,})", "\"\xff\"", R"("\ud800")", "01", "[1e]", "[1e400]"})
    EXPECT_FALSE(parseKeepingNumbers(bad)) << bad;
  json doc = json::object();
  doc["b"] = json::binary({1, 2});
  EXPECT_FALSE(dumpKeepingNumbers(doc, 2));
  doc["b"] = "\xff";
  EXPECT_FALSE(dumpKeepingNumbers(doc, 2));
}

}  // namespace
}  // namespace vorby
