// Credential public keys as COSE_Key maps (RFC 9052, RFC 9053, RFC 8230) and
// the signatures they verify, on OpenSSL 3.
//
// Three algorithms, the ones the registration options offer: EdDSA with
// Ed25519 (-8), ECDSA with P-256 and SHA-256 (ES256, -7; signatures in DER, as
// WebAuthn carries them) and RSASSA-PKCS1-v1_5 with SHA-256 (RS256, -257).
// A key must say its algorithm, and its type and curve must fit it; a P-256
// point must lie on the curve, and an RSA modulus must have 2048 to 8192 bits
// (shorter ones are breakable, longer ones only cost time to verify).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webauthn/cbor.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vorby::webauthn {

enum class Algorithm : int { es256 = -7, edDsa = -8, rs256 = -257 };

// "ES256", "EdDSA", "RS256".
std::string_view algorithmName(Algorithm alg);

// A parsed public key; copies share the one OpenSSL key, which is never
// changed, so a key may be used from several threads at once.
struct PublicKey {
  Algorithm algorithm = Algorithm::es256;
  std::shared_ptr<EVP_PKEY> key;
};

// Reads a COSE_Key. Errors (kind invalid) name what is wrong: "COSE key: no
// algorithm (3)", "COSE key: algorithm -35 is not one of EdDSA (-8), ES256
// (-7), RS256 (-257)", "COSE key: the point is not on P-256", ...
Result<PublicKey> parseCoseKey(const cbor::Value& key);
// The same from the key's CBOR bytes, as stored with a credential.
Result<PublicKey> parseCoseKey(std::span<const uint8_t> bytes);

// Checks `signature` over `data` with the key's algorithm. Errors (kind
// invalid): "the signature does not verify".
Result<void> verifySignature(const PublicKey& key, std::span<const uint8_t> data,
                             std::span<const uint8_t> signature);

}  // namespace vorby::webauthn
