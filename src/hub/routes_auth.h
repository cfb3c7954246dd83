// The routes people sign in with, as JSON for a small page (binary fields in
// WebAuthn's JSON forms, so the page hands the options to
// PublicKeyCredential.parseCreationOptionsFromJSON() / parseRequestOptionsFromJSON()
// and posts credential.toJSON() back):
//
//   POST /api/auth/register/options  {"setup": SECRET}, or signed in: another passkey
//   POST /api/auth/register/verify   {"credential": …, "setup"?: SECRET, "label"?: TEXT}
//   POST /api/auth/login/options     (discoverable credentials: no user named)
//   POST /api/auth/login/verify      {"credential": …}; sets the session cookie
//   POST /api/auth/logout
//   GET  /api/auth/me
//   GET  /api/auth/passkeys, DELETE /api/auth/passkeys/<id>
//   GET  /api/auth/sessions, DELETE /api/auth/sessions/<id>
//
// A sign-up secret is the one of the link `/setup/<secret>` that the
// administration prints: good for one passkey, used up only by a registration
// that verifies (a failed try leaves it usable). The first passkey signs its
// user in. Challenges are single use, expiring and bound to their ceremony
// (a sign-up's challenge answers no signed-in registration, nor another
// user's); sign-ins and sign-up tries are limited per source address.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/router.h"
#include "hub/attempt_limiter.h"
#include "hub/store.h"
#include "hub/web_auth.h"
#include "sys/clock.h"
#include "webauthn/challenge_book.h"
#include "webauthn/relying_party.h"

namespace vorby::hub {

// Bodies of the sign-in routes: a credential's JSON is a few kilobytes.
inline constexpr size_t kMaxAuthBody = 64 * 1024;

// The body within `limit` as a JSON object, or the answer already sent
// (413, 400).
std::optional<nlohmann::json> readJsonObject(http::Exchange& ex, size_t limit);

class PasskeyRoutes {
 public:
  // Reads (or makes, at the first start) the key that user handles are
  // derived from. `limits` bound sign-ins and sign-up tries per source.
  static Result<std::unique_ptr<PasskeyRoutes>> open(Store& store, WebAuth& auth, sys::Clock& clock,
                                                     webauthn::RelyingParty rp,
                                                     AttemptLimits limits = {});

  // The routes; this object must outlive them.
  std::vector<http::Route> routes();

  // The user handle passkeys of `userId` carry: derived, so that it needs no
  // storage and says nothing about the user to an authenticator.
  std::vector<uint8_t> userHandle(int64_t userId) const;

 private:
  PasskeyRoutes(Store& store, WebAuth& auth, sys::Clock& clock, webauthn::RelyingParty rp,
                std::string handleKey, AttemptLimits limits);

  void registerOptions(http::Exchange& ex);
  void registerVerify(http::Exchange& ex);
  void loginOptions(http::Exchange& ex);
  void loginVerify(http::Exchange& ex);

  // The user a registration is for: the signed-in one, else the one of the
  // sign-up secret in the body. Answers the refusal and returns nullopt.
  struct Registrant {
    User user;
    std::string setup;  // the sign-up secret, when that is how
  };
  std::optional<Registrant> registrant(http::Exchange& ex, const std::optional<SignedIn>& who,
                                       const nlohmann::json& body);

  int64_t now() const;
  int64_t nowMs() const;

  Store& store_;
  WebAuth& auth_;
  sys::Clock& clock_;
  webauthn::RelyingParty rp_;
  std::string handleKey_;
  webauthn::ChallengeBook challenges_;
  AttemptLimiter signIns_;
  AttemptLimiter signups_;
};

}  // namespace vorby::hub
