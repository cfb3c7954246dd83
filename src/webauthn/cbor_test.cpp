/*
 * Feeds small hand-written CBOR inputs to decode() and decodePrefix() and compares what comes
 * back. Accepted inputs are checked by their decoded values, refused ones by the full error text,
 * so a reworded message or a shifted byte offset fails here. Inputs are spelled as hex text, or
 * built as byte vectors where they probe the bounds.
 */
#include "webauthn/cbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorby::webauthn::cbor {
namespace {

std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  // Written as i + 1 < size so that an empty string gives no bytes instead of wrapping size() - 1
  // around; a last odd digit would be dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Cbor, DecodesTheItemsWebAuthnUses) {
  // {1: 2, 3: -7, -1: 1, "fmt": "none", "b": h'0102', "a": [true, false, null, undefined], -2:
  // 18446744073709551615}
  auto v =
      decode(hex("a701020326200163666d74646e6f6e656162420102616184f5f4f6f7211bffffffffffffffff"));
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->type, Type::map);
  EXPECT_EQ(v->find(1)->asInt(), 2);
  EXPECT_EQ(v->find(3)->asInt(), -7);
  EXPECT_EQ(v->find(-1)->asInt(), 1);
  EXPECT_EQ(v->find("fmt")->text, "none");
  EXPECT_EQ(v->find("b")->bytes, (std::vector<uint8_t>{1, 2}));
  const auto& a = v->find("a")->items;
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(a[0].type == Type::boolean && a[0].boolean);
  EXPECT_TRUE(a[1].type == Type::boolean && !a[1].boolean);
  EXPECT_EQ(a[2].type, Type::null);
  EXPECT_EQ(a[3].type, Type::undefined);
  // The largest unsigned value is kept, and does not pass for a signed one.
  EXPECT_EQ(v->find(-2)->number, UINT64_MAX);
  EXPECT_FALSE(v->find(-2)->asInt());
  EXPECT_EQ(v->find(99), nullptr);
}

TEST(Cbor, IntegersOfEveryWidth) {
  // 23 is the last value that fits in the initial byte and 24 the first that needs another. Of the
  // negative ones, 3901ff holds n = 511 and gives -1 - 511 = -512, and the last row has n =
  // INT64_MAX, which lands exactly on INT64_MIN.
  struct Case {
    const char* hex;
    int64_t value;
  } cases[] = {{"17", 23},
               {"1818", 24},
               {"1903e8", 1000},
               {"1a000f4240", 1000000},
               {"20", -1},
               {"3901ff", -512},
               {"3b7fffffffffffffff", INT64_MIN}};
  for (const auto& c : cases) {
    auto v = decode(hex(c.hex));
    ASSERT_TRUE(v) << c.hex << ": " << v.error().message;
    EXPECT_EQ(v->asInt(), c.value) << c.hex;
  }
}

TEST(Cbor, RefusesWhatWebAuthnNeverCarries) {
  // Two rows pin more than their message. In a2010201ff the key 1 repeats at byte 3 and its value
  // is a stray break at byte 4; the duplicate is what gets reported, so keys are compared before
  // the value is read. In 5a00010000aa the length 65536 equals the default maxLength, so only the
  // missing bytes refuse it.
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "the input ends where an item should start (byte 0)"},
      {"0102", "trailing bytes after the item at byte 1"},
      {"a10102ff", "trailing bytes after the item at byte 3"},
      {"5a00010000aa", "length 65536 at byte 0 goes beyond the input (1 bytes left)"},
      {"4301", "length 3 at byte 0 goes beyond the input (1 bytes left)"},
      {"5b0000000000000001aa", "64-bit lengths are not read (byte 0)"},
      {"9b0000000000000001aa", "64-bit lengths are not read (byte 0)"},
      {"5f4101ff", "indefinite lengths are not read (byte 0)"},
      {"9f01ff", "indefinite lengths are not read (byte 0)"},
      {"c24101", "tags are not read (byte 0)"},
      {"f93c00", "floating-point values are not read (byte 0)"},
      {"fb3ff0000000000000", "floating-point values are not read (byte 0)"},
      {"ff", "a break outside an indefinite-length item (byte 0)"},
      {"1c", "reserved additional information 28 (byte 0)"},
      {"f810", "simple value 16 in two bytes is not well-formed (byte 0)"},
      {"19ff", "the input ends inside the head at byte 0"},
      {"9a0fffffff00", "268435455 items at byte 0 cannot fit in the 1 bytes left"},
      {"ba0fffffff0000", "268435455 entries at byte 0 cannot fit in the 2 bytes left"},
      {"a2010201ff", "duplicate map key at byte 3"},
      {"a2616101616101", "duplicate map key at byte 4"},
      {"a1810102", "a map key at byte 1 is an array"},
      {"62c328", "a text string at byte 0 is not UTF-8"},
      {"828101", "the input ends where an item should start (byte 3)"},
  };
  for (const auto& c : cases) {
    auto v = decode(hex(c.hex));
    // error() may be read only when there is no value, so an accepted input has to end the test
    // here.
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().message, c.error) << c.hex;
    EXPECT_NE(v.error().kind, ErrorKind::internal) << c.hex;
  }
}

TEST(Cbor, BoundsDepthItemsAndLengths) {
  // 17 nested arrays: one level over the default bound.
  std::vector<uint8_t> deep(17, 0x81);
  deep.push_back(0x01);
  auto v = decode(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "nested deeper than 16 levels (byte 16)");
  // Sixteen arrays are exactly at the bound; the integer inside them opens no level.
  deep.erase(deep.begin());
  EXPECT_TRUE(decode(deep));

  std::vector<uint8_t> many{0x99, 0x10, 0x00};  // 4096 items, plus the array itself
  many.insert(many.end(), 4096, 0x00);
  v = decode(many);
  ASSERT_FALSE(v);
  // The array counts as item 1 and its elements start at byte 3, so item 4097 is the element at
  // byte 3 + 4095 = 4098.
  EXPECT_EQ(v.error().message, "more than 4096 items (byte 4098)");

  std::vector<uint8_t> big{0x59, 0x01, 0x00};
  big.insert(big.end(), 256, 0x00);
  v = decode(big, Limits{.maxLength = 255});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "a string of 256 bytes at byte 0 is over the limit of 255");
  EXPECT_EQ(v.error().kind, ErrorKind::tooLarge);
}

TEST(Cbor, PrefixLeavesWhatFollows) {
  // a10102 is a complete map of three bytes; the byte string 43aabbcc after it would make decode()
  // refuse the input for trailing bytes.
  auto r = decodePrefix(hex("a1010243aabbcc"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, 3u);
  EXPECT_EQ(r->first.find(1)->asInt(), 2);
}

}  // namespace
}  // namespace vorby::webauthn::cbor
