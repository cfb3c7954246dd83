#include "hub/secret_token.h"

#include <gtest/gtest.h>

#include <set>

namespace vorby::hub {
namespace {

TEST(SecretToken, FreshSecretsCarryThePrefixAnd256Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s = newSecret("vorby_pat_");
    ASSERT_EQ(s.rfind("vorby_pat_", 0), 0u);
    EXPECT_EQ(s.size(), 10u + 43u);  // 32 bytes in unpadded base64url
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 10),
        std::string::npos);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SecretToken, HashIsSha256) {
  // FIPS 180-2's example: SHA-256("abc").
  const unsigned char want[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(hashSecret("abc"), std::string(reinterpret_cast<const char*>(want), sizeof want));
  EXPECT_TRUE(sameHash(hashSecret("x"), hashSecret("x")));
  EXPECT_FALSE(sameHash(hashSecret("x"), hashSecret("y")));
  EXPECT_FALSE(sameHash(hashSecret("x"), hashSecret("x").substr(0, 31)));
}

TEST(SecretToken, ConnectionCodesAreCanonicalAsTyped) {
  for (int i = 0; i < 50; ++i) {
    std::string code = newConnectionCode();
    ASSERT_EQ(code.size(), 11u);
    ASSERT_EQ(code[5], '-');
    EXPECT_EQ(canonicalConnectionCode(code), code.substr(0, 5) + code.substr(6));
  }
  struct Case {
    const char* typed;
    const char* canonical;
  };
  const Case cases[] = {
      {"abcde-fghjk", "ABCDEFGHJK"},  // lower case folds
      {"ABCDE FGHJK", "ABCDEFGHJK"},  // spaces go
      {"oOiIl-LABCD",
       "00111"
       "1ABCD"},  // letters that read alike
      {"ABCDEFGHJK", "ABCDEFGHJK"},
      {"ABCDE-FGHJ", ""},    // too short
      {"ABCDE-FGHJKM", ""},  // too long
      {"ABCDE-FGHJU", ""},   // U is not a symbol
      {"ABCDE/FGHJK", ""},   // nor is a slash
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalConnectionCode(c.typed), c.canonical) << c.typed;
  }
}

}  // namespace
}  // namespace vorby::hub
