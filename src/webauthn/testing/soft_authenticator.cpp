/*
 * Plays browser and authenticator for tests: it answers registration and sign-in options with the
 * JSON a browser would send. create() comes first, as it stores the user handle that get()
 * returns. coseKey() and sign() use the same key pair, so an undamaged answer verifies. Faults in
 * the client data or authenticator data go in before get() signs, so the signature still covers
 * them, while badSignature alters the finished signature. The signature counter lives in the
 * object and is updated by get().
 */
#include "webauthn/testing/soft_authenticator.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "webauthn/authenticator_data.h"
#include "webauthn/base64url.h"
#include "webauthn/random_bytes.h"
#include "webauthn/testing/cbor_writer.h"

namespace vorby::webauthn::testing {
namespace {

std::shared_ptr<EVP_PKEY> generate(Algorithm alg) {
  EVP_PKEY* k = nullptr;
  switch (alg) {
    case Algorithm::es256:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case Algorithm::edDsa:
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case Algorithm::rs256:
      // The argument is variadic and OpenSSL reads a size_t there; a plain int would be undefined
      // behaviour.
      k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
  }
  if (!k) throw std::runtime_error("soft authenticator: key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Big-endian without leading zeros: exponent 65537 comes out as 01 00 01. OpenSSL allocates the
// number because bn is null, so it is freed here.
std::vector<uint8_t> bignum(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1)
    throw std::runtime_error("soft authenticator: no key part");
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

std::array<uint8_t, 32> sha256(const void* data, size_t n) {
  std::array<uint8_t, 32> out{};
  SHA256(static_cast<const uint8_t*>(data), n, out.data());
  return out;
}

// The hash of the RP ID (32 bytes), flags (1) and counter (4, big-endian) make 37 bytes when
// `attested` is empty. Counter 258 is written as 00 00 01 02.
std::vector<uint8_t> authenticatorData(const std::string& rpId, uint8_t flags, uint32_t counter,
                                       const std::vector<uint8_t>& attested) {
  const auto hash = sha256(rpId.data(), rpId.size());
  std::vector<uint8_t> out(hash.begin(), hash.end());
  out.push_back(flags);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(counter >> (8 * i)));
  out.insert(out.end(), attested.begin(), attested.end());
  return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The second pair has the same algorithm, so what it signs is well formed and fails only because
// the key is the wrong one.
SoftAuthenticator::SoftAuthenticator(Algorithm alg)
    : alg_(alg), key_(generate(alg)), otherKey_(generate(alg)), credentialId_(randomBytes(32)) {}

std::vector<uint8_t> SoftAuthenticator::coseKey() const {
  CborWriter w;
  switch (alg_) {
    case Algorithm::es256: {
      uint8_t point[65];
      size_t len = 0;
      EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                      &len);
      if (len != 65) throw std::runtime_error("soft authenticator: not an uncompressed point");
      w.map(5).integer(1).integer(2).integer(3).integer(-7).integer(-1).integer(1);
      // The point is 0x04, then x at offset 1 and y at offset 33, 32 bytes each.
      w.integer(-2).bytes(std::span(point + 1, 32)).integer(-3).bytes(std::span(point + 33, 32));
      break;
    }
    case Algorithm::edDsa: {
      uint8_t raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
      w.map(4)
          .integer(1)
          .integer(1)
          .integer(3)
          .integer(-8)
          .integer(-1)
          .integer(6)
          .integer(-2)
          .bytes(raw);
      break;
    }
    case Algorithm::rs256:
      w.map(4).integer(1).integer(3).integer(3).integer(-257);
      // In an RSA key the labels -1 and -2 hold the modulus and exponent, where the other two
      // types have the curve and x.
      w.integer(-1).bytes(bignum(key_.get(), OSSL_PKEY_PARAM_RSA_N));
      w.integer(-2).bytes(bignum(key_.get(), OSSL_PKEY_PARAM_RSA_E));
      break;
  }
  return w.data();
}

std::vector<uint8_t> SoftAuthenticator::sign(const std::vector<uint8_t>& data,
                                             bool otherKey) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing, and OpenSSL wants no digest named for it.
  const EVP_MD* md = alg_ == Algorithm::edDsa ? nullptr : EVP_sha256();
  // pctx belongs to ctx and must not be freed separately.
  if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, (otherKey ? otherKey_ : key_).get()) != 1) {
    throw std::runtime_error("soft authenticator: cannot sign");
  }
  if (alg_ == Algorithm::rs256) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  // With a null buffer this only reports the largest size possible. An ECDSA signature in DER
  // varies in length, up to 72 bytes for P-256, so the resize after signing cuts off what was not
  // used.
  EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size());
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
    throw std::runtime_error("soft authenticator: signing failed");
  }
  sig.resize(len);
  return sig;
}

std::vector<uint8_t> SoftAuthenticator::clientData(const std::string& type,
                                                   const std::string& challenge,
                                                   const std::string& origin,
                                                   const Faults& f) const {
  // The ordered type keeps the members as listed, where plain json would sort them by name. A
  // fault's value wins over the caller's.
  nlohmann::ordered_json cd = {{"type", f.type.value_or(type)},
                               {"challenge", f.challenge.value_or(challenge)},
                               {"origin", f.origin.value_or(origin)},
                               {"crossOrigin", f.crossOrigin}};
  return bytesOf(cd.dump());
}

nlohmann::json SoftAuthenticator::create(const nlohmann::ordered_json& options,
                                         const std::string& origin, const Faults& f) {
  userHandle_ = fromBase64url(options["user"]["id"].get<std::string>()).value();
  const auto cd = clientData("webauthn.create", options["challenge"], origin, f);

  std::vector<uint8_t> attested(16, 0xAA);  // AAGUID
  // The length takes two bytes, high one first: 32 is 00 20. The COSE key then starts at offset 16
  // + 2 + 32 = 50.
  attested.push_back(static_cast<uint8_t>(credentialId_.size() >> 8));
  attested.push_back(static_cast<uint8_t>(credentialId_.size()));
  attested.insert(attested.end(), credentialId_.begin(), credentialId_.end());
  const auto key = coseKey();
  attested.insert(attested.end(), key.begin(), key.end());
  // The attested data is appended in any case, so its flag is added even to flags a fault
  // supplies; a parser needs it to expect those bytes.
  const uint8_t flags = f.flags.value_or(kUserPresent | kUserVerified) | kAttestedData;
  const auto ad = authenticatorData(f.rpId.value_or(options["rp"]["id"].get<std::string>()), flags,
                                    f.signCount.value_or(counter_), attested);

  CborWriter att;
  // Format "none" has an empty statement and no signature, so badSignature and otherKeySigns
  // change nothing here.
  att.map(3).text("fmt").text("none").text("attStmt").map(0).text("authData").bytes(ad);
  const std::string id = base64url(credentialId_);
  return {{"id", id},
          {"rawId", id},
          {"type", "public-key"},
          {"response",
           {{"clientDataJSON", base64url(cd)}, {"attestationObject", base64url(att.data())}}},
          {"clientExtensionResults", nlohmann::json::object()}};
}

nlohmann::json SoftAuthenticator::get(const nlohmann::ordered_json& options,
                                      const std::string& origin, const Faults& f) {
  const auto cd = clientData("webauthn.get", options["challenge"], origin, f);
  // A count given by a fault is kept: after signCount 5 the next plain call reports 6.
  counter_ = f.signCount.value_or(counter_ + 1);
  const auto ad = authenticatorData(f.rpId.value_or(options["rpId"].get<std::string>()),
                                    f.flags.value_or(kUserPresent | kUserVerified), counter_, {});
  // What gets signed is the authenticator data followed by the client data's SHA-256: 37 + 32 = 69
  // bytes.
  std::vector<uint8_t> toSign = ad;
  const auto hash = sha256(cd.data(), cd.size());
  toSign.insert(toSign.end(), hash.begin(), hash.end());
  auto sig = sign(toSign, f.otherKeySigns);
  // Flips one bit after signing, so the length and the other fields stay as they were.
  if (f.badSignature) sig[sig.size() / 2] ^= 0x01;
  const std::string id = base64url(credentialId_);
  return {{"id", id},
          {"rawId", id},
          {"type", "public-key"},
          {"response",
           {{"clientDataJSON", base64url(cd)},
            {"authenticatorData", base64url(ad)},
            {"signature", base64url(sig)},
            {"userHandle", base64url(userHandle_)}}},
          {"clientExtensionResults", nlohmann::json::object()}};
}

}  // namespace vorby::webauthn::testing
