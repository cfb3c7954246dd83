// The two WebAuthn ceremonies as the hub's routes run them (W3C WebAuthn
// Level 3, "Registering a New Credential" and "Verifying an Authentication
// Assertion"), as pure functions: the options a page passes to
// navigator.credentials.create() / get(), and the verification of what comes
// back. Storage of credentials and the choice of the challenge (see
// ChallengeBook) are the caller's.
//
// Both speak WebAuthn's JSON forms (binary fields in base64url), so a page can
// hand the options to PublicKeyCredential.parseCreationOptionsFromJSON() /
// parseRequestOptionsFromJSON() and post credential.toJSON() back.
//
// Policy: user verification is required (a passkey stands for a password and
// a second factor at once), discoverable credentials are preferred, and the
// algorithms are EdDSA, ES256 and RS256 in that order of preference.
// Attestation: the options ask for "none", so the hub makes no decision on an
// authenticator's make or model. An attestation object of format "none" must
// carry an empty statement. Any other format (a client that passes the
// authenticator's own attestation through) is accepted, and its statement is
// neither checked nor reported: the credential counts as unattested, exactly
// as with "none", and its public key, id and flags still come from the
// authenticator data, which is checked in full.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "webauthn/authenticator_data.h"
#include "webauthn/cose_key.h"
#include "webauthn/relying_party.h"

namespace vorby::webauthn {

// What the browser is told to wait for the user: the same five minutes a
// challenge is good for.
inline constexpr int64_t kCeremonyTimeoutMs = 5 * 60 * 1000;

// A new random user handle (32 bytes; WebAuthn allows up to 64). It names the
// user to authenticators and must carry nothing personal.
std::vector<uint8_t> newUserHandle();

struct UserEntity {
  std::vector<uint8_t> handle;
  std::string name;         // shown in the browser's account chooser
  std::string displayName;  // empty: the name
};

// PublicKeyCredentialCreationOptionsJSON. `exclude` lists the user's
// credential ids already registered, so an authenticator that holds one of
// them declines instead of making a second.
nlohmann::ordered_json registrationOptions(const RelyingParty& rp, const UserEntity& user,
                                           std::span<const uint8_t> challenge,
                                           const std::vector<std::vector<uint8_t>>& exclude = {});

// PublicKeyCredentialRequestOptionsJSON. With no `allow` the authenticator
// offers the user's discoverable credentials for the RP ID.
nlohmann::ordered_json authenticationOptions(const RelyingParty& rp,
                                             std::span<const uint8_t> challenge,
                                             const std::vector<std::vector<uint8_t>>& allow = {});

// The collected client data (clientDataJSON) the browser signs over.
struct ClientData {
  std::string type;  // "webauthn.create" or "webauthn.get"
  std::vector<uint8_t> challenge;
  std::string origin;
  bool crossOrigin = false;
};

// Parses clientDataJSON; the hub reads the challenge from it to take it from
// its ChallengeBook before verifying. Errors (kind invalid): "client data: not
// JSON", "client data: no challenge", ...
Result<ClientData> parseClientData(std::span<const uint8_t> json);

// RegistrationResponseJSON (credential.toJSON() after create()), decoded.
struct RegistrationResponse {
  std::vector<uint8_t> credentialId;  // rawId
  std::vector<uint8_t> clientDataJSON;
  std::vector<uint8_t> attestationObject;
};
Result<RegistrationResponse> parseRegistrationResponse(const nlohmann::json& json);

// AuthenticationResponseJSON (credential.toJSON() after get()), decoded.
struct AssertionResponse {
  std::vector<uint8_t> credentialId;  // rawId: the caller looks up the stored credential by it
  std::vector<uint8_t> clientDataJSON;
  std::vector<uint8_t> authenticatorData;
  std::vector<uint8_t> signature;
  std::optional<std::vector<uint8_t>> userHandle;
};
Result<AssertionResponse> parseAssertionResponse(const nlohmann::json& json);

struct VerifyOptions {
  // Off only to check published examples made without user verification.
  bool requireUserVerification = true;
};

// A registered credential, what the hub stores.
struct NewCredential {
  std::vector<uint8_t> id;
  std::vector<uint8_t> coseKey;  // parseCoseKey() reads it back
  Algorithm algorithm = Algorithm::es256;
  uint32_t signCount = 0;
  bool backupEligible = false;  // a synced passkey; fixed for the credential's life
  bool backupState = false;     // backed up now
  std::array<uint8_t, 16> aaguid{};
};

// Verifies a registration against the challenge issued for it. What is left
// to the caller, who holds the storage: refusing a credential id that is
// already registered (to anyone). Errors (kind
// invalid), each starting "registration: ": "registration: client data: type
// is \"webauthn.get\", not \"webauthn.create\"", "...: origin
// https://evil.example is not https://hub.example.org", "...: challenge does
// not match", "...: the authenticator data is for another relying party",
// "...: the user was not verified", ...
Result<NewCredential> verifyRegistration(const RelyingParty& rp, std::span<const uint8_t> challenge,
                                         const RegistrationResponse& response,
                                         const VerifyOptions& options = {});

// A credential as stored, what an assertion is checked against.
struct StoredCredential {
  std::vector<uint8_t> id;
  std::vector<uint8_t> coseKey;
  uint32_t signCount = 0;
  bool backupEligible = false;
  std::vector<uint8_t> userHandle;  // the owner's; empty: not checked
};

// What a verified sign-in changes: the hub stores the new counter and backup
// state with the credential.
struct VerifiedAssertion {
  uint32_t signCount = 0;
  bool backupState = false;
  bool userVerified = false;
};

// Verifies an assertion against the challenge issued for it and the stored
// credential, which the caller looked up by response.credentialId (and, when
// its options listed allowCredentials, found among them). Besides the checks
// of a registration: the signature over
// authenticatorData || SHA-256(clientDataJSON) with the stored key, and the
// signature counter: when the stored or the new one is not zero, a new value
// not above the stored one is refused, since a copy of the key may be in use
// elsewhere. Errors (kind invalid), each starting "sign-in: ": "sign-in:
// signature counter 5 is not above 7: the authenticator may be cloned",
// "sign-in: the signature does not verify", ...
Result<VerifiedAssertion> verifyAssertion(const RelyingParty& rp,
                                          std::span<const uint8_t> challenge,
                                          const AssertionResponse& response,
                                          const StoredCredential& credential,
                                          const VerifyOptions& options = {});

}  // namespace vorby::webauthn
