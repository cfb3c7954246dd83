// What a real Chromium sends: a registration and two sign-ins per algorithm,
// made with its virtual authenticator on a page at http://localhost:PORT and
// saved by scripts/webauthn-chromium-fixture.mjs.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "webauthn/base64url.h"
#include "webauthn/ceremony.h"

namespace vorby::webauthn {
namespace {

std::vector<uint8_t> b64(const nlohmann::json& j) {
  return fromBase64url(j.get<std::string>()).value();
}

TEST(Chromium, ItsRegistrationsAndSignInsVerify) {
  std::ifstream in(VORBY_SOURCE_DIR "/tests/fixtures/webauthn/chromium.json");
  const auto fixture = nlohmann::json::parse(in);
  auto rp = relyingPartyFromUrl(fixture["origin"].get<std::string>());
  ASSERT_TRUE(rp) << rp.error().message;
  ASSERT_EQ(fixture["ceremonies"].size(), 3u);

  for (const auto& c : fixture["ceremonies"]) {
    SCOPED_TRACE(c["algorithms"].dump());
    const auto& options = c["registration"]["options"];
    const auto challenge = b64(options["challenge"]);
    // The options Chromium took are the ones this library writes.
    if (c["algorithms"].size() == 3) {
      const UserEntity user{b64(options["user"]["id"]), "ada", "Ada"};
      EXPECT_EQ(nlohmann::json(registrationOptions(*rp, user, challenge)), options);
    }

    auto response = parseRegistrationResponse(c["registration"]["response"]);
    ASSERT_TRUE(response) << response.error().message;
    auto cred = verifyRegistration(*rp, challenge, *response);
    ASSERT_TRUE(cred) << cred.error().message;
    EXPECT_EQ(static_cast<int>(cred->algorithm),
              c["registration"]["response"]["response"]["publicKeyAlgorithm"]);
    EXPECT_EQ(static_cast<int>(cred->algorithm), c["algorithms"][0]);

    StoredCredential stored{cred->id, cred->coseKey, cred->signCount, cred->backupEligible,
                            b64(c["userHandle"])};
    std::vector<AssertionResponse> answers;
    for (const auto& s : c["signIns"]) {
      const auto signInChallenge = b64(s["options"]["challenge"]);
      EXPECT_EQ(nlohmann::json(authenticationOptions(*rp, signInChallenge)), s["options"]);
      auto answer = parseAssertionResponse(s["response"]);
      ASSERT_TRUE(answer) << answer.error().message;
      auto ok = verifyAssertion(*rp, signInChallenge, *answer, stored);
      ASSERT_TRUE(ok) << ok.error().message;
      EXPECT_TRUE(ok->userVerified);
      EXPECT_GT(ok->signCount, stored.signCount);
      stored.signCount = ok->signCount;
      answers.push_back(*answer);
    }
    // The first sign-in sent again after the second: its counter is behind.
    auto replay =
        verifyAssertion(*rp, b64(c["signIns"][0]["options"]["challenge"]), answers[0], stored);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message,
              "sign-in: signature counter 2 is not above 3: the authenticator may be cloned");
    // The same answers for another origin (and so another RP ID) are refused.
    auto elsewhere = relyingPartyFromUrl("http://localhost:1");
    ASSERT_TRUE(elsewhere);
    auto moved = verifyAssertion(*elsewhere, b64(c["signIns"][1]["options"]["challenge"]),
                                 answers[1], stored);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message,
              fmt::format("sign-in: client data: origin \"{}\" is not http://localhost:1",
                          fixture["origin"].get<std::string>()));
  }
}

}  // namespace
}  // namespace vorby::webauthn
