// The examples of W3C Web Authentication Level 3, "Test Vectors": each
// registration and the authentication made with its credential, checked byte
// for byte against the values the examples state (credential id, AAGUID, the
// public key that belongs to the stated private key).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "webauthn/ceremony.h"

namespace vorby::webauthn {
namespace {

// Two digits make one byte: "0aff" gives 0x0a, 0xff. Writing the bound as i + 1 < size keeps an
// empty string from wrapping around and leaves out a lone last digit.
std::vector<uint8_t> hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// A file that cannot be opened gives parse() no input, on which it throws, so a missing fixture
// fails the test.
nlohmann::json loadVectors() {
  std::ifstream in(VORBY_SOURCE_DIR "/tests/fixtures/webauthn/w3c-test-vectors.json");
  return nlohmann::json::parse(in)["vectors"];
}

// Big-endian without leading zeros, as BN_num_bytes counts only the bytes the value needs. Moduli
// from both sides therefore compare equal byte for byte.
std::vector<uint8_t> bn2bin(const BIGNUM* bn) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// The public key as bytes: the SEC 1 point, the raw Ed25519 key, the RSA modulus.
std::vector<uint8_t> publicBytes(const PublicKey& key) {
  if (key.algorithm == Algorithm::edDsa) {
    std::vector<uint8_t> raw(32);
    // On entry the room in the buffer, on return the bytes written.
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key.key.get(), raw.data(), &len);
    return raw;
  }
  if (key.algorithm == Algorithm::rs256) {
    // A null pointer asks OpenSSL to allocate the number, which this function must then free.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key.key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    auto out = bn2bin(n);
    BN_free(n);
    return out;
  }
  // An uncompressed point is 0x04, x and y: 1 + 32 + 32 = 65 bytes.
  std::vector<uint8_t> point(65);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                  point.size(), &len);
  point.resize(len);
  return point;
}

// The same, computed from the private key the example states.
std::vector<uint8_t> publicFromPrivate(const nlohmann::json& reg, Algorithm alg) {
  if (alg == Algorithm::edDsa) {
    auto priv = hex(reg["private_key"]);
    // An Ed25519 private key is a 32-byte seed from which OpenSSL derives the public half, so
    // reading that back below is the whole computation.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), priv.size());
    std::vector<uint8_t> raw(32);
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(k, raw.data(), &len);
    EVP_PKEY_free(k);
    return raw;
  }
  BN_CTX* ctx = BN_CTX_new();
  std::vector<uint8_t> out;
  if (alg == Algorithm::rs256) {
    auto p = hex(reg["private_key_p"]), q = hex(reg["private_key_q"]);
    BIGNUM *bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr),
           *bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr), *n = BN_new();
    // The modulus is p * q, so the two primes are enough and no RSA key object is built.
    BN_mul(n, bp, bq, ctx);
    out = bn2bin(n);
    BN_free(bp);
    BN_free(bq);
    BN_free(n);
  } else {
    auto d = hex(reg["credential_private_key"]);
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_POINT* pt = EC_POINT_new(group);
    BIGNUM* bd = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    // With the extra point and its factor null, this is d * G alone, the public point.
    EC_POINT_mul(group, pt, bd, nullptr, nullptr, ctx);
    // Room for the uncompressed form; EC_POINT_point2oct returns the bytes written, 0 on failure,
    // and the second resize cuts to that.
    out.resize(65);
    out.resize(
        EC_POINT_point2oct(group, pt, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx));
    BN_free(bd);
    EC_POINT_free(pt);
    EC_GROUP_free(group);
  }
  BN_CTX_free(ctx);
  return out;
}

const RelyingParty kExampleOrg{"example.org", "https://example.org", "Example"};
// Lets examples pass whose authenticator did not verify the user; the default options, used for
// `strict` below, require it.
const VerifyOptions kUvNotRequired{.requireUserVerification = false};

// Each example is registered, its key compared with one computed from the stated private key, and
// the resulting credential then used to check the sign-in. Examples named in the map end at their
// refusal, since no credential comes out of them to sign in with.
TEST(TestVectors, RegistrationsAndSignInsVerify) {
  // What each example comes to here: verified, or the refusal.
  const std::map<std::string, std::string> refused = {
      {"none-es256-crossOrigin", "registration: client data: made in a cross-origin frame"},
      {"none-es256-topOrigin", "registration: client data: made in a cross-origin frame"},
      {"packed-es384",
       "registration: authenticator data: COSE key: algorithm -35 is not one of EdDSA (-8), ES256 "
       "(-7), RS256 (-257)"},
      {"packed-es512",
       "registration: authenticator data: COSE key: algorithm -36 is not one of EdDSA (-8), ES256 "
       "(-7), RS256 (-257)"},
      {"packed-ed448",
       "registration: authenticator data: COSE key: algorithm -53 is not one of EdDSA (-8), ES256 "
       "(-7), RS256 (-257)"},
  };
  const auto vectors = loadVectors();
  // Without a lower bound an emptied fixture would pass with nothing checked.
  ASSERT_GE(vectors.size(), 15u);
  for (const auto& v : vectors) {
    const std::string name = v["name"];
    SCOPED_TRACE(name);
    const auto& reg = v["registration"];
    const RegistrationResponse response{hex(reg["credential_id"]), hex(reg["clientDataJSON"]),
                                        hex(reg["attestationObject"])};
    auto cred = verifyRegistration(kExampleOrg, hex(reg["challenge"]), response, kUvNotRequired);
    if (auto it = refused.find(name); it != refused.end()) {
      ASSERT_FALSE(cred);
      EXPECT_EQ(cred.error().message, it->second);
      continue;
    }
    ASSERT_TRUE(cred) << cred.error().message;
    EXPECT_EQ(cred->id, hex(reg["credential_id"]));
    // An example that states no AAGUID must come out as sixteen zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(cred->aaguid.begin(), cred->aaguid.end()),
              reg.contains("aaguid") ? hex(reg["aaguid"]) : std::vector<uint8_t>(16, 0));
    auto key = parseCoseKey(cred->coseKey);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->algorithm, cred->algorithm);
    EXPECT_EQ(publicBytes(*key), publicFromPrivate(reg, cred->algorithm));

    const auto& auth = v["authentication"];
    const AssertionResponse assertion{hex(reg["credential_id"]), hex(auth["clientDataJSON"]),
                                      hex(auth["authenticatorData"]), hex(auth["signature"]),
                                      std::nullopt};
    const StoredCredential stored{
        cred->id, cred->coseKey, cred->signCount, cred->backupEligible, {}};
    auto ok =
        verifyAssertion(kExampleOrg, hex(auth["challenge"]), assertion, stored, kUvNotRequired);
    ASSERT_TRUE(ok) << ok.error().message;
    // Bytes 0 to 31 are the hash of the RP ID, so the flags are byte 32. In it 0x04 is user
    // verified and 0x10 backup state: 0x1d sets both, 0x01 neither.
    const uint8_t flags = assertion.authenticatorData[32];
    EXPECT_EQ(ok->userVerified, (flags & 0x04) != 0);
    EXPECT_EQ(ok->backupState, (flags & 0x10) != 0);

    // The same answer with user verification required: refused exactly when
    // the example did not verify the user.
    auto strict = verifyAssertion(kExampleOrg, hex(auth["challenge"]), assertion, stored);
    EXPECT_EQ(strict.has_value(), (flags & 0x04) != 0);
    if (!strict) {
      EXPECT_EQ(strict.error().message, "sign-in: the user was not verified");
    }

    // One bit of the signature changed, or another challenge: refused.
    auto bent = assertion;
    // The length stays the same and the client data is untouched, so the refusal has to come from
    // the signature.
    bent.signature.back() ^= 0x01;
    auto bad = verifyAssertion(kExampleOrg, hex(auth["challenge"]), bent, stored, kUvNotRequired);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "sign-in: the signature does not verify");
    // The signature is the good one again, but the registration's challenge is not the one in this
    // client data, hence a different message.
    bad = verifyAssertion(kExampleOrg, hex(reg["challenge"]), assertion, stored, kUvNotRequired);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "sign-in: client data: challenge does not match");
  }
}

}  // namespace
}  // namespace vorby::webauthn
