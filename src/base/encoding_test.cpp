#include "base/encoding.h"

#include <gtest/gtest.h>

namespace vorby {
namespace {

TEST(Base64, EncodesPaddedInEitherAlphabet) {
  EXPECT_EQ(toBase64(std::string_view("")), "");
  EXPECT_EQ(toBase64(std::string_view("hi")), "aGk=");
  EXPECT_EQ(toBase64(std::string_view("hello")), "aGVsbG8=");
  EXPECT_EQ(toBase64(std::string_view("\xfb\xff\xfe")), "+//+");
  EXPECT_EQ(toBase64(std::string_view("\xfb\xff\xfe"), Base64Alphabet::url), "-__-");
  const uint8_t raw[] = {0, 1, 2};
  EXPECT_EQ(toBase64(std::span<const uint8_t>(raw)), "AAEC");
  // As WebAuthn and Web Push write binary fields: no padding.
  EXPECT_EQ(toBase64(std::string_view("hi"), Base64Alphabet::urlUnpadded), "aGk");
  EXPECT_EQ(toBase64(std::string_view("\xfb\xff\xfe"), Base64Alphabet::urlUnpadded), "-__-");
}

TEST(Base64, DecodesOrNamesTheByteItCannotRead) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    std::string ignore;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"aGVsbG8=", Base64Alphabet::standard, "", "hello", true},
      {"aGk=", Base64Alphabet::standard, "", "hi", true},
      {"", Base64Alphabet::standard, "", "", true},
      // Line breaks, as in text broken into lines, where the caller says so.
      {"aGVs\r\nbG8h", Base64Alphabet::standard, "\r\n", "hello!", true},
      {"aGVs\r\nbG8h", Base64Alphabet::standard, "", "illegal base64 data at input byte 4", false},
      {"+//+", Base64Alphabet::standard, "", "\xfb\xff\xfe", true},
      {"-__-", Base64Alphabet::url, "", "\xfb\xff\xfe", true},
      {"-__-", Base64Alphabet::standard, "", "illegal base64 data at input byte 0", false},
      {"aGVsbG8", Base64Alphabet::standard, "", "illegal base64 data at input byte 7", false},
      {"aGk=aGk=", Base64Alphabet::standard, "", "illegal base64 data at input byte 4", false},
      {"a$==", Base64Alphabet::standard, "", "illegal base64 data at input byte 1", false},
      // Unpadded base64url reads the padded form too, and nothing of the other alphabet.
      {"aGk", Base64Alphabet::urlUnpadded, "", "hi", true},
      {"aGk=", Base64Alphabet::urlUnpadded, "", "hi", true},
      {"-__-", Base64Alphabet::urlUnpadded, "", "\xfb\xff\xfe", true},
      {"+//+", Base64Alphabet::urlUnpadded, "", "illegal base64 data at input byte 0", false},
      // Bits left over that a canonical encoder would have written as zero.
      {"aGl", Base64Alphabet::urlUnpadded, "", "illegal base64 data at input byte 3", false},
  };
  for (const auto& c : cases) {
    auto got = fromBase64(c.text, c.alphabet, c.ignore);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << c.text;
  }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(toHex(std::string_view("")), "");
  EXPECT_EQ(toHex(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  const uint8_t raw[] = {0xde, 0xad};
  EXPECT_EQ(toHex(std::span<const uint8_t>(raw)), "dead");
}

}  // namespace
}  // namespace vorby
