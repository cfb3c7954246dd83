// A software authenticator and client in one, for tests: it answers the
// options registrationOptions() / authenticationOptions() write with the JSON
// a browser posts back (credential.toJSON()), signed with a real OpenSSL key
// of one of the three algorithms. Its Faults make the damaged answers an
// attacker or a broken authenticator would send.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "webauthn/cose_key.h"

namespace vorby::webauthn::testing {

struct Faults {
  std::optional<std::string> type;       // clientDataJSON's type
  std::optional<std::string> origin;     // clientDataJSON's origin
  std::optional<std::string> rpId;       // the RP ID hashed into the authenticator data
  std::optional<std::string> challenge;  // base64url, in place of the options' own
  bool crossOrigin = false;
  std::optional<uint8_t> flags;       // in place of UP | UV (| AT)
  std::optional<uint32_t> signCount;  // in place of the counter's next value
  bool badSignature = false;          // one bit of the signature flipped
  bool otherKeySigns = false;  // signed by a key of the same kind that is not the credential's
};

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(Algorithm alg);

  // Answers creation options (PublicKeyCredentialCreationOptionsJSON) from a
  // page at `origin`.
  nlohmann::json create(const nlohmann::ordered_json& options, const std::string& origin,
                        const Faults& faults = {});
  // Answers request options from a page at `origin`, with the counter stepped
  // by one.
  nlohmann::json get(const nlohmann::ordered_json& options, const std::string& origin,
                     const Faults& faults = {});

  const std::vector<uint8_t>& credentialId() const { return credentialId_; }
  const std::vector<uint8_t>& userHandle() const { return userHandle_; }
  // The credential public key as a COSE_Key.
  std::vector<uint8_t> coseKey() const;
  uint32_t signCount() const { return counter_; }

 private:
  std::vector<uint8_t> sign(const std::vector<uint8_t>& data, bool otherKey) const;
  std::vector<uint8_t> clientData(const std::string& type, const std::string& challenge,
                                  const std::string& origin, const Faults& f) const;

  Algorithm alg_;
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<EVP_PKEY> otherKey_;
  std::vector<uint8_t> credentialId_;
  std::vector<uint8_t> userHandle_;
  uint32_t counter_ = 0;
};

}  // namespace vorby::webauthn::testing
