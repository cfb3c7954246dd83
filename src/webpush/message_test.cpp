/*
 * Pins the encryption to the RFC's published example and checks the refusals around it. With salt
 * and sender key injected the output is deterministic and can be compared whole; without them, two
 * messages must differ and still decrypt. The table-driven cases each damage one input and compare
 * the exact error text, so rewording an error or reordering the checks in the code under test
 * shows up here.
 */
#include "webpush/message.h"

#include <gtest/gtest.h>

#include "webpush/b64url.h"

namespace vorby::webpush {
namespace {

// RFC 8291 Appendix A.
constexpr std::string_view kPlaintext = "When I grow up, I want to be a watermelon";
// The sender's pair: the private half is injected into encryptMessage, the public half is expected
// back in the header.
constexpr std::string_view kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kAsPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
// The receiver's pair: the public half serves as the subscription's p256dh, the private half
// decrypts.
constexpr std::string_view kUaPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr std::string_view kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_"
    "c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6Tl"
    "zAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_"
    "Qulcy4a-"
    "fN";

// For vectors that must decode; a failure is not handled here, so inputs meant to be invalid go to
// the parser directly.
std::string raw(std::string_view b64) { return b64urlDecode(b64).value(); }

TEST(WebPushMessage, ReproducesRfc8291AppendixAByteForByte) {
  auto keys = parseSubscriptionKeys(kUaPublic, kAuth);
  ASSERT_TRUE(keys) << keys.error().message;
  auto body =
      encryptMessage(kPlaintext, *keys, {.salt = raw(kSalt), .senderPrivate = raw(kAsPrivate)});
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(b64urlEncode(*body), kBody);
  // The sender key in the header is the RFC's as_public.
  EXPECT_EQ(body->substr(21, 65), raw(kAsPublic));
}

TEST(WebPushMessage, ReceiverDecryptsTheRfcBodyAndRefusesTamperedOnes) {
  auto ua = P256Key::fromPrivate(raw(kUaPrivate));
  ASSERT_TRUE(ua) << ua.error().message;
  // Shows that the two receiver vectors belong together and that fromPrivate computes the right
  // point, before decryption relies on either.
  ASSERT_EQ(ua->publicBytes(), raw(kUaPublic));
  std::string body = raw(kBody);
  auto plain = decryptMessage(body, *ua, raw(kAuth));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, kPlaintext);

  auto other = P256Key::generate().value();
  std::string flipped = body;
  // The body ends with the GCM tag, so this changes the tag and leaves the ciphertext alone.
  flipped.back() ^= 1;
  std::string bigRecord = body;
  // The record size sits right behind the 16-byte salt, at offsets 16 to 19, high byte first.
  bigRecord[16] = bigRecord[17] = bigRecord[18] = 0;
  bigRecord[19] = 17;  // rs 17: below a tag and one byte
  // The 40-byte body passes the first length check (21) and fails the second (86). The 4096 extra
  // bytes push the record past the size of 4096 its header declares.
  struct Case {
    const char* name;
    std::string body;
    const P256Key* key;
    std::string auth;
    std::string error;
  } cases[] = {
      {"tampered tag", flipped, &*ua, raw(kAuth), "decryption failed"},
      {"other receiver", body, &other, raw(kAuth), "decryption failed"},
      {"other auth secret", body, &*ua, std::string(16, 'x'), "decryption failed"},
      {"truncated header", body.substr(0, 40), &*ua, raw(kAuth), "truncated header"},
      {"record size too small", bigRecord, &*ua, raw(kAuth), "record size 17 too small"},
      {"more than one record", body + std::string(4096, 'x'), &*ua, raw(kAuth),
       "more than one record"},
  };
  for (const auto& c : cases) {
    auto r = decryptMessage(c.body, *c.key, c.auth);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(WebPushMessage, FreshKeysRoundTripAndDiffer) {
  auto ua = P256Key::generate().value();
  // The auth secret can be any 16 bytes, as only its length is checked.
  SubscriptionKeys to{ua.publicBytes(), std::string(16, '\x07')};
  auto a = encryptMessage("{\"kind\":\"select\"}", to);
  auto b = encryptMessage("{\"kind\":\"select\"}", to);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "salt and sender key must be fresh for every message";
  EXPECT_EQ(decryptMessage(*a, ua, to.auth).value(), "{\"kind\":\"select\"}");

  // 86 header bytes + 3993 + 1 delimiter + 16 tag bytes = 4096, so the largest payload fills the
  // body limit exactly.
  std::string most(kMaxPlaintext, 'a');
  auto full = encryptMessage(most, to);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4096u);
  auto over = encryptMessage(most + "a", to);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "payload too large: 3994 bytes (at most 3993)");
}

TEST(WebPushMessage, BadSubscriptionKeysAreRefusedWithClearErrors) {
  std::string offCurve = raw(kUaPublic);
  // Changes the last bit of y while x stays, which takes the point off the curve but keeps its
  // length and prefix valid.
  offCurve.back() ^= 1;
  std::string compressed = raw(kUaPublic);
  // 0x02 marks a compressed point. The length is still 65, so the prefix check has to catch it,
  // not the length check.
  compressed[0] = 0x02;
  // The oversize texts exceed the limits of 91 and 26 characters and are refused undecoded. The
  // '+' in the base64 case belongs to the standard alphabet, not the URL one.
  struct Case {
    const char* name;
    std::string p256dh, auth, error;
  } cases[] = {
      {"short point", b64urlEncode(raw(kUaPublic).substr(0, 64)), std::string(kAuth),
       "p256dh: want 65 bytes (an uncompressed P-256 point), got 64"},
      {"not on the curve", b64urlEncode(offCurve), std::string(kAuth),
       "p256dh: not a point on P-256"},
      {"not uncompressed", b64urlEncode(compressed), std::string(kAuth),
       "p256dh: not an uncompressed point"},
      {"oversize point", std::string(5000, 'A'), std::string(kAuth),
       "p256dh: oversize (5000 characters)"},
      {"not base64url", "BCV+xsr7", std::string(kAuth), "p256dh: not valid base64url"},
      {"short auth", std::string(kUaPublic), b64urlEncode("0123456789"),
       "auth: want 16 bytes, got 10"},
      {"oversize auth", std::string(kUaPublic), std::string(100, 'A'),
       "auth: oversize (100 characters)"},
  };
  for (const auto& c : cases) {
    auto r = parseSubscriptionKeys(c.p256dh, c.auth);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // The encryptor checks raw keys as well, whoever built them.
  auto r = encryptMessage("x", {offCurve, raw(kAuth)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "p256dh: not a point on P-256");
}

}  // namespace
}  // namespace vorby::webpush
