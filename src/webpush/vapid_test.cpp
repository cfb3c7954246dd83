/*
 * Runs tokens through signing and verification, and pins the error for each way they can go wrong.
 * Most verifier cases start from one good token and change the token, the key, the audience or the
 * clock. Because the verifier stops at its first failure, the expected messages also fix the order
 * of its checks. The signer is tested separately with claims it must refuse, and endpointOrigin
 * with URLs in several forms.
 */
#include "webpush/vapid.h"

#include <gtest/gtest.h>

#include "webpush/b64url.h"

namespace vorby::webpush {
namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kAud = "https://push.example.net";

TEST(Vapid, TokenVerifiesAndCarriesItsClaims) {
  auto key = P256Key::generate().value();
  auto token =
      vapidToken(key, {std::string(kAud), kNow + 12 * 3600, "mailto:ops@example.org"}, kNow);
  ASSERT_TRUE(token) << token.error().message;
  std::string header = vapidAuthorization(*token, key);
  // The token's header begins with the characters {" and these encode to "ey" in base64url.
  EXPECT_TRUE(header.starts_with("vapid t=ey")) << header;
  EXPECT_TRUE(header.ends_with(", k=" + b64urlEncode(key.publicBytes())));
  auto v = verifyVapidAuthorization(header, kAud, kNow);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->claims.aud, kAud);
  EXPECT_EQ(v->claims.exp, kNow + 12 * 3600);
  EXPECT_EQ(v->claims.sub, "mailto:ops@example.org");
  EXPECT_EQ(v->publicKey, key.publicBytes());
}

// Replaces the claims part of a token, keeping its signature.
std::string withClaims(std::string token, std::string_view claims) {
  // The first piece keeps the first dot and the last piece begins with the second, so the result
  // still has three parts.
  size_t d1 = token.find('.'), d2 = token.rfind('.');
  return token.substr(0, d1 + 1) + b64urlEncode(claims) + token.substr(d2);
}

TEST(Vapid, TamperedOrMisdirectedTokensAreRefused) {
  auto key = P256Key::generate().value();
  auto other = P256Key::generate().value();
  std::string token =
      vapidToken(key, {std::string(kAud), kNow + 3600, "https://hub.example.org"}, kNow).value();
  std::string badSig = token;
  // The last character of an encoded 64-byte signature carries only two bits of data, so a change
  // there might touch only the spare bits. The fifth from the end carries six, and swapping in A
  // or B makes sure it differs.
  badSig[badSig.size() - 5] = badSig[badSig.size() - 5] == 'A' ? 'B' : 'A';
  // The header is part of the signed text, so this token fails on its signature before its alg is
  // looked at.
  std::string noneAlg =
      b64urlEncode(R"({"typ":"JWT","alg":"none"})") + token.substr(token.find('.'));
  struct Case {
    const char* name;
    std::string header;
    std::string aud;
    int64_t now;
    std::string error;
  } cases[] = {
      {"changed claims",
       vapidAuthorization(
           withClaims(
               token,
               R"({"aud":"https://push.example.net","exp":1800999999,"sub":"https://hub.example.org"})"),
           key),
       std::string(kAud), kNow, "vapid: bad signature"},
      {"changed signature", vapidAuthorization(badSig, key), std::string(kAud), kNow,
       "vapid: bad signature"},
      {"another key's k", vapidAuthorization(token, other), std::string(kAud), kNow,
       "vapid: bad signature"},
      {"alg none", vapidAuthorization(noneAlg, key), std::string(kAud), kNow,
       "vapid: bad signature"},
      {"other audience", vapidAuthorization(token, key), "https://other.example.net", kNow,
       "vapid: aud \"https://push.example.net\" is not \"https://other.example.net\""},
      {"expired", vapidAuthorization(token, key), std::string(kAud), kNow + 3600,
       "vapid: token expired"},
      {"more than a day ahead", vapidAuthorization(token, key), std::string(kAud), kNow - 24 * 3600,
       "vapid: exp more than 24 hours ahead"},
      {"not vapid", "Bearer " + token, std::string(kAud), kNow, "vapid: not a vapid header"},
      {"k off the curve", "vapid t=" + token + ", k=" + b64urlEncode(std::string(65, '\x04')),
       std::string(kAud), kNow, "vapid: k: not a point on P-256"},
      {"oversize", "vapid t=" + std::string(5000, 'a') + ", k=x", std::string(kAud), kNow,
       "vapid: header too long"},
  };
  // The token expires at kNow + 3600. The expired case sets the clock to that very second; the
  // case a day ahead sets it to kNow - 86400, which puts exp 90000 seconds away. The changed
  // claims carry an exp far beyond the limit too, yet the signature error comes first. The point
  // off the curve has the right length and leading byte, so only the curve check can refuse it.
  for (const auto& c : cases) {
    auto r = verifyVapidAuthorization(c.header, c.aud, c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST(Vapid, SignerRefusesClaimsAPushServiceWouldRefuse) {
  auto key = P256Key::generate().value();
  struct Case {
    const char* name;
    VapidClaims claims;
    std::string error;
  } cases[] = {
      {"exp beyond 24 h",
       {std::string(kAud), kNow + 24 * 3600 + 1, "mailto:a@b.c"},
       "vapid: exp must lie within 24 hours from now"},
      {"exp in the past",
       {std::string(kAud), kNow, "mailto:a@b.c"},
       "vapid: exp must lie within 24 hours from now"},
      {"aud with a path",
       {"https://push.example.net/x", kNow + 60, "mailto:a@b.c"},
       "vapid: aud \"https://push.example.net/x\" is not an https origin"},
      {"aud over http",
       {"http://push.example.net", kNow + 60, "mailto:a@b.c"},
       "vapid: aud \"http://push.example.net\" is not an https origin"},
      {"sub not a contact",
       {std::string(kAud), kNow + 60, "ops"},
       "vapid: sub must be a mailto: address or an https URL"},
  };
  // An exp equal to now is already refused, so a token must be valid for at least one second.
  for (const auto& c : cases) {
    auto r = vapidToken(key, c.claims, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // Exactly 24 hours is accepted, while the first case above, one second longer, is not.
  EXPECT_TRUE(vapidToken(key, {std::string(kAud), kNow + 24 * 3600, "mailto:a@b.c"}, kNow));
}

TEST(Vapid, EndpointOriginIsTheAudience) {
  EXPECT_EQ(endpointOrigin("https://FCM.example.com/fcm/send/abc").value(),
            "https://fcm.example.com");
  EXPECT_EQ(endpointOrigin("https://h.example:443/x").value(), "https://h.example");
  EXPECT_EQ(endpointOrigin("https://127.0.0.1:8443/p?q").value(), "https://127.0.0.1:8443");
  EXPECT_FALSE(endpointOrigin("http://h.example/x"));
  // Nothing stands between the scheme and the path, so the host is empty.
  EXPECT_FALSE(endpointOrigin("https:///x"));
}

}  // namespace
}  // namespace vorby::webpush
