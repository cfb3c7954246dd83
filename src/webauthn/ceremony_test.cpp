#include "webauthn/ceremony.h"

#include <gtest/gtest.h>

#include "webauthn/base64url.h"
#include "webauthn/challenge_book.h"
#include "webauthn/testing/cbor_writer.h"
#include "webauthn/testing/soft_authenticator.h"

namespace vorby::webauthn {
namespace {

using testing::CborWriter;
using testing::Faults;
using testing::SoftAuthenticator;

const RelyingParty kHub{"hub.example.org", "https://hub.example.org", "vorby"};

// One passkey through both ceremonies, as the hub's routes run them: the
// challenge taken from the book by what the client data names.
struct Flow {
  explicit Flow(Algorithm alg) : authenticator(alg) {}

  Result<NewCredential> registerWith(const Faults& f = {}) {
    const UserEntity user{newUserHandle(), "ada", "Ada"};
    const auto challenge = book.issue(Ceremony::registrationFor("ada"), now);
    const auto options = registrationOptions(kHub, user, challenge);
    auto response = parseRegistrationResponse(authenticator.create(options, kHub.origin, f));
    if (!response) return std::unexpected(response.error());
    auto cd = parseClientData(response->clientDataJSON);
    if (!cd) return std::unexpected(cd.error());
    if (auto ok = book.take(cd->challenge, Ceremony::registrationFor("ada"), now); !ok) {
      return std::unexpected(ok.error());
    }
    return verifyRegistration(kHub, challenge, *response);
  }

  nlohmann::json signInAnswer(const Faults& f = {}) {
    lastChallenge = book.issue(Ceremony::signIn(), now);
    return authenticator.get(authenticationOptions(kHub, lastChallenge), kHub.origin, f);
  }

  Result<VerifiedAssertion> verify(const nlohmann::json& answer) {
    auto response = parseAssertionResponse(answer);
    if (!response) return std::unexpected(response.error());
    auto cd = parseClientData(response->clientDataJSON);
    if (!cd) return std::unexpected(cd.error());
    if (auto ok = book.take(cd->challenge, Ceremony::signIn(), now); !ok)
      return std::unexpected(ok.error());
    auto r = verifyAssertion(kHub, cd->challenge, *response, stored);
    if (r) stored.signCount = r->signCount;
    return r;
  }

  SoftAuthenticator authenticator;
  ChallengeBook book;
  int64_t now = 1000;
  std::vector<uint8_t> lastChallenge;
  StoredCredential stored;
};

class Ceremonies : public ::testing::TestWithParam<Algorithm> {};

TEST_P(Ceremonies, RegisterThenSignIn) {
  Flow flow(GetParam());
  auto cred = flow.registerWith();
  ASSERT_TRUE(cred) << cred.error().message;
  EXPECT_EQ(cred->algorithm, GetParam());
  EXPECT_EQ(cred->id, flow.authenticator.credentialId());
  EXPECT_EQ(cred->coseKey, flow.authenticator.coseKey());
  flow.stored = {cred->id, cred->coseKey, cred->signCount, cred->backupEligible,
                 flow.authenticator.userHandle()};

  for (uint32_t want : {1u, 2u}) {
    auto ok = flow.verify(flow.signInAnswer());
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->signCount, want);
    EXPECT_TRUE(ok->userVerified);
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Ceremonies,
                         ::testing::Values(Algorithm::edDsa, Algorithm::es256, Algorithm::rs256),
                         [](const auto& info) { return std::string(algorithmName(info.param)); });

TEST(Ceremony, RegistrationRefusals) {
  struct Case {
    const char* what;
    Faults faults;
    const char* error;
  } cases[] = {
      {"a sign-in's type",
       {.type = "webauthn.get"},
       "registration: client data: type is \"webauthn.get\", not \"webauthn.create\""},
      {"another origin",
       {.origin = "https://evil.example"},
       "registration: client data: origin \"https://evil.example\" is not https://hub.example.org"},
      {"the origin of another port",
       {.origin = "https://hub.example.org:8443"},
       "registration: client data: origin \"https://hub.example.org:8443\" is not "
       "https://hub.example.org"},
      {"a cross-origin frame",
       {.crossOrigin = true},
       "registration: client data: made in a cross-origin frame"},
      {"another relying party",
       {.rpId = "evil.example"},
       "registration: the authenticator data is for another relying party"},
      {"no user verification", {.flags = kUserPresent}, "registration: the user was not verified"},
      {"no user presence", {.flags = kUserVerified}, "registration: the user was not present"},
      {"backed up, not eligible",
       {.flags = kUserPresent | kUserVerified | kBackupState},
       "registration: backed up (BS) but not backup eligible (BE)"},
  };
  for (const auto& c : cases) {
    Flow flow(Algorithm::es256);
    auto cred = flow.registerWith(c.faults);
    ASSERT_FALSE(cred) << c.what;
    EXPECT_EQ(cred.error().message, c.error) << c.what;
    EXPECT_EQ(cred.error().kind, ErrorKind::invalid) << c.what;
  }
}

TEST(Ceremony, SignInRefusals) {
  struct Case {
    const char* what;
    Faults faults;
    const char* error;
  } cases[] = {
      {"a registration's type",
       {.type = "webauthn.create"},
       "sign-in: client data: type is \"webauthn.create\", not \"webauthn.get\""},
      {"another origin",
       {.origin = "https://hub.example.org.evil.example"},
       "sign-in: client data: origin \"https://hub.example.org.evil.example\" is not "
       "https://hub.example.org"},
      {"control characters",
       {.origin = "https://hub.example.org\n2027/01/03 sign-in ok\x1b[2J"},
       "sign-in: client data: origin \"https://hub.example.org\\n2027/01/03 sign-in ok\\x1b[2J\" "
       "is not "
       "https://hub.example.org"},
      {"http instead of https",
       {.origin = "http://hub.example.org"},
       "sign-in: client data: origin \"http://hub.example.org\" is not https://hub.example.org"},
      {"a cross-origin frame",
       {.crossOrigin = true},
       "sign-in: client data: made in a cross-origin frame"},
      {"another relying party",
       {.rpId = "example.org"},
       "sign-in: the authenticator data is for another relying party"},
      {"no user verification", {.flags = kUserPresent}, "sign-in: the user was not verified"},
      {"no user presence", {.flags = kUserVerified}, "sign-in: the user was not present"},
      {"backup eligibility gained",
       {.flags = kUserPresent | kUserVerified | kBackupEligible},
       "sign-in: backup eligibility (BE) changed since registration"},
      {"a flipped signature bit", {.badSignature = true}, "sign-in: the signature does not verify"},
      {"another key's signature",
       {.otherKeySigns = true},
       "sign-in: the signature does not verify"},
      {"the counter replayed",
       {.signCount = 1},
       "sign-in: signature counter 1 is not above 1: the authenticator may be cloned"},
      {"the counter gone back",
       {.signCount = 0},
       "sign-in: signature counter 0 is not above 1: the authenticator may be cloned"},
  };
  for (Algorithm alg : {Algorithm::edDsa, Algorithm::es256, Algorithm::rs256}) {
    Flow flow(alg);
    auto cred = flow.registerWith();
    ASSERT_TRUE(cred) << cred.error().message;
    flow.stored = {cred->id, cred->coseKey, cred->signCount, cred->backupEligible,
                   flow.authenticator.userHandle()};
    ASSERT_TRUE(flow.verify(flow.signInAnswer()));  // the stored counter is now 1
    for (const auto& c : cases) {
      auto ok = flow.verify(flow.signInAnswer(c.faults));
      ASSERT_FALSE(ok) << algorithmName(alg) << ": " << c.what;
      EXPECT_EQ(ok.error().message, c.error) << algorithmName(alg) << ": " << c.what;
    }
    // Nothing of the above moved the stored counter: the next honest answer passes.
    EXPECT_TRUE(flow.verify(flow.signInAnswer(Faults{.signCount = 2})));
  }
}

TEST(Ceremony, AReplayedAssertionIsRefused) {
  Flow flow(Algorithm::es256);
  auto cred = flow.registerWith();
  ASSERT_TRUE(cred);
  flow.stored = {cred->id, cred->coseKey, cred->signCount, cred->backupEligible, {}};
  const auto answer = flow.signInAnswer();
  ASSERT_TRUE(flow.verify(answer));
  // The challenge is used up; the counter would refuse it next.
  auto again = flow.verify(answer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "challenge unknown or already used");
  auto response = parseAssertionResponse(answer);
  ASSERT_TRUE(response);
  auto direct = verifyAssertion(kHub, flow.lastChallenge, *response, flow.stored);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message,
            "sign-in: signature counter 1 is not above 1: the authenticator may be cloned");
}

TEST(Ceremony, ZeroCountersOnBothSidesPass) {
  // Authenticators that keep no counter (synced passkeys) send 0 every time.
  Flow flow(Algorithm::edDsa);
  auto cred = flow.registerWith();
  ASSERT_TRUE(cred);
  flow.stored = {cred->id, cred->coseKey, 0, cred->backupEligible, {}};
  for (int i = 0; i < 2; ++i) {
    auto ok = flow.verify(flow.signInAnswer(Faults{.signCount = 0}));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->signCount, 0u);
  }
}

TEST(Ceremony, TheAnswerMustComeFromTheStoredCredentialAndItsOwner) {
  Flow flow(Algorithm::es256);
  auto cred = flow.registerWith();
  ASSERT_TRUE(cred);
  flow.stored = {cred->id, cred->coseKey, cred->signCount, cred->backupEligible, {9, 9, 9}};
  auto ok = flow.verify(flow.signInAnswer());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "sign-in: the user handle is not the credential owner's");

  flow.stored.userHandle = flow.authenticator.userHandle();
  flow.stored.id = {1, 2, 3};
  ok = flow.verify(flow.signInAnswer());
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "sign-in: another credential answered");
}

TEST(Ceremony, AChallengeOfAnotherCeremonyOrTimeIsRefused) {
  Flow flow(Algorithm::es256);
  auto cred = flow.registerWith();
  ASSERT_TRUE(cred);
  flow.stored = {cred->id, cred->coseKey, cred->signCount, cred->backupEligible, {}};

  // A sign-in answered with a challenge issued for a registration.
  const auto regChallenge = flow.book.issue(Ceremony::registrationFor("ada"), flow.now);
  auto ok = flow.verify(flow.signInAnswer(Faults{.challenge = base64url(regChallenge)}));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "challenge issued for another ceremony");

  // A sign-in answered after the challenge expired.
  auto answer = flow.signInAnswer();
  flow.now += ChallengeBook::kDefaultTtlMs;
  ok = flow.verify(answer);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "challenge expired");

  // A challenge the hub never issued, with the signature made over it.
  ok = flow.verify(flow.signInAnswer(Faults{.challenge = base64url(std::string(32, 'x'))}));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "challenge unknown or already used");
}

TEST(Ceremony, MalformedAnswersAreRefused) {
  Flow flow(Algorithm::es256);
  const UserEntity user{newUserHandle(), "ada", ""};
  const auto challenge = flow.book.issue(Ceremony::registrationFor("ada"), flow.now);
  const auto good =
      flow.authenticator.create(registrationOptions(kHub, user, challenge), kHub.origin);

  auto withAttestation = [&](const std::vector<uint8_t>& att) {
    auto j = good;
    j["response"]["attestationObject"] = base64url(att);
    return j;
  };
  auto attOf = [&](const nlohmann::json& j) {
    return fromBase64url(j["response"]["attestationObject"].get<std::string>()).value();
  };
  auto cut = attOf(good);
  cut.resize(cut.size() - 10);
  auto trailing = attOf(good);
  trailing.push_back(0x00);
  CborWriter withStatement;
  withStatement.map(3)
      .text("fmt")
      .text("none")
      .text("attStmt")
      .map(1)
      .text("x")
      .integer(1)
      .text("authData")
      .bytes(std::vector<uint8_t>(37, 0));
  CborWriter noAuthData;
  noAuthData.map(2).text("fmt").text("none").text("attStmt").map(0);

  struct Case {
    const char* what;
    nlohmann::json answer;
    const char* error;
  } cases[] = {
      {"cut short", withAttestation(cut),
       "registration: attestation object: length 164 at byte 28 goes beyond the input (154 bytes "
       "left)"},
      {"a byte after it", withAttestation(trailing),
       "registration: attestation object: trailing bytes after the item at byte 194"},
      {"not CBOR", withAttestation({0xff}),
       "registration: attestation object: a break outside an indefinite-length item (byte 0)"},
      {"a statement with \"none\"", withAttestation(withStatement.data()),
       "registration: attestation object: format \"none\" with a statement"},
      {"no authenticator data", withAttestation(noAuthData.data()),
       "registration: attestation object: no authData"},
  };
  for (const auto& c : cases) {
    auto response = parseRegistrationResponse(c.answer);
    ASSERT_TRUE(response) << c.what << ": " << response.error().message;
    auto cred = verifyRegistration(kHub, challenge, *response);
    ASSERT_FALSE(cred) << c.what;
    EXPECT_EQ(cred.error().message, c.error) << c.what;
  }

  struct JsonCase {
    const char* what;
    nlohmann::json answer;
    const char* error;
  } jsonCases[] = {
      {"not an object", nlohmann::json::array(), "registration: not a JSON object"},
      {"another type",
       [&] {
         auto j = good;
         j["type"] = "password";
         return j;
       }(),
       "registration: type is not \"public-key\""},
      {"id and rawId apart",
       [&] {
         auto j = good;
         j["id"] = "AAAA";
         return j;
       }(),
       "registration: id is not the base64url of rawId"},
      {"rawId not base64url",
       [&] {
         auto j = good;
         j["rawId"] = "a+b/";
         return j;
       }(),
       "registration: rawId is not base64url"},
      {"no client data",
       [&] {
         auto j = good;
         j["response"].erase("clientDataJSON");
         return j;
       }(),
       "registration: no clientDataJSON"},
  };
  for (const auto& c : jsonCases) {
    auto response = parseRegistrationResponse(c.answer);
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().message, c.error) << c.what;
  }

  // rawId that is not the id inside the authenticator data.
  auto response = parseRegistrationResponse(good);
  ASSERT_TRUE(response);
  response->credentialId = {1, 2, 3};
  auto cred = verifyRegistration(kHub, challenge, *response);
  ASSERT_FALSE(cred);
  EXPECT_EQ(cred.error().message,
            "registration: rawId is not the credential id in the authenticator data");
}

TEST(Ceremony, ClientDataRefusals) {
  struct Case {
    std::string json;
    const char* error;
  } cases[] = {
      {"{\"type\":\"webauthn.get\",", "client data: invalid JSON at byte 24"},
      {"[]", "client data: not a JSON object"},
      {R"({"type":"webauthn.get","origin":"https://a"})", "client data: no challenge"},
      {R"({"type":"webauthn.get","challenge":"a+b","origin":"https://a"})",
       "client data: the challenge is not base64url"},
      {R"({"type":"webauthn.get","challenge":"AAAA","origin":"https://a","crossOrigin":"false"})",
       "client data: crossOrigin is not a boolean"},
      {std::string(20000, ' '), "client data: 20000 bytes, over the limit of 16384"},
  };
  for (const auto& c : cases) {
    auto cd =
        parseClientData(std::span(reinterpret_cast<const uint8_t*>(c.json.data()), c.json.size()));
    ASSERT_FALSE(cd) << c.json.substr(0, 60);
    EXPECT_EQ(cd.error().message, c.error);
    EXPECT_EQ(cd.error().kind, ErrorKind::invalid);
  }
}

TEST(Ceremony, OptionsInWebAuthnsJsonForm) {
  const UserEntity user{{1, 2, 3}, "ada", ""};
  const std::vector<uint8_t> challenge(32, 0xFB);
  EXPECT_EQ(
      registrationOptions(kHub, user, challenge, {{0xFF, 0xEE}}).dump(),
      R"({"rp":{"name":"vorby","id":"hub.example.org"},"user":{"id":"AQID","name":"ada","displayName":"ada"},)"
      R"("challenge":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s","pubKeyCredParams":[{"type":"public-key","alg":-8},)"
      R"({"type":"public-key","alg":-7},{"type":"public-key","alg":-257}],"timeout":300000,)"
      R"("excludeCredentials":[{"type":"public-key","id":"_-4"}],"authenticatorSelection":{"residentKey":"preferred",)"
      R"("requireResidentKey":false,"userVerification":"required"},"attestation":"none"})");
  EXPECT_EQ(
      authenticationOptions(kHub, challenge).dump(),
      R"({"challenge":"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s","timeout":300000,"rpId":"hub.example.org",)"
      R"("allowCredentials":[],"userVerification":"required"})");
  const auto a = newUserHandle(), b = newUserHandle();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorby::webauthn
