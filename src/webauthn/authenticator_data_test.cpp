/*
 * Builds authenticator data from parts and checks both the parsed fields and the exact text of
 * each refusal. The helpers make the fixed part and the credential block and join them, while keys
 * come from a software authenticator. One test reads input with every part present; the other runs
 * a table of faulty inputs.
 */
#include "webauthn/authenticator_data.h"

#include <gtest/gtest.h>

#include "webauthn/testing/cbor_writer.h"
#include "webauthn/testing/soft_authenticator.h"

namespace vorby::webauthn {
namespace {

using testing::CborWriter;

// rpIdHash (0x11...), flags, counter 0x01020304.
std::vector<uint8_t> head(uint8_t flags) {
  std::vector<uint8_t> out(32, 0x11);
  out.push_back(flags);
  for (uint8_t b : {1, 2, 3, 4}) out.push_back(b);
  return out;
}

// Lays out a credential block: 16 AAGUID bytes, the id's length, idLen bytes of 0x5C, then the
// key. Passing declaredLen writes a length that differs from the id really present; SIZE_MAX
// stands for the true one.
std::vector<uint8_t> attested(size_t idLen, const std::vector<uint8_t>& key,
                              size_t declaredLen = SIZE_MAX) {
  std::vector<uint8_t> out(16, 0xAA);
  const size_t len = declaredLen == SIZE_MAX ? idLen : declaredLen;
  // High byte first, as the parser reads it: 1023 becomes 0x03 0xFF.
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  out.insert(out.end(), idLen, 0x5C);
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AuthenticatorData, ReadsEveryPart) {
  testing::SoftAuthenticator a(Algorithm::edDsa);
  const auto key = a.coseKey();
  CborWriter ext;
  ext.map(2).text("credProtect").integer(2).text("hmac-secret").raw(std::vector<uint8_t>{0xF5});
  // 0xC5 is 0x80 + 0x40 + 0x04 + 0x01: extensions, attested data, user verified and user present.
  // The two backup bits complete the six flags, and 1023 is the longest id allowed.
  const auto bytes =
      join(join(head(0xC5 | kBackupEligible | kBackupState), attested(1023, key)), ext.data());
  auto ad = parseAuthenticatorData(bytes);
  ASSERT_TRUE(ad) << ad.error().message;
  EXPECT_EQ(ad->rpIdHash[0], 0x11);
  EXPECT_EQ(ad->signCount, 0x01020304u);
  EXPECT_TRUE(ad->has(kUserPresent) && ad->has(kUserVerified) && ad->has(kBackupEligible) &&
              ad->has(kBackupState) && ad->has(kAttestedData) && ad->has(kExtensionData));
  ASSERT_TRUE(ad->attested);
  EXPECT_EQ(ad->attested->aaguid[15], 0xAA);
  EXPECT_EQ(ad->attested->credentialId, std::vector<uint8_t>(1023, 0x5C));
  // Equality also shows that the parser found the key's end and took nothing from the extension
  // map behind it.
  EXPECT_EQ(ad->attested->coseKey, key);
  EXPECT_EQ(ad->attested->publicKey.algorithm, Algorithm::edDsa);

  // An assertion's: the fixed part only, and with extensions.
  auto plain = parseAuthenticatorData(head(kUserPresent));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->attested);
  EXPECT_TRUE(parseAuthenticatorData(join(head(kUserPresent | kExtensionData), ext.data())));
}

TEST(AuthenticatorData, Refusals) {
  testing::SoftAuthenticator a(Algorithm::es256);
  const auto key = a.coseKey();
  CborWriter ext, notMap;
  ext.map(1).text("credProtect").integer(2);
  notMap.array(0);
  // Some numbers in the messages are worked out from the input. "Byte 54" is 37 fixed bytes plus
  // 17, one short of the 18 the block needs. The "14 bytes" are the unflagged extension map: one
  // for its head, 12 for the text credProtect with its head, and one for the integer. "Byte 0" in
  // a nested CBOR error counts from the start of that item, not of the whole input.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"short", std::vector<uint8_t>(36, 0),
       "authenticator data: 36 bytes, fewer than the 37 of its fixed part"},
      {"bytes after the counter", join(head(kUserPresent), {0}),
       "authenticator data: 1 bytes after the signature counter"},
      {"attested data cut short", join(head(kAttestedData), std::vector<uint8_t>(17, 0)),
       "authenticator data: the attested credential data is cut short at byte 54"},
      {"an id of 1024 bytes", join(head(kAttestedData), attested(1024, key)),
       "authenticator data: a credential id of 1024 bytes is longer than 1023"},
      {"an id beyond the input", join(head(kAttestedData), attested(4, {}, 40)),
       "authenticator data: a credential id of 40 bytes goes beyond the 4 bytes left"},
      {"no key", join(head(kAttestedData), attested(4, {})),
       "authenticator data: COSE key: the input ends where an item should start (byte 0)"},
      {"a key that is not a key", join(head(kAttestedData), attested(4, {0x01})),
       "authenticator data: COSE key: an unsigned integer, not a map"},
      {"bytes after the key", join(join(head(kAttestedData), attested(4, key)), {0}),
       "authenticator data: 1 bytes after the credential public key"},
      {"extensions flagged, none there",
       join(head(kAttestedData | kExtensionData), attested(4, key)),
       "authenticator data: extensions: the input ends where an item should start (byte 0)"},
      {"extensions not a map", join(head(kExtensionData), notMap.data()),
       "authenticator data: the extensions are an array, not a map"},
      {"bytes after the extensions", join(join(head(kExtensionData), ext.data()), {0, 0}),
       "authenticator data: 2 bytes after the extensions"},
      {"extensions not flagged", join(join(head(kAttestedData), attested(4, key)), ext.data()),
       "authenticator data: 14 bytes after the credential public key"},
  };
  for (const auto& c : cases) {
    auto ad = parseAuthenticatorData(c.bytes);
    ASSERT_FALSE(ad) << c.what;
    // The whole message is compared, so rewording a refusal means changing its row here.
    EXPECT_EQ(ad.error().message, c.error) << c.what;
    EXPECT_EQ(ad.error().kind, ErrorKind::invalid) << c.what;
  }
}

}  // namespace
}  // namespace vorby::webauthn
