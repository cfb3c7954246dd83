/*
 * Tests a built request from both receiving ends and then the refusals. The first test plays the
 * push service, which verifies the Authorization header, and the browser, which decrypts the body
 * with its private key. The second feeds buildPushRequest one bad input at a time and compares the
 * exact error text.
 */
#include "webpush/push_request.h"

#include <gtest/gtest.h>

#include "webpush/vapid.h"

namespace vorby::webpush {
namespace {

// A fixed clock, passed in wherever a time is needed, so expiry values can be compared exactly.
constexpr int64_t kNow = 1'800'000'000;

// Gives an empty string for a missing header, which then fails the comparison with the expected
// value.
std::string header(const PushRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(PushRequest, WhatAPushServiceGetsItCanCheckAndTheBrowserRead) {
  auto browser = P256Key::generate().value();
  // The subscription holds only the browser's public point and a 16-byte auth secret; the private
  // half stays in browser for the decryption at the end.
  SubscriptionKeys to{browser.publicBytes(), std::string(16, '\x42')};
  auto vapid = P256Key::generate().value();
  auto r =
      buildPushRequest("https://push.example.net:8443/send/abc", to, R"({"state":"select"})", vapid,
                       {.ttlSeconds = 600,
                        .urgency = "high",
                        .topic = "cc-3f2a9c1e",
                        .subject = "mailto:ops@example.org"},
                       kNow);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->url, "https://push.example.net:8443/send/abc");
  EXPECT_EQ(header(*r, "Content-Encoding"), "aes128gcm");
  EXPECT_EQ(header(*r, "TTL"), "600");
  EXPECT_EQ(header(*r, "Urgency"), "high");
  EXPECT_EQ(header(*r, "Topic"), "cc-3f2a9c1e");
  auto v =
      verifyVapidAuthorization(header(*r, "Authorization"), "https://push.example.net:8443", kNow);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->claims.sub, "mailto:ops@example.org");
  // The options above set no token lifetime, so this is the 12-hour default.
  EXPECT_EQ(v->claims.exp, kNow + 12 * 3600);
  EXPECT_EQ(v->publicKey, vapid.publicBytes());
  EXPECT_EQ(decryptMessage(r->body, browser, to.auth).value(), R"({"state":"select"})");
}

TEST(PushRequest, RefusesWhatNoPushServiceTakes) {
  auto browser = P256Key::generate().value();
  SubscriptionKeys to{browser.publicBytes(), std::string(16, '\x42')};
  auto vapid = P256Key::generate().value();
  struct Case {
    const char* name;
    std::string endpoint;
    PushOptions options;
    std::string error;
  } cases[] = {
      {"plain http",
       "http://push.example.net/x",
       {.subject = "mailto:a@b.c"},
       "endpoint: not an https URL"},
      {"negative ttl",
       "https://p.example/x",
       {.ttlSeconds = -1, .subject = "mailto:a@b.c"},
       "ttl below 0"},
      {"unknown urgency",
       "https://p.example/x",
       {.urgency = "now", .subject = "mailto:a@b.c"},
       "urgency \"now\" is none of very-low, low, normal, high"},
      {"long topic",
       "https://p.example/x",
       {.topic = std::string(33, 'a'), .subject = "mailto:a@b.c"},
       "topic: at most 32 letters, digits, \"-\" and \"_\" (RFC 8030 section 5.4)"},
      {"topic outside the alphabet",
       "https://p.example/x",
       {.topic = "a b", .subject = "mailto:a@b.c"},
       "topic: at most 32 letters, digits, \"-\" and \"_\" (RFC 8030 section 5.4)"},
      {"no contact",
       "https://p.example/x",
       {},
       "vapid: sub must be a mailto: address or an https URL"},
      {"a day and more",
       "https://p.example/x",
       {.subject = "mailto:a@b.c", .tokenLifetimeSeconds = 24 * 3600 + 1},
       "vapid: exp must lie within 24 hours from now"},
  };
  // Each case spoils one thing, so the message shows which check refused it. The last two pass the
  // checks in buildPushRequest and are refused by vapidToken: an empty subject, and a lifetime of
  // 86401 seconds against a limit of 86400.
  for (const auto& c : cases) {
    auto r = buildPushRequest(c.endpoint, to, "x", vapid, c.options, kNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace vorby::webpush
