/*
 * Checks parseCoseKey against hand-built and freshly generated keys, both for what it reads and
 * for the exact text of each refusal. The bytes come from CborWriter, through ec2() or written out
 * in a test, or from a SoftAuthenticator, which makes a new key pair. Two further tests pin that
 * the answer for one odd RSA modulus does not vary and that an ECDSA signature which is not DER is
 * refused.
 */
#include "webauthn/cose_key.h"

#include <gtest/gtest.h>

#include "webauthn/testing/cbor_writer.h"
#include "webauthn/testing/soft_authenticator.h"

namespace vorby::webauthn {
namespace {

using testing::CborWriter;

// P-256's generator, a point on the curve.
const std::vector<uint8_t> kGx = {0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6,
                                  0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb,
                                  0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96};
const std::vector<uint8_t> kGy = {0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb,
                                  0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31,
                                  0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

// An EC2 key (type 2) with its five entries. Nothing is checked, so a test can pass a wrong curve
// or a short coordinate. With algorithm -7, curve 1 and 32-byte coordinates it is 77 bytes: the
// map head, five labels and three small integers take 9, and each coordinate takes 34, its head
// being two bytes.
std::vector<uint8_t> ec2(int64_t alg, int64_t crv, const std::vector<uint8_t>& x,
                         const std::vector<uint8_t>& y) {
  CborWriter w;
  w.map(5)
      .integer(1)
      .integer(2)
      .integer(3)
      .integer(alg)
      .integer(-1)
      .integer(crv)
      .integer(-2)
      .bytes(x)
      .integer(-3)
      .bytes(y);
  return w.data();
}

TEST(CoseKey, ReadsTheThreeAlgorithms) {
  for (Algorithm alg : {Algorithm::edDsa, Algorithm::es256, Algorithm::rs256}) {
    testing::SoftAuthenticator a(alg);
    auto key = parseCoseKey(a.coseKey());
    ASSERT_TRUE(key) << algorithmName(alg) << ": " << key.error().message;
    EXPECT_EQ(key->algorithm, alg);
  }
  EXPECT_TRUE(parseCoseKey(ec2(-7, 1, kGx, kGy)));
}

TEST(CoseKey, Refusals) {
  auto offCurve = kGy;
  // Turns the last byte of y from 0xf5 into 0xf4. For one x only y and p - y lie on the curve, so
  // the point is now off it while its length stays right.
  offCurve.back() ^= 1;
  CborWriter noAlg, okpAsEs256, shortEd, smallRsa, evenE, evenN, notMap;
  // Only the key type is present, so the missing algorithm has to be reported before the missing
  // curve and coordinates.
  noAlg.map(1).integer(1).integer(2);
  // Type 1 and curve 6 belong to Ed25519 while the algorithm says ES256; kGx serves merely as 32
  // bytes.
  okpAsEs256.map(4)
      .integer(1)
      .integer(1)
      .integer(3)
      .integer(-7)
      .integer(-1)
      .integer(6)
      .integer(-2)
      .bytes(kGx);
  shortEd.map(4)
      .integer(1)
      .integer(1)
      .integer(3)
      .integer(-8)
      .integer(-1)
      .integer(6)
      .integer(-2)
      .bytes(std::vector<uint8_t>(31, 1));
  // 0xC5 has its highest and lowest bits set, so 128 of them make an odd number of exactly 1024
  // bits, and only the size is wrong.
  std::vector<uint8_t> n1024(128, 0xC5);
  smallRsa.map(4)
      .integer(1)
      .integer(3)
      .integer(3)
      .integer(-257)
      .integer(-1)
      .bytes(n1024)
      .integer(-2)
      .bytes(std::vector<uint8_t>{1, 0, 1});
  // 256 bytes give 2048 bits, the smallest size taken, so the refusal must come from the exponent:
  // 1, 0, 0 is 65536, which is even.
  std::vector<uint8_t> n2048(256, 0xC5);
  evenE.map(4)
      .integer(1)
      .integer(3)
      .integer(3)
      .integer(-257)
      .integer(-1)
      .bytes(n2048)
      .integer(-2)
      .bytes(std::vector<uint8_t>{1, 0, 0});
  // 0xC4 keeps the top bit but clears the lowest: still 2048 bits, now even.
  std::vector<uint8_t> evenModulus(256, 0xC4);
  evenN.map(4)
      .integer(1)
      .integer(3)
      .integer(3)
      .integer(-257)
      .integer(-1)
      .bytes(evenModulus)
      .integer(-2)
      .bytes(std::vector<uint8_t>{1, 0, 1});
  notMap.array(0);
  struct Case {
    const char* what;
    std::vector<uint8_t> key;
    const char* error;
  } cases[] = {
      {"a point off the curve", ec2(-7, 1, kGx, offCurve), "COSE key: the point is not on P-256"},
      {"another curve", ec2(-7, 2, kGx, kGy),
       "COSE key: curve 2 is not P-256 (1), which ES256 needs"},
      {"a short coordinate", ec2(-7, 1, std::vector<uint8_t>(31, 1), kGy),
       "COSE key: x and y of a P-256 key are 32 bytes each, not 31 and 32"},
      {"ES384", ec2(-35, 2, kGx, kGy),
       "COSE key: algorithm -35 is not one of EdDSA (-8), ES256 (-7), RS256 (-257)"},
      {"no algorithm", noAlg.data(), "COSE key: no algorithm (3)"},
      {"a key type that does not fit", okpAsEs256.data(),
       "COSE key: key type 1 does not fit ES256 (key type 2)"},
      {"a short Ed25519 key", shortEd.data(), "COSE key: an Ed25519 key is 32 bytes, not 31"},
      {"a 1024-bit modulus", smallRsa.data(),
       "COSE key: an RSA modulus of 1024 bits is outside 2048 to 8192"},
      {"an even exponent", evenE.data(),
       "COSE key: the RSA exponent is not an odd number between 3 and 2^64"},
      {"an even modulus", evenN.data(), "COSE key: the RSA modulus is even"},
      {"an array", notMap.data(), "COSE key: an array, not a map"},
      {"trailing bytes",
       [] {
         // A complete key at offsets 0 to 76, so the added zero is the byte 77 that the message
         // names.
         auto k = ec2(-7, 1, kGx, kGy);
         k.push_back(0);
         return k;
       }(),
       "COSE key: trailing bytes after the item at byte 77"},
  };
  for (const auto& c : cases) {
    auto key = parseCoseKey(c.key);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error().message, c.error) << c.what;
    EXPECT_EQ(key.error().kind, ErrorKind::invalid) << c.what;
  }
}

TEST(CoseKey, AMadeUpRsaModulusReadsTheSameEveryTime) {
  // 2^3490 - 1: odd, of a valid size, and no product of two primes. OpenSSL's
  // own check of it depends on random numbers; the answer here must not.
  std::vector<uint8_t> n(437, 0xFF);
  // The top byte adds 2 bits to the 436 * 8 = 3488 below it, which makes 3490.
  n[0] = 0x03;
  CborWriter w;
  w.map(4).integer(1).integer(3).integer(3).integer(-257).integer(-1).bytes(n).integer(-2).bytes(
      std::vector<uint8_t>{1, 0, 1});
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(parseCoseKey(w.data())) << "try " << i;
}

TEST(CoseKey, AnEcdsaSignatureMustBeDer) {
  // A raw r || s signature (what WebCrypto writes) is not what WebAuthn carries.
  auto key = parseCoseKey(ec2(-7, 1, kGx, kGy));
  ASSERT_TRUE(key);
  // 64 bytes of 7 cannot be DER, where an ECDSA signature starts with the SEQUENCE tag 0x30.
  auto r = verifySignature(*key, std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>(64, 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the signature does not verify");
}

}  // namespace
}  // namespace vorby::webauthn
