// Authenticator data (W3C WebAuthn, "Authenticator Data"): the bytes an
// authenticator signs, read from the attestation object at registration and
// from every assertion.
//
//   rpIdHash (32) | flags (1) | signCount (4, big-endian)
//   [ attested credential data: AAGUID (16) | idLength (2) | id | COSE key ]  when AT
//   [ extensions: one CBOR map ]                                             when ED
//
// Nothing says where the COSE key ends but the CBOR itself, so the key and the
// extensions are decoded in turn and what follows them must be nothing.
// Extensions are checked to be a well-formed map and otherwise skipped: the
// options ask for none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "webauthn/cose_key.h"

namespace vorby::webauthn {

// The flag bits.
inline constexpr uint8_t kUserPresent = 0x01, kUserVerified = 0x04, kBackupEligible = 0x08,
                         kBackupState = 0x10, kAttestedData = 0x40, kExtensionData = 0x80;

// Credential ids longer than this are refused (the limit WebAuthn sets).
inline constexpr size_t kMaxCredentialIdLength = 1023;

struct AttestedCredential {
  std::array<uint8_t, 16> aaguid{};
  std::vector<uint8_t> credentialId;
  std::vector<uint8_t> coseKey;  // the key's CBOR bytes as written, for storage
  PublicKey publicKey;
};

struct AuthenticatorData {
  std::array<uint8_t, 32> rpIdHash{};
  uint8_t flags = 0;
  uint32_t signCount = 0;
  std::optional<AttestedCredential> attested;  // set exactly when the AT flag is

  [[nodiscard]] bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

// Parses authenticator data. Errors (kind invalid) say what is wrong:
// "authenticator data: 20 bytes, fewer than the 37 of its fixed part",
// "authenticator data: a credential id of 2000 bytes is longer than 1023",
// "authenticator data: 3 bytes after the extensions", "authenticator data:
// COSE key: ...", ...
Result<AuthenticatorData> parseAuthenticatorData(std::span<const uint8_t> bytes);

}  // namespace vorby::webauthn
