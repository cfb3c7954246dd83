/*
 * Drives the passkey sign-in routes through HTTP requests, with a software authenticator answering
 * the options that the hub issues. A test usually registers a user from a sign-up secret, keeps
 * the session cookie, and then checks statuses, exact error texts and the set-cookie header,
 * looking into the store where the answer alone proves too little. Options must be fetched before
 * the matching verify, because the credential has to answer the challenge in them. Expiry is
 * tested by advancing the fixture's clock_ instead of waiting. Refused tries count against a limit
 * per source, so the requests of one test influence each other.
 */
#include "hub/routes_auth.h"

#include "hub/people_fixture_test.h"
#include "webauthn/base64url.h"

namespace vorby::hub {
namespace {

using testing::Faults;
using testing::json;
using testing::kOrigin;
using testing::RawResponse;
using testing::SoftAuthenticator;
using webauthn::Algorithm;

class AuthRoutesTest : public testing::PeopleTest {};

TEST_F(AuthRoutesTest, ASignUpLinkRegistersOnePasskeyAndSignsItsUserIn) {
  SoftAuthenticator key(Algorithm::es256);
  std::string setup = signupSecret("ann");
  auto r = signUp(key, setup);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["user"], (json{{"id", userId("ann")}, {"name", "ann"}, {"owner", false}}));
  std::string cookie = cookieOf(r);
  // The whole header is compared, so losing HttpOnly or SameSite fails here as well. Max-Age is 30
  // days in seconds: 30 * 86400 = 2592000.
  EXPECT_EQ(r.header("set-cookie"),
            "vorby_hub_session=" + cookie + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  auto me = call("GET", "/api/auth/me", withCookie(cookie));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(body(me)["user"]["name"], "ann");
  // The store keeps the secret's hash only.
  auto sessions = store_->credentialsOf(userId("ann"), CredentialKind::webSession);
  ASSERT_EQ(sessions->size(), 1u);
  // The session is looked up by the hash of the cookie's value, which ties the cookie just handed
  // out to the one stored session.
  EXPECT_TRUE(*store_->credentialByHash(CredentialKind::webSession, hashSecret(cookie), 1));

  // The link is spent: neither its options nor a second passkey come from it.
  auto again = post("/api/auth/register/options", {{"setup", setup}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(body(again), (json{{"error", "sign-up link unknown, used or expired"}}));
  EXPECT_EQ(store_->passkeysOf(userId("ann"))->size(), 1u);

  // A link not used within its day is no longer good.
  std::string late = signupSecret("bob");
  // The constant is in seconds and the clock advances in milliseconds. The extra second puts the
  // clock past the end of the link's life: for a day, 86401 * 1000 ms.
  clock_.advanceMillis((kSignupTtlSec + 1) * 1000);
  EXPECT_EQ(post("/api/auth/register/options", {{"setup", late}}).status, 401);
}

TEST_F(AuthRoutesTest, ARegistrationThatFailsLeavesTheLinkUsable) {
  std::string setup = signupSecret("ann");
  // Each case changes one thing in an otherwise good answer; the fields of Faults that it does not
  // name keep their defaults.
  struct Case {
    const char* name;
    Faults faults;
    std::string error;
  };
  // The flags 0x41 are user present (0x01) and attested credential data (0x40), without user
  // verified (0x04), so verification is what is missing. The challenge not issued is well-formed
  // base64url of 32 bytes, so it is refused for being unknown and not for its form.
  const Case cases[] = {
      {"foreign origin",
       {.origin = "https://evil.example"},
       "registration: client data: origin \"https://evil.example\" is not http://localhost"},
      {"sign-in type",
       {.type = "webauthn.get"},
       "registration: client data: type is \"webauthn.get\", not \"webauthn.create\""},
      {"another relying party",
       {.rpId = "evil.example"},
       "registration: the authenticator data is for another relying party"},
      {"user not verified", {.flags = 0x41}, "registration: the user was not verified"},
      {"challenge not issued",
       {.challenge = webauthn::base64url(std::string(32, 'x'))},
       "registration: challenge unknown or already used"},
  };
  // All cases share one link but each gets a fresh authenticator, so the link is what carries over
  // from one failed try to the next.
  for (const auto& c : cases) {
    SoftAuthenticator key(Algorithm::es256);
    auto r = signUp(key, setup, c.faults);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(body(r)["error"], c.error) << c.name;
    EXPECT_EQ(r.header("set-cookie"), "") << c.name;
  }
  // Had one of the failures above used up the link, this last registration would be refused too.
  SoftAuthenticator key(Algorithm::edDsa);
  EXPECT_EQ(signUp(key, setup).status, 200);
}

TEST_F(AuthRoutesTest, ASignInSetsACookieAndRecordsTheCounter) {
  SoftAuthenticator key(Algorithm::edDsa);
  signedUp(key, "ann");
  auto r = signIn(key);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["user"]["name"], "ann");
  std::string cookie = cookieOf(r);
  EXPECT_EQ(call("GET", "/api/auth/me", withCookie(cookie)).status, 200);
  // The counter is compared with the authenticator's own, not with a fixed number, so the test
  // does not depend on how many signatures the helpers made.
  auto stored = store_->passkeysOf(userId("ann"));
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0).signCount, key.signCount());
  EXPECT_GT(stored->at(0).lastUsedAt, 0);
}

TEST_F(AuthRoutesTest, WhatASignInRefuses) {
  SoftAuthenticator key(Algorithm::es256);
  signedUp(key, "ann");
  // This sign-in brings the stored counter to 1, which the last case below needs: it sends 1
  // again, and a counter has to be above the stored one.
  ASSERT_EQ(signIn(key).status, 200);
  struct Case {
    const char* name;
    Faults faults;
    std::string error;
  };
  // A damaged signature and one by another key get the same text. The flags 0x01 say user present
  // but not user verified (0x04). The counter case comes last and still expects a stored 1, which
  // shows that the refused sign-ins before it did not raise the counter.
  const Case cases[] = {
      {"wrongly signed", {.badSignature = true}, "sign-in: the signature does not verify"},
      {"signed by another key", {.otherKeySigns = true}, "sign-in: the signature does not verify"},
      {"foreign origin",
       {.origin = "https://evil.example"},
       "sign-in: client data: origin \"https://evil.example\" is not http://localhost"},
      {"registration type",
       {.type = "webauthn.create"},
       "sign-in: client data: type is \"webauthn.create\", not \"webauthn.get\""},
      {"user not verified", {.flags = 0x01}, "sign-in: the user was not verified"},
      {"counter gone back",
       {.signCount = 1},
       "sign-in: signature counter 1 is not above 1: the authenticator may be cloned"},
  };
  // Refused sign-ins count towards the burst of their source, so a table grown much longer could
  // meet 429 where it expects 401.
  for (const auto& c : cases) {
    auto r = signIn(key, c.faults);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(body(r)["error"], c.error) << c.name;
    EXPECT_EQ(r.header("set-cookie"), "") << c.name;
  }

  // An answer replayed: its challenge is used up.
  auto options = post("/api/auth/login/options", json::object());
  // The two steps of a sign-in are done by hand here, so that the very same assertion can be
  // posted twice.
  auto assertion = key.get(nlohmann::ordered_json::parse(options.body), kOrigin);
  EXPECT_EQ(post("/api/auth/login/verify", {{"credential", assertion}}).status, 200);
  auto replay = post("/api/auth/login/verify", {{"credential", assertion}});
  EXPECT_EQ(replay.status, 401);
  // The replayed counter is no longer above the stored one either; the text shows that the
  // challenge is what gets refused first.
  EXPECT_EQ(body(replay)["error"], "sign-in: challenge unknown or already used");

  // A passkey the hub does not know.
  SoftAuthenticator stranger(Algorithm::es256);
  auto unknown = signIn(stranger);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(body(unknown)["error"], "sign-in: unknown passkey");
}

TEST_F(AuthRoutesTest, SignInsFromOneSourceAreLimited) {
  SoftAuthenticator stranger(Algorithm::es256);
  // Counts the 401 answers, while `last` keeps the answer that ended the loop. The bound of twice
  // the burst stops the loop if no limit ever applies; the count then differs from the burst and
  // the test fails instead of hanging.
  int tries = 0;
  RawResponse last;
  while (tries < 2 * testing::kSignInBurst && (last = signIn(stranger)).status == 401) ++tries;
  // The burst is spent on refused tries, then every further one is held off
  // without being looked at.
  EXPECT_EQ(tries, testing::kSignInBurst);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(body(last), (json{{"error", "too many attempts: try again in a minute"}}));
}

TEST_F(AuthRoutesTest, GuessedSignUpLinksFromOneSourceAreLimited) {
  int tries = 0;
  RawResponse last;
  // Each guess is a different secret (guess0, guess1, and so on), so the count has to be kept by
  // source and not by secret. Asking for options is enough to be counted, without any verify.
  while (tries < 2 * testing::kSignInBurst &&
         (last = post("/api/auth/register/options", {{"setup", "guess" + std::to_string(tries)}}))
                 .status == 401) {
    ++tries;
  }
  EXPECT_EQ(tries, testing::kSignInBurst);
  EXPECT_EQ(last.status, 429);
  // Even the right link waits now.
  EXPECT_EQ(post("/api/auth/register/options", {{"setup", signupSecret("ann")}}).status, 429);
}

// Each credential is first shown to work and then revoked or expired, so that its 401 later comes
// from that change and not from a credential that was never good.
TEST_F(AuthRoutesTest, CookiesAndTokensThatNoLongerCount) {
  SoftAuthenticator key(Algorithm::es256);
  // Two sessions of the same user: `cookie` does the revoking and has to survive it, `other` is
  // the one revoked.
  std::string cookie = signedUp(key, "ann");
  std::string other = cookieOf(signIn(key));
  Admin a = admin();
  std::string token = *newAccessToken(a, "ann");
  ASSERT_EQ(call("GET", "/api/auth/me", withToken(token)).status, 200);

  // Revoking one session from another, and a token from the store.
  auto list = body(call("GET", "/api/auth/sessions", withCookie(cookie)))["sessions"];
  ASSERT_EQ(list.size(), 2u);
  // The test relies on the older session being listed first. The `current` flags confirm it, so
  // the id taken from list[1] is that of `other`.
  EXPECT_EQ(list[0]["current"], true);
  EXPECT_EQ(list[1]["current"], false);
  int64_t otherId = list[1]["id"];
  auto del = call("DELETE", "/api/auth/sessions/" + std::to_string(otherId), withCookie(cookie));
  EXPECT_EQ(del.status, 200) << del.body;
  auto tokens = store_->credentialsOf(userId("ann"), CredentialKind::accessToken);
  ASSERT_TRUE(store_->revokeCredential(userId("ann"), tokens->at(0).id).has_value());
  // A token made to expire, once it has.
  const int64_t now = clock_.nowUnixNanos() / 1'000'000'000;
  // Stored directly, so that the test can choose the expiry. The store receives the hash, while
  // the request below presents the plain token.
  ASSERT_TRUE(store_
                  ->addCredential({.userId = userId("ann"),
                                   .kind = CredentialKind::accessToken,
                                   .createdAt = now,
                                   .expiresAt = now + 60},
                                  hashSecret("vorby_pat_shortlived"))
                  .has_value());
  ASSERT_EQ(call("GET", "/api/auth/me", withToken("vorby_pat_shortlived")).status, 200);
  clock_.advanceMillis(61 * 1000);

  // Each entry is the complete set of credential headers of one request, the empty one meaning no
  // credential at all. All get the same answer, so a caller cannot tell a revoked or expired
  // credential from a forged one.
  const std::map<std::string, std::string> refused[] = {
      {},
      withCookie(other),
      withToken(token),
      withCookie("vorby_session_forged"),
      withToken("vorby_pat_forged"),
      withToken("vorby_pat_shortlived"),
      {{"Authorization", "Basic YTpi"}},
  };
  for (const auto& headers : refused) {
    auto r = call("GET", "/api/auth/me", headers);
    EXPECT_EQ(r.status, 401) << (headers.empty() ? "" : headers.begin()->second);
    EXPECT_EQ(body(r), (json{{"error", "not signed in"}}));
  }
  // Revoking the other session and the token must not have touched this one.
  EXPECT_EQ(call("GET", "/api/auth/me", withCookie(cookie)).status, 200);

  // Signing out ends the session in the store, not just in the browser.
  auto out = post("/api/auth/logout", json::object(), withCookie(cookie));
  EXPECT_EQ(out.status, 200);
  // The empty value with Max-Age=0 makes the browser drop its cookie. The request after it sends
  // the old value again by hand, as a kept copy would.
  EXPECT_EQ(out.header("set-cookie"),
            "vorby_hub_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(call("GET", "/api/auth/me", withCookie(cookie)).status, 401);
}

TEST_F(AuthRoutesTest, ASessionLastsWhileItIsUsedAndEndsWhenLeft) {
  SoftAuthenticator key(Algorithm::es256);
  std::string cookie = signedUp(key, "ann");
  // 64 bits are needed: 30 * day is 2,592,000,000 ms, more than a 32-bit int holds.
  const int64_t day = int64_t{24} * 3600 * 1000;
  // Used every 20 days, it outlives its first 30.
  for (int i = 0; i < 3; ++i) {
    // Each gap of 20 days is shorter than the 30 a session lasts, and three of them reach day 60.
    // That works because each use renews the session; the answer repeats the same cookie value
    // with a full Max-Age.
    clock_.advanceMillis(20 * day);
    auto r = call("GET", "/api/auth/me", withCookie(cookie));
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.header("set-cookie"), "vorby_hub_session=" + cookie +
                                          "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
  }
  // Signing in again or out then, the answer's cookie is the new one, not the renewed old one.
  clock_.advanceMillis(2 * 3600 * 1000);
  auto options = post("/api/auth/login/options", json::object());
  auto again = post("/api/auth/login/verify",
                    {{"credential", key.get(nlohmann::ordered_json::parse(options.body), kOrigin)}},
                    withCookie(cookie));
  ASSERT_EQ(again.status, 200) << again.body;
  // Both checks are needed: an answer without a cookie would also differ from the old one.
  EXPECT_NE(cookieOf(again), cookie);
  EXPECT_NE(cookieOf(again), "");
  clock_.advanceMillis(2 * 3600 * 1000);
  // This signs out the old session, so the one from signing in again is still there for the last
  // check.
  auto out = post("/api/auth/logout", json::object(), withCookie(cookie));
  EXPECT_EQ(out.header("set-cookie"),
            "vorby_hub_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  // The newer session was not used since it began, 30 days and 2 hours ago by now, so it has ended
  // by being left.
  clock_.advanceMillis(30 * day);
  EXPECT_EQ(call("GET", "/api/auth/me", withCookie(cookieOf(again))).status, 401);
}

TEST_F(AuthRoutesTest, TheGuardRefusesOtherHostsAndOrigins) {
  SoftAuthenticator key(Algorithm::es256);
  std::string cookie = signedUp(key, "ann");
  Admin a = admin();
  std::string token = *newAccessToken(a, "ann");
  // Takes the headers by value and returns the changed copy, so calls can be nested to set several
  // headers.
  auto with = [](std::map<std::string, std::string> h, const std::string& name,
                 const std::string& value) {
    h[name] = value;
    return h;
  };
  struct Case {
    const char* name;
    std::string method;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;
  };
  // The last case names no Origin and still passes, unlike the one that sets it empty, so the
  // request helper supplies the hub's own by default. A token may come without Origin because
  // browsers do not attach it by themselves as they do a cookie, but a foreign Origin is refused
  // even then. A GET needs an Origin when it asks for a WebSocket upgrade.
  const Case cases[] = {
      {"a foreign Origin on a POST", "POST",
       with(withCookie(cookie), "Origin", "https://evil.example"), 403, "origin not allowed"},
      {"no Origin on a POST with a cookie", "POST", with(withCookie(cookie), "Origin", ""), 403,
       "origin not allowed"},
      {"a foreign Origin even with a token", "POST",
       with(withToken(token), "Origin", "https://evil.example"), 403, "origin not allowed"},
      {"a re-pointed host name", "GET", with(withCookie(cookie), "Host", "evil.example"), 403,
       "host not allowed"},
      {"no Origin without a credential", "POST", {{"Origin", ""}}, 403, "origin not allowed"},
      {"a WebSocket upgrade without Origin", "GET",
       with(withCookie(cookie), "Upgrade", "websocket"), 403, "origin not allowed"},
      {"a WebSocket upgrade from a foreign page", "GET",
       with(with(withCookie(cookie), "Upgrade", "websocket"), "Origin", "https://evil.example"),
       403, "origin not allowed"},
      {"a token without Origin, as scripts send", "POST", with(withToken(token), "Origin", ""), 200,
       ""},
      {"the hub's own page", "POST", withCookie(cookie), 200, ""},
  };
  for (const auto& c : cases) {
    // An empty Origin is sent as an empty header, which counts as none.
    auto r = call(c.method, c.method == "GET" ? "/api/auth/me" : "/api/auth/register/options",
                  c.headers, c.method == "GET" ? "" : "{}");
    // A POST with an empty object is a signed-in user's request for another passkey, so 200 means
    // that the guard let it through. Without a credential the guard's 403 comes before any 401.
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body(r)["error"], c.error) << c.name;
    }
  }
}

TEST_F(AuthRoutesTest, ASignedInUserAddsAndRemovesPasskeysButKeepsOne) {
  SoftAuthenticator first(Algorithm::es256), second(Algorithm::rs256);
  std::string cookie = signedUp(first, "ann");
  auto options = post("/api/auth/register/options", json::object(), withCookie(cookie));
  ASSERT_EQ(options.status, 200) << options.body;
  auto parsed = nlohmann::ordered_json::parse(options.body);
  // The passkey held already is excluded, so an authenticator does not make a second.
  ASSERT_EQ(parsed["excludeCredentials"].size(), 1u);
  // The second authenticator answers the options issued to ann's session, so no sign-up secret is
  // involved.
  auto credential = second.create(parsed, kOrigin);
  auto added = post("/api/auth/register/verify", {{"credential", credential}, {"label", "laptop"}},
                    withCookie(cookie));
  ASSERT_EQ(added.status, 200) << added.body;
  // Adding a passkey leaves the session as it is.
  EXPECT_EQ(added.header("set-cookie"), "");
  EXPECT_EQ(signIn(second).status, 200);

  auto list = body(call("GET", "/api/auth/passkeys", withCookie(cookie)))["passkeys"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["label"], "laptop");

  // Another user cannot remove ann's passkey, and learns nothing of it.
  SoftAuthenticator bobs(Algorithm::es256);
  std::string bob = signedUp(bobs, "bob");
  // The conversion to int64_t chooses the std::to_string overload, which a JSON value alone would
  // leave ambiguous.
  auto foreign = call("DELETE", "/api/auth/passkeys/" + std::to_string(int64_t(list[0]["id"])),
                      withCookie(bob));
  // The answer is 404 and not 403, since a refusal by permission would reveal that the id exists.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(body(foreign), (json{{"error", "no such passkey"}}));
  EXPECT_EQ(store_->passkeysOf(userId("ann"))->size(), 2u);
  int64_t secondId = list[1]["id"];
  // Removing the second passkey leaves ann with one, which sets up the 409 below.
  auto gone = call("DELETE", "/api/auth/passkeys/" + std::to_string(secondId), withCookie(cookie));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(signIn(second).status, 401);
  auto last = call("DELETE", "/api/auth/passkeys/" + std::to_string(int64_t(list[0]["id"])),
                   withCookie(cookie));
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(body(last)["error"], "this is the last passkey: add another before removing it");
  // An id that is not a number is answered like an unknown one, with 404 and not 400.
  EXPECT_EQ(call("DELETE", "/api/auth/passkeys/x", withCookie(cookie)).status, 404);
}

TEST_F(AuthRoutesTest, ARegistrationChallengeAnswersOnlyItsOwnCeremony) {
  SoftAuthenticator key(Algorithm::es256);
  std::string cookie = signedUp(key, "ann");
  std::string setup = signupSecret("bob");
  // Options issued for bob's sign-up, answered as ann's extra passkey.
  auto options = post("/api/auth/register/options", {{"setup", setup}});
  SoftAuthenticator other(Algorithm::es256);
  auto credential = other.create(nlohmann::ordered_json::parse(options.body), kOrigin);
  // With ann's cookie and no `setup` in the body, the registration is for ann, while the challenge
  // belongs to bob's sign-up.
  auto r = post("/api/auth/register/verify", {{"credential", credential}}, withCookie(cookie));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(body(r)["error"], "registration: challenge issued for another ceremony");
  // The mismatch must store the passkey for neither user.
  EXPECT_EQ(store_->passkeysOf(userId("ann"))->size(), 1u);
  EXPECT_EQ(store_->passkeysOf(userId("bob"))->size(), 0u);
}

TEST_F(AuthRoutesTest, BodiesOverTheLimitOrNotObjectsAreRefused) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The first body is valid JSON, so its size is what refuses it: 15 + 65536 + 2 = 65553 bytes, 17
  // over the limit. The others fit but are an array, cut off, or a credential without its fields.
  // An empty error means that the text is not checked.
  const Case cases[] = {
      {"{\"credential\":\"" + std::string(kMaxAuthBody, 'a') + "\"}", 413, ""},
      {"[1]", 400, "request body: not a JSON object"},
      {"{", 400, ""},
      {R"({"credential":{"id":"x"}})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/auth/login/verify", {}, c.body);
    // The cut to 40 characters keeps the oversized body out of the failure message.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40) << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body(r)["error"], c.error);
    }
  }
}

}  // namespace
}  // namespace vorby::hub
