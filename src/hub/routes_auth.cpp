/*
 * Serves passkey registration, sign-in and sign-out, and lets signed-in users list and remove
 * their passkeys and web sessions. Registration and sign-in each take two requests: the options
 * call issues a challenge for a named ceremony, and the verify call must present that challenge
 * with the browser's response before anything is stored or a session starts. Registration works
 * for a signed-in user adding a passkey or for the holder of a sign-up link, and registrant()
 * settles which. Handlers write their own error answers and return at the first failure, so the
 * order of the checks decides what a failed request has already used up.
 */
#include "hub/routes_auth.h"

#include <sodium.h>

#include <charconv>

#include "base/json_depth.h"
#include "base/rfc3339.h"
#include "http/answer.h"
#include "hub/routes_device.h"
#include "hub/secret_token.h"
#include "webauthn/base64url.h"
#include "webauthn/ceremony.h"
#include "webauthn/random_bytes.h"

namespace vorby::hub {

namespace {

using http::Exchange;
using nlohmann::json;

// The name is part of the stored data: under another name open() would find no key, make a new one
// and so change every user's handle.
constexpr std::string_view kHandleKeySetting = "passkey_user_handle_key";
// Used both to register the delete route and to cut the id out of the path, so the two cannot
// drift apart. The same goes for the sessions prefix.
constexpr std::string_view kPasskeysPrefix = "/api/auth/passkeys/";
constexpr std::string_view kSessionsPrefix = "/api/auth/sessions/";
constexpr std::string_view kTooMany = "too many attempts: try again in a minute";
constexpr std::string_view kBadSetup = "sign-up link unknown, used or expired";

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Zero stands for a time that was never set and becomes null, as for a passkey not used yet.
// Stored times are in seconds, the formatter takes milliseconds.
json timeJson(int64_t unixSec) {
  return unixSec == 0 ? json(nullptr) : json(formatRFC3339Millis(unixSec * 1000));
}

json userJson(const User& u) { return {{"id", u.id}, {"name", u.name}, {"owner", u.owner}}; }

// A string member of the body; empty when absent or not a string.
std::string member(const json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The decimal id after `prefix` in the request path; nullopt when it is not one.
std::optional<int64_t> idAfter(std::string_view path, std::string_view prefix) {
  // The path must be at least as long as the prefix, or substr throws.
  std::string_view rest = path.substr(prefix.size());
  int64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // The whole rest must be a positive number: "12" gives 12, while "", "12/x", "-3", "0" and a
  // number too large for 64 bits give nullopt.
  if (ec != std::errc() || end != rest.data() + rest.size() || id <= 0) return std::nullopt;
  return id;
}

// Names what a challenge was issued for, such as "signup:7" or "user:7". The options and verify
// calls must build the same name, so a challenge issued for adding a passkey does not serve a
// sign-up, nor one user's serve another.
webauthn::Ceremony registrationCeremony(int64_t userId, bool signup) {
  return webauthn::Ceremony::registrationFor(
      fmt::format("{}:{}", signup ? "signup" : "user", userId));
}

}  // namespace

// Nullopt means the error has been answered already, so the caller just returns. An empty body
// counts as an empty object, which lets a client post to the login options without one.
std::optional<json> readJsonObject(Exchange& ex, size_t limit) {
  auto b = http::bodyOrAnswer(ex, limit);
  if (!b) return std::nullopt;
  if (b->empty()) return json::object();
  auto j = parseJsonLimited(*b, "request body");
  if (!j) {
    http::ctrlErr(ex, http::status::bad_request, j.error().message);
    return std::nullopt;
  }
  if (!j->is_object()) {
    http::ctrlErr(ex, http::status::bad_request, "request body: not a JSON object");
    return std::nullopt;
  }
  return std::move(*j);
}

// Loads the key behind the user handles, or makes and saves one on first use, so that handles stay
// the same across restarts.
Result<std::unique_ptr<PasskeyRoutes>> PasskeyRoutes::open(Store& store, WebAuth& auth,
                                                           sys::Clock& clock,
                                                           webauthn::RelyingParty rp,
                                                           AttemptLimits limits) {
  auto saved = store.setting(std::string(kHandleKeySetting));
  if (!saved) return wrapErr(saved, "passkeys");
  std::string key;
  if (*saved) {
    auto k = webauthn::fromBase64url(**saved);
    // A damaged key stops the start instead of being replaced: a fresh one would give existing
    // users handles that differ from those their passkeys were made with.
    if (!k || k->size() != crypto_auth_hmacsha256_KEYBYTES) {
      return failAs(ErrorKind::internal, "passkeys: the stored user handle key is damaged");
    }
    key = text(*k);
  } else {
    auto k = webauthn::randomBytes(crypto_auth_hmacsha256_KEYBYTES);
    // Saved before any handle is made from it; a key that failed to save would be gone at the next
    // start, and its handles with it.
    if (auto r = store.setSetting(std::string(kHandleKeySetting), webauthn::base64url(k)); !r) {
      return wrapErr(r, "passkeys");
    }
    key = text(k);
  }
  return std::unique_ptr<PasskeyRoutes>(
      new PasskeyRoutes(store, auth, clock, std::move(rp), std::move(key), limits));
}

// Sign-ins and sign-ups are counted by separate limiters with the same limits, so attempts at one
// do not use up the other.
PasskeyRoutes::PasskeyRoutes(Store& store, WebAuth& auth, sys::Clock& clock,
                             webauthn::RelyingParty rp, std::string handleKey, AttemptLimits limits)
    : store_(store),
      auth_(auth),
      clock_(clock),
      rp_(std::move(rp)),
      handleKey_(std::move(handleKey)),
      signIns_(limits),
      signups_(limits) {}

// Wall-clock seconds, for times that are stored or compared with stored ones. Challenges and
// attempt limits use nowMs() instead, a monotonic clock that setting the system time does not
// move. The two must not be mixed.
int64_t PasskeyRoutes::now() const { return clock_.nowUnixNanos() / 1'000'000'000; }
int64_t PasskeyRoutes::nowMs() const { return clock_.monotonicMillis(); }

// HMAC-SHA256 of "user:<id>" under the stored key, 32 bytes. The handle is not saved anywhere:
// sign-in computes it again, so both the key and this text must stay as they are for existing
// passkeys to match. It also keeps the plain user id out of what the authenticator stores.
std::vector<uint8_t> PasskeyRoutes::userHandle(int64_t userId) const {
  std::string in = fmt::format("user:{}", userId);
  std::vector<uint8_t> out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(handleKey_.data()),
                              handleKey_.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(in.data()), in.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// Decides whose passkey is being registered. A sign-up token in the body wins over a session, so a
// signed-in browser that opens a sign-up link registers for the link's user. In the result an
// empty `setup` means a signed-in user, and callers branch on that. Nullopt means the request has
// been answered.
std::optional<PasskeyRoutes::Registrant> PasskeyRoutes::registrant(
    Exchange& ex, const std::optional<SignedIn>& who, const json& body) {
  std::string setup = member(body, "setup");
  if (setup.empty()) {
    if (!who) {
      http::ctrlErr(ex, http::status::unauthorized, "not signed in");
      return std::nullopt;
    }
    return Registrant{who->user, {}};
  }
  // Asked before the lookup, so wrong tokens count as attempts too. Both registration calls come
  // through here, so one sign-up asks the limiter twice. Signed-in users adding a passkey are not
  // limited.
  if (!signups_.allow(peerAddress(ex.clientFd()), nowMs())) {
    http::ctrlErr(ex, http::status::too_many_requests, kTooMany);
    return std::nullopt;
  }
  // Only looks the link up and leaves it usable, since the options and verify calls both need it.
  // The store is searched by the token's hash, not the token itself.
  auto c = store_.credentialByHash(CredentialKind::signup, hashSecret(setup), now());
  if (!c) {
    http::ctrlError(ex, c.error());
    return std::nullopt;
  }
  std::optional<User> u;
  if (*c) {
    auto found = store_.userById((*c)->userId);
    if (!found) {
      http::ctrlError(ex, found.error());
      return std::nullopt;
    }
    u = *found;
  }
  // Reached both when no valid link was found and when its user no longer exists; the answer does
  // not tell them apart.
  if (!u) {
    http::ctrlErr(ex, http::status::unauthorized, kBadSetup);
    return std::nullopt;
  }
  return Registrant{*u, setup};
}

void PasskeyRoutes::registerOptions(Exchange& ex) {
  auto signedIn = auth_.admit(ex, Access::anyone);
  if (!signedIn) return;
  auto body = readJsonObject(ex, kMaxAuthBody);
  if (!body) return;
  auto who = registrant(ex, *signedIn, *body);
  if (!who) return;
  auto existing = store_.passkeysOf(who->user.id);
  if (!existing) return http::ctrlError(ex, existing.error());
  // Lets the browser refuse an authenticator that already holds one of this user's passkeys,
  // before anything is sent to verify.
  std::vector<std::vector<uint8_t>> exclude;
  for (const auto& p : *existing) exclude.push_back(bytes(p.credentialId));
  auto challenge =
      challenges_.issue(registrationCeremony(who->user.id, !who->setup.empty()), nowMs());
  webauthn::UserEntity entity{userHandle(who->user.id), who->user.name, {}};
  http::ctrlJSON(ex, http::status::ok,
                 webauthn::registrationOptions(rp_, entity, challenge, exclude));
}

// The order matters: parse, take the challenge, verify, look for a duplicate, use up the link,
// save the passkey, start the session. A sign-up link therefore survives failures in the steps
// before it is used.
void PasskeyRoutes::registerVerify(Exchange& ex) {
  // A sign-up answers with the new session's cookie, which a renewed one must not hide.
  auto signedIn = auth_.admit(ex, Access::anyone, false);
  if (!signedIn) return;
  auto body = readJsonObject(ex, kMaxAuthBody);
  if (!body) return;
  auto who = registrant(ex, *signedIn, *body);
  if (!who) return;
  auto credential = body->find("credential");
  if (credential == body->end()) {
    return http::ctrlErr(ex, http::status::bad_request, "registration: no credential");
  }
  auto response = webauthn::parseRegistrationResponse(*credential);
  if (!response) return http::ctrlError(ex, response.error());
  auto client = webauthn::parseClientData(response->clientDataJSON);
  if (!client) return http::ctrlError(ex, client.error().wrap("registration"));
  // The challenge is read from the client's own data, so it means nothing until take() confirms
  // that it was issued for this user and this kind of registration.
  if (auto r = challenges_.take(client->challenge,
                                registrationCeremony(who->user.id, !who->setup.empty()), nowMs());
      !r) {
    return http::ctrlErr(ex, http::status::unauthorized, "registration: " + r.error().message);
  }
  auto made = webauthn::verifyRegistration(rp_, client->challenge, *response);
  if (!made) return http::ctrlErr(ex, http::status::unauthorized, made.error().message);
  // Checked before the link is taken, so that offering a passkey which is already registered does
  // not spend the link.
  auto taken = store_.passkeyByCredentialId(text(made->id));
  if (!taken) return http::ctrlError(ex, taken.error());
  if (*taken) {
    return http::ctrlErr(ex, http::status::conflict,
                         "registration: this passkey is registered already");
  }
  if (!who->setup.empty()) {
    // The link is used up only now, by a registration that verified; of two
    // racing ones only the first gets it.
    auto user = store_.takeCredential(CredentialKind::signup, hashSecret(who->setup), now());
    if (!user) return http::ctrlError(ex, user.error());
    // registrant() found the link valid earlier, but it may have been used or have expired since.
    // Any id other than the expected one gets the same answer as a bad link.
    if (*user != who->user.id) {
      return http::ctrlErr(ex, http::status::unauthorized, kBadSetup);
    }
  }
  std::string label = member(*body, "label").substr(0, 100);
  auto added = store_.addPasskey(Passkey{.userId = who->user.id,
                                         .credentialId = text(made->id),
                                         .publicKey = text(made->coseKey),
                                         .signCount = made->signCount,
                                         .backupEligible = made->backupEligible,
                                         .backedUp = made->backupState,
                                         .label = label.empty() ? "passkey" : label,
                                         .createdAt = now()});
  if (!added) return http::ctrlError(ex, added.error().wrap("registration"));
  // Only a sign-up needs a session; a user adding a passkey has one. It starts after the passkey
  // is saved, so a failed save leaves nobody signed in.
  if (!who->setup.empty()) {
    auto cookie =
        auth_.startSession(who->user.id, ex.header("User-Agent"), peerAddress(ex.clientFd()));
    if (!cookie) return http::ctrlError(ex, cookie.error());
    ex.setDefaultHeader("Set-Cookie", *cookie);
  }
  http::ctrlJSON(ex, http::status::ok,
                 json{{"user", userJson(who->user)}, {"passkey", json{{"id", added->id}}}});
}

// Asks for no user name and sends no list of credentials, so the challenge belongs to no user.
// loginVerify learns who it is from the passkey that answers.
void PasskeyRoutes::loginOptions(Exchange& ex) {
  auto who = auth_.admit(ex, Access::anyone);
  if (!who) return;
  auto body = readJsonObject(ex, kMaxAuthBody);
  if (!body) return;
  auto challenge = challenges_.issue(webauthn::Ceremony::signIn(), nowMs());
  http::ctrlJSON(ex, http::status::ok, webauthn::authenticationOptions(rp_, challenge));
}

void PasskeyRoutes::loginVerify(Exchange& ex) {
  auto who = auth_.admit(ex, Access::anyone, false);
  if (!who) return;
  // Comes before the body is read, so malformed requests count as attempts as well.
  if (!signIns_.allow(peerAddress(ex.clientFd()), nowMs())) {
    return http::ctrlErr(ex, http::status::too_many_requests, kTooMany);
  }
  auto body = readJsonObject(ex, kMaxAuthBody);
  if (!body) return;
  auto credential = body->find("credential");
  if (credential == body->end()) {
    return http::ctrlErr(ex, http::status::bad_request, "sign-in: no credential");
  }
  auto response = webauthn::parseAssertionResponse(*credential);
  if (!response) return http::ctrlError(ex, response.error());
  auto client = webauthn::parseClientData(response->clientDataJSON);
  if (!client) return http::ctrlError(ex, client.error().wrap("sign-in"));
  // Has to succeed before the signature is looked at: a response recorded earlier carries a valid
  // signature, and only the challenge ties it to this sign-in.
  if (auto r = challenges_.take(client->challenge, webauthn::Ceremony::signIn(), nowMs()); !r) {
    return http::ctrlErr(ex, http::status::unauthorized, "sign-in: " + r.error().message);
  }
  auto passkey = store_.passkeyByCredentialId(text(response->credentialId));
  if (!passkey) return http::ctrlError(ex, passkey.error());
  if (!*passkey) return http::ctrlErr(ex, http::status::unauthorized, "sign-in: unknown passkey");
  const Passkey& p = **passkey;
  // The public key and the handle come from the store and the server's key, not from the request.
  // The counter is cast because WebAuthn sign counts are 32 bits wide.
  webauthn::StoredCredential stored{.id = bytes(p.credentialId),
                                    .coseKey = bytes(p.publicKey),
                                    .signCount = static_cast<uint32_t>(p.signCount),
                                    .backupEligible = p.backupEligible,
                                    .userHandle = userHandle(p.userId)};
  auto verified = webauthn::verifyAssertion(rp_, client->challenge, *response, stored);
  if (!verified) return http::ctrlErr(ex, http::status::unauthorized, verified.error().message);
  // Passes the counter read above along with the new one, so the store can tell if it changed in
  // between. If two sign-ins both read 5 and the first stores 6, the second still expects 5 and
  // gets false.
  auto recorded = store_.recordPasskeyUse(p.id, p.signCount, verified->signCount, now());
  if (!recorded) return http::ctrlError(ex, recorded.error());
  if (!*recorded) {
    // Another sign-in with this passkey moved its counter meanwhile: one of
    // the two is a copy's.
    return http::ctrlErr(ex, http::status::unauthorized,
                         "sign-in: the passkey was used at the same time elsewhere");
  }
  auto user = store_.userById(p.userId);
  if (!user) return http::ctrlError(ex, user.error());
  // Worded like a passkey that was not found, and checked before a session is started for the id.
  if (!*user) return http::ctrlErr(ex, http::status::unauthorized, "sign-in: unknown passkey");
  auto cookie = auth_.startSession(p.userId, ex.header("User-Agent"), peerAddress(ex.clientFd()));
  if (!cookie) return http::ctrlError(ex, cookie.error());
  ex.setDefaultHeader("Set-Cookie", *cookie);
  http::ctrlJSON(ex, http::status::ok, json{{"user", userJson(**user)}});
}

// The handlers capture `this`, so the object must outlive the routes it returns.
std::vector<http::Route> PasskeyRoutes::routes() {
  // Wraps a handler so that it runs only for an admitted user and receives that user. Without one
  // the handler is skipped.
  auto signedIn = [this](auto f) {
    return [this, f](Exchange& ex) {
      if (auto who = auth_.admit(ex, Access::signedIn)) f(ex, **who);
    };
  };
  return {
      {http::verb::post, "/api/auth/register/options",
       [this](Exchange& ex) { registerOptions(ex); }},
      {http::verb::post, "/api/auth/register/verify", [this](Exchange& ex) { registerVerify(ex); }},
      {http::verb::post, "/api/auth/login/options", [this](Exchange& ex) { loginOptions(ex); }},
      {http::verb::post, "/api/auth/login/verify", [this](Exchange& ex) { loginVerify(ex); }},
      {http::verb::post, "/api/auth/logout",
       [this](Exchange& ex) {
         // Admits anyone, so a browser whose session has already ended can still have its cookie
         // cleared.
         auto who = auth_.admit(ex, Access::anyone, false);
         if (!who) return;
         // A request authenticated by another kind of credential, such as an access token, does
         // not revoke that credential by logging out.
         if (*who && (*who)->kind == CredentialKind::webSession) {
           if (auto r = store_.revokeCredential((*who)->user.id, (*who)->credentialId); !r) {
             // Returns before the cookie is cleared, so the browser keeps it and can try again
             // while the session is still live.
             return http::ctrlError(ex, r.error());
           }
         }
         ex.setDefaultHeader("Set-Cookie", auth_.clearCookie());
         http::ctrlJSON(ex, http::status::ok, json::object());
       }},
      {http::verb::get, "/api/auth/me", signedIn([](Exchange& ex, const SignedIn& who) {
         http::ctrlJSON(ex, http::status::ok, json{{"user", userJson(who.user)}});
       })},
      {http::verb::get, "/api/auth/passkeys", signedIn([this](Exchange& ex, const SignedIn& who) {
         auto list = store_.passkeysOf(who.user.id);
         if (!list) return http::ctrlError(ex, list.error());
         json out = json::array();
         for (const auto& p : *list) {
           out.push_back({{"id", p.id},
                          {"label", p.label},
                          {"created_at", timeJson(p.createdAt)},
                          {"last_used_at", timeJson(p.lastUsedAt)},
                          {"backup_eligible", p.backupEligible},
                          {"backed_up", p.backedUp}});
         }
         http::ctrlJSON(ex, http::status::ok, json{{"passkeys", out}});
       })},
      {http::verb::delete_, std::string(kPasskeysPrefix),
       signedIn([this](Exchange& ex, const SignedIn& who) {
         auto id = idAfter(ex.path(), kPasskeysPrefix);
         if (!id) return http::ctrlErr(ex, http::status::not_found, "no such passkey");
         // The user's id goes with the passkey's, so removal is asked for on this user's behalf.
         // An id that is not found gets the same 404 as one that is malformed.
         if (auto r = store_.removePasskey(who.user.id, *id); !r) {
           return r.error().kind == ErrorKind::notFound
                      ? http::ctrlErr(ex, http::status::not_found, "no such passkey")
                      : http::ctrlError(ex, r.error());
         }
         http::ctrlJSON(ex, http::status::ok, json::object());
       }),
       false, true},
      {http::verb::get, "/api/auth/sessions", signedIn([this](Exchange& ex, const SignedIn& who) {
         auto list = store_.credentialsOf(who.user.id, CredentialKind::webSession);
         if (!list) return http::ctrlError(ex, list.error());
         int64_t t = now();
         json out = json::array();
         for (const auto& c : *list) {
           // Zero means no expiry. A session whose expiry equals the current second already counts
           // as ended.
           if (c.expiresAt != 0 && c.expiresAt <= t) continue;
           out.push_back(
               {{"id", c.id},
                {"label", c.label},
                {"address", c.address},
                {"created_at", timeJson(c.createdAt)},
                {"expires_at", timeJson(c.expiresAt)},
                {"last_used_at", timeJson(c.lastUsedAt)},
                {"current", who.kind == CredentialKind::webSession && who.credentialId == c.id}});
         }
         http::ctrlJSON(ex, http::status::ok, json{{"sessions", out}});
       })},
      {http::verb::delete_, std::string(kSessionsPrefix),
       signedIn([this](Exchange& ex, const SignedIn& who) {
         auto id = idAfter(ex.path(), kSessionsPrefix);
         if (!id) return http::ctrlErr(ex, http::status::not_found, "no such session");
         // Only sessions: an access token's id must not be revoked from here
         // by guessing, nor a sign-up link's.
         auto list = store_.credentialsOf(who.user.id, CredentialKind::webSession);
         if (!list) return http::ctrlError(ex, list.error());
         bool theirs = std::any_of(list->begin(), list->end(),
                                   [&](const Credential& c) { return c.id == *id; });
         if (!theirs) return http::ctrlErr(ex, http::status::not_found, "no such session");
         if (auto r = store_.revokeCredential(who.user.id, *id); !r) {
           // Still possible after the check above, if the session was revoked between the listing
           // and this call.
           return r.error().kind == ErrorKind::notFound
                      ? http::ctrlErr(ex, http::status::not_found, "no such session")
                      : http::ctrlError(ex, r.error());
         }
         // Ending the session that made this request amounts to a sign-out, so its cookie goes
         // too.
         if (who.kind == CredentialKind::webSession && who.credentialId == *id) {
           ex.setDefaultHeader("Set-Cookie", auth_.clearCookie());
         }
         http::ctrlJSON(ex, http::status::ok, json::object());
       }),
       false, true},
  };
}

}  // namespace vorby::hub
