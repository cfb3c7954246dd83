/*
 * Builds the JSON options for registering a passkey and for signing in with one, and turns the
 * browser's answer into a result or a refusal. An answer passes two stages: a parse function
 * decodes the JSON into raw byte fields, then verifyRegistration() or verifyAssertion() judges
 * those bytes against the relying party and the challenge. Both verifications share the client
 * data and authenticator data checks and then part: registration extracts a new credential,
 * sign-in checks a signature and a counter against a stored one. Nothing is kept between calls, so
 * the caller carries the challenge from options to verification.
 */
#include "webauthn/ceremony.h"

#include <openssl/sha.h>
#include <sodium.h>

#include "base/display_safe.h"
#include "base/json_depth.h"
#include "webauthn/base64url.h"
#include "webauthn/cbor.h"
#include "webauthn/random_bytes.h"
#include "webauthn/refusal.h"

namespace vorby::webauthn {
namespace {

// clientDataJSON holds a type, a challenge, an origin and a few flags: a few
// hundred bytes. Sixteen KiB leaves room for what a future browser adds.
constexpr size_t kMaxClientDataBytes = 16 * 1024;
// An attestation object of format "none" is the authenticator data and a few
// bytes; attestation statements with certificate chains reach a few KiB.
constexpr size_t kMaxAttestationObjectBytes = 64 * 1024;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// sodium_memcmp() takes a single length and compares in constant time, so the sizes must be
// compared first: a shorter b would otherwise be read past its end.
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

nlohmann::ordered_json descriptors(const std::vector<std::vector<uint8_t>>& ids) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& id : ids) out.push_back({{"type", "public-key"}, {"id", base64url(id)}});
  return out;
}

// A base64url member of a JSON object, decoded.
Result<std::vector<uint8_t>> binaryMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  // find() on a value that is not an object gives end(), and the string check has to come before
  // get_ref(), which throws on another type.
  if (it == obj.end() || !it->is_string()) return refuse("no {}", name);
  auto bytes = fromBase64url(it->get_ref<const std::string&>());
  if (!bytes) return refuse("{} is not base64url", name);
  return bytes;
}

// The members every PublicKeyCredential's JSON form shares: type, id, rawId.
Result<std::vector<uint8_t>> credentialHead(const nlohmann::json& json) {
  if (!json.is_object()) return refuse("not a JSON object");
  auto type = json.find("type");
  if (type == json.end() || *type != "public-key") return refuse("type is not \"public-key\"");
  auto raw = binaryMember(json, "rawId");
  if (!raw) return raw;
  auto id = json.find("id");
  // The comparison is of text, against a fresh encoding of the decoded rawId, so an id spelled
  // another way is refused even if it would decode to the same bytes.
  if (id == json.end() || !id->is_string() || *id != base64url(*raw)) {
    return refuse("id is not the base64url of rawId");
  }
  if (raw->empty()) return refuse("rawId is empty");
  // Both parse functions index json["response"] on the strength of this check; on a const JSON
  // value, operator[] with a missing key is undefined behavior.
  if (!json.contains("response") || !json["response"].is_object()) return refuse("no response");
  return raw;
}

// The checks of the client data both ceremonies share.
Result<void> checkClientData(const ClientData& cd, std::string_view type, const RelyingParty& rp,
                             std::span<const uint8_t> challenge) {
  // What the client sent is quoted with its control characters escaped: these
  // messages reach logs.
  if (cd.type != type)
    return refuse("client data: type is {}, not \"{}\"", quotedSafe(cd.type), type);
  if (!sameBytes(cd.challenge, challenge)) return refuse("client data: challenge does not match");
  // A match of the whole string, scheme and port included: an origin that spells out a port does
  // not equal one without it.
  if (cd.origin != rp.origin)
    return refuse("client data: origin {} is not {}", quotedSafe(cd.origin), rp.origin);
  // parseClientData() leaves this false when the member is absent, so only an explicit true is
  // refused.
  if (cd.crossOrigin) return refuse("client data: made in a cross-origin frame");
  return {};
}

// The checks of the authenticator data both ceremonies share.
Result<void> checkAuthenticatorData(const AuthenticatorData& ad, const RelyingParty& rp,
                                    const VerifyOptions& options) {
  const auto want = sha256(std::span(reinterpret_cast<const uint8_t*>(rp.id.data()), rp.id.size()));
  if (!sameBytes(ad.rpIdHash, want))
    return refuse("the authenticator data is for another relying party");
  if (!ad.has(kUserPresent)) return refuse("the user was not present");
  if (options.requireUserVerification && !ad.has(kUserVerified))
    return refuse("the user was not verified");
  // Of the four flag pairs only BS without BE is refused: a credential that may not be backed up
  // cannot be backed up now.
  if (ad.has(kBackupState) && !ad.has(kBackupEligible)) {
    return refuse("backed up (BS) but not backup eligible (BE)");
  }
  return {};
}

Result<NewCredential> registration(const RelyingParty& rp, std::span<const uint8_t> challenge,
                                   const RegistrationResponse& response,
                                   const VerifyOptions& options) {
  auto cd = parseClientData(response.clientDataJSON);
  if (!cd) return std::unexpected(cd.error());
  if (auto ok = checkClientData(*cd, "webauthn.create", rp, challenge); !ok) {
    return std::unexpected(ok.error());
  }

  if (response.attestationObject.size() > kMaxAttestationObjectBytes) {
    return refuse("attestation object: {} bytes, over the limit of {}",
                  response.attestationObject.size(), kMaxAttestationObjectBytes);
  }
  auto att = cbor::decode(response.attestationObject);
  if (!att) return wrapErr(att, "attestation object");
  if (att->type != cbor::Type::map) return refuse("attestation object: not a map");
  // find() gives null for a missing key, so each pointer is tested before its type. They point
  // into att, which has to stay alive and unchanged while they are used.
  const cbor::Value* fmt = att->find("fmt");
  const cbor::Value* stmt = att->find("attStmt");
  const cbor::Value* authData = att->find("authData");
  if (!fmt || fmt->type != cbor::Type::text) return refuse("attestation object: no fmt");
  if (!stmt || stmt->type != cbor::Type::map) return refuse("attestation object: no attStmt map");
  if (!authData || authData->type != cbor::Type::bytes)
    return refuse("attestation object: no authData");
  if (fmt->text == "none" && !stmt->entries.empty()) {
    return refuse("attestation object: format \"none\" with a statement");
  }

  auto ad = parseAuthenticatorData(authData->bytes);
  if (!ad) return std::unexpected(ad.error());
  if (auto ok = checkAuthenticatorData(*ad, rp, options); !ok) return std::unexpected(ok.error());
  if (!ad->attested) return refuse("the authenticator data holds no credential");
  // The id reported in the JSON and the one held next to the public key must agree: the caller
  // sees the first in the response and receives the second to store.
  if (!sameBytes(ad->attested->credentialId, response.credentialId)) {
    return refuse("rawId is not the credential id in the authenticator data");
  }
  NewCredential out;
  out.id = ad->attested->credentialId;
  out.coseKey = ad->attested->coseKey;
  out.algorithm = ad->attested->publicKey.algorithm;
  out.signCount = ad->signCount;
  out.backupEligible = ad->has(kBackupEligible);
  out.backupState = ad->has(kBackupState);
  out.aaguid = ad->attested->aaguid;
  return out;
}

Result<VerifiedAssertion> assertion(const RelyingParty& rp, std::span<const uint8_t> challenge,
                                    const AssertionResponse& response,
                                    const StoredCredential& credential,
                                    const VerifyOptions& options) {
  if (!sameBytes(response.credentialId, credential.id))
    return refuse("another credential answered");
  // The handles are compared only when both sides have one: an absent or empty handle in the
  // response, or an empty stored one, skips the check.
  if (response.userHandle && !response.userHandle->empty() && !credential.userHandle.empty() &&
      !sameBytes(*response.userHandle, credential.userHandle)) {
    return refuse("the user handle is not the credential owner's");
  }
  auto cd = parseClientData(response.clientDataJSON);
  if (!cd) return std::unexpected(cd.error());
  if (auto ok = checkClientData(*cd, "webauthn.get", rp, challenge); !ok)
    return std::unexpected(ok.error());

  auto ad = parseAuthenticatorData(response.authenticatorData);
  if (!ad) return std::unexpected(ad.error());
  if (auto ok = checkAuthenticatorData(*ad, rp, options); !ok) return std::unexpected(ok.error());
  // Compared in both directions: eligibility gained is refused just like eligibility lost, because
  // the flag is fixed when the credential is made.
  if (ad->has(kBackupEligible) != credential.backupEligible) {
    return refuse("backup eligibility (BE) changed since registration");
  }

  auto key = parseCoseKey(credential.coseKey);
  if (!key) return wrapErr(key, "stored credential");
  // The signature covers the authenticator data followed by the hash of clientDataJSON, for
  // example 37 + 32 = 69 bytes. The hash must run over the bytes as received: serializing the
  // parsed ClientData again could change spacing or member order, and with them the hash.
  std::vector<uint8_t> signedData(response.authenticatorData);
  const auto clientHash = sha256(response.clientDataJSON);
  signedData.insert(signedData.end(), clientHash.begin(), clientHash.end());
  if (auto ok = verifySignature(*key, signedData, response.signature); !ok)
    return std::unexpected(ok.error());

  // Comes after the signature, since until then the new counter is only the client's claim. Both
  // zero passes, for authenticators that keep no counter. With 7 stored, 8 passes while 7, 5 and 0
  // are refused; with 0 stored, a nonzero value passes.
  if ((ad->signCount != 0 || credential.signCount != 0) && ad->signCount <= credential.signCount) {
    return refuse("signature counter {} is not above {}: the authenticator may be cloned",
                  ad->signCount, credential.signCount);
  }
  return VerifiedAssertion{ad->signCount, ad->has(kBackupState), ad->has(kUserVerified)};
}

}  // namespace

std::vector<uint8_t> newUserHandle() { return randomBytes(32); }

nlohmann::ordered_json registrationOptions(const RelyingParty& rp, const UserEntity& user,
                                           std::span<const uint8_t> challenge,
                                           const std::vector<std::vector<uint8_t>>& exclude) {
  auto params = nlohmann::ordered_json::array();
  // The enumerator's own number goes out as alg, so the values of Algorithm must stay the COSE
  // algorithm numbers that browsers expect.
  for (Algorithm alg : {Algorithm::edDsa, Algorithm::es256, Algorithm::rs256}) {
    params.push_back({{"type", "public-key"}, {"alg", static_cast<int>(alg)}});
  }
  // userVerification goes with the default of VerifyOptions: if this asked for less, a user who
  // was not verified could finish the browser's prompt and then be refused by
  // verifyRegistration().
  return {
      {"rp", {{"name", rp.name}, {"id", rp.id}}},
      {"user",
       {{"id", base64url(user.handle)},
        {"name", user.name},
        {"displayName", user.displayName.empty() ? user.name : user.displayName}}},
      {"challenge", base64url(challenge)},
      {"pubKeyCredParams", params},
      {"timeout", kCeremonyTimeoutMs},
      {"excludeCredentials", descriptors(exclude)},
      {"authenticatorSelection",
       {{"residentKey", "preferred"},
        {"requireResidentKey", false},
        {"userVerification", "required"}}},
      {"attestation", "none"},
  };
}

nlohmann::ordered_json authenticationOptions(const RelyingParty& rp,
                                             std::span<const uint8_t> challenge,
                                             const std::vector<std::vector<uint8_t>>& allow) {
  return {
      {"challenge", base64url(challenge)},      {"timeout", kCeremonyTimeoutMs},  {"rpId", rp.id},
      {"allowCredentials", descriptors(allow)}, {"userVerification", "required"},
  };
}

// Checks form only. The type, challenge and origin it returns are still the client's claims until
// checkClientData() compares them with what was expected.
Result<ClientData> parseClientData(std::span<const uint8_t> json) {
  if (json.size() > kMaxClientDataBytes) {
    return refuse("client data: {} bytes, over the limit of {}", json.size(), kMaxClientDataBytes);
  }
  auto doc = parseJsonLimited(
      std::string_view(reinterpret_cast<const char*>(json.data()), json.size()), "client data");
  if (!doc) return std::unexpected(Error{doc.error().message, ErrorKind::invalid});
  if (!doc->is_object()) return refuse("client data: not a JSON object");
  ClientData out;
  // A missing member and one of another type get the same refusal; testing is_string() first keeps
  // get() from throwing.
  auto text = [&](const char* name) -> Result<std::string> {
    auto it = doc->find(name);
    if (it == doc->end() || !it->is_string()) return refuse("client data: no {}", name);
    return it->get<std::string>();
  };
  auto type = text("type");
  if (!type) return std::unexpected(type.error());
  auto challenge = text("challenge");
  if (!challenge) return std::unexpected(challenge.error());
  auto origin = text("origin");
  if (!origin) return std::unexpected(origin.error());
  auto bytes = fromBase64url(*challenge);
  if (!bytes) return refuse("client data: the challenge is not base64url");
  out.type = std::move(*type);
  out.challenge = std::move(*bytes);
  out.origin = std::move(*origin);
  // An absent member counts as false, but one of another type, such as the string "true", is
  // refused rather than taken for false.
  if (auto it = doc->find("crossOrigin"); it != doc->end()) {
    if (!it->is_boolean()) return refuse("client data: crossOrigin is not a boolean");
    out.crossOrigin = it->get<bool>();
  }
  return out;
}

Result<RegistrationResponse> parseRegistrationResponse(const nlohmann::json& json) {
  auto id = credentialHead(json);
  if (!id) return wrapErr(id, "registration");
  const auto& r = json["response"];
  auto cd = binaryMember(r, "clientDataJSON");
  if (!cd) return wrapErr(cd, "registration");
  auto att = binaryMember(r, "attestationObject");
  if (!att) return wrapErr(att, "registration");
  // The three members are all byte vectors, so the order here must follow the struct's: swapping
  // two of them would still compile.
  return RegistrationResponse{std::move(*id), std::move(*cd), std::move(*att)};
}

Result<AssertionResponse> parseAssertionResponse(const nlohmann::json& json) {
  auto id = credentialHead(json);
  if (!id) return wrapErr(id, "sign-in");
  const auto& r = json["response"];
  AssertionResponse out;
  out.credentialId = std::move(*id);
  for (auto [name, into] : {std::pair{"clientDataJSON", &out.clientDataJSON},
                            std::pair{"authenticatorData", &out.authenticatorData},
                            std::pair{"signature", &out.signature}}) {
    auto bytes = binaryMember(r, name);
    if (!bytes) return wrapErr(bytes, "sign-in");
    *into = std::move(*bytes);
  }
  // A null userHandle is treated as absent and leaves the optional empty; another value that is
  // not a string is refused.
  if (auto it = r.find("userHandle"); it != r.end() && !it->is_null()) {
    auto handle = binaryMember(r, "userHandle");
    if (!handle) return wrapErr(handle, "sign-in");
    out.userHandle = std::move(*handle);
  }
  return out;
}

Result<NewCredential> verifyRegistration(const RelyingParty& rp, std::span<const uint8_t> challenge,
                                         const RegistrationResponse& response,
                                         const VerifyOptions& options) {
  auto r = registration(rp, challenge, response, options);
  // Adding the prefix here covers each early return of registration(): "client data: challenge
  // does not match" becomes "registration: client data: challenge does not match".
  if (!r) return wrapErr(r, "registration");
  return r;
}

Result<VerifiedAssertion> verifyAssertion(const RelyingParty& rp,
                                          std::span<const uint8_t> challenge,
                                          const AssertionResponse& response,
                                          const StoredCredential& credential,
                                          const VerifyOptions& options) {
  auto r = assertion(rp, challenge, response, credential, options);
  if (!r) return wrapErr(r, "sign-in");
  return r;
}

}  // namespace vorby::webauthn
