#include "mesh/hub_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "https/testing/fake_client.h"

namespace vorby::mesh::hubapi {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Each call's request as the hub receives it: method, URL (escaped), headers,
// deadline, answer limit and body.
TEST(HubApiTest, EachCallSendsItsRequest) {
  const std::string scheme = "https", host = "hub.example:8443", token = "t/k n";
  const Hub hub{scheme, host};
  struct Case {
    const char* name;
    std::function<Result<https::HttpsResponse>(https::HttpsClient&)> call;
    std::string method, url;
    Headers headers;
    std::chrono::milliseconds deadline;
    size_t maxAnswer;
    std::string body;
  };
  const Headers jsonType{{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"connect",
       [&](auto& c) {
         return connect(c, {}, hub,
                        {.code = "c", .hostname = "h", .publicKey = "P", .version = "1"});
       },
       "POST", "https://hub.example:8443/connect", jsonType, kEnrollDeadline, https::kMaxAnswer,
       R"({"arch":")" + std::string(buildArch()) +
           R"(","code":"c","hostname":"h","os":"linux","public_key":"P","version":"1"})"},
      {"pair start",
       [&](auto& c) {
         return pairStart(c, {}, hub,
                          {.hostname = "h", .machineID = "hw:m", .publicKey = "P", .version = "1"});
       },
       "POST", "https://hub.example:8443/api/pair/start", jsonType, kEnrollDeadline,
       https::kMaxAnswer,
       R"({"arch":")" + std::string(buildArch()) +
           R"(","hostname":"h","machine_id":"hw:m","os":"linux","pubkey":"P","version":"1"})"},
      {"pair poll", [&](auto& c) { return pairPoll(c, {}, pairPollURL(hub, "p 1&x"), "PT"); },
       "GET", "https://hub.example:8443/api/pair/poll?id=p+1%26x",
       Headers{{"Authorization", "Bearer PT"}}, kPollDeadline, https::kMaxAnswer, ""},
      {"device config", [&](auto& c) { return deviceConfig(c, {}, hub, token); }, "GET",
       "https://hub.example:8443/api/device/config?token=t%2Fk+n", Headers{}, kConfigDeadline,
       https::kMaxAnswer, ""},
      {"sessions",
       [&](auto& c) {
         return pushSessions(c, {}, hub, token, ojson::array({ojson{{"id", "s"}}}));
       },
       "POST", "https://hub.example:8443/api/device/sessions?token=t%2Fk+n", jsonType,
       kSyncDeadline, kMaxSummaryAnswer, R"({"sessions":[{"id":"s"}]})"},
      {"blob", [&](auto& c) { return putBlob(c, {}, hub, token, "a/b c", 42, "{}\n"); }, "PUT",
       "https://hub.example:8443/api/device/sessions/a%2Fb%20c/blob?token=t%2Fk+n&from=42",
       Headers{{"Content-Type", "application/x-ndjson"}}, kSyncDeadline, https::kMaxAnswer, "{}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    https::testing::FakeHttpsClient client;
    client.reply(200, "{}");
    auto r = c.call(client);
    ASSERT_TRUE(r) << r.error().message;
    auto reqs = client.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].url, c.url);
    EXPECT_EQ(reqs[0].headers, c.headers);
    EXPECT_EQ(reqs[0].deadline, c.deadline);
    EXPECT_EQ(reqs[0].maxAnswer, c.maxAnswer);
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST(HubApiTest, TheDeviceConfigurationReadsOnlyItsFields) {
  auto cfg = decodeDeviceConfig(
      R"({"cloud_public_key":"K","cloud_overlay_ip":"100.64.0.1","proxy_port":3128,)"
      R"("proxy_scheme":"https","proxy_ca":"PEM","device_id":"ignored","name":7})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->CloudPublicKey, "K");
  EXPECT_EQ(cfg->CloudOverlayIP, "100.64.0.1");
  EXPECT_EQ(cfg->ProxyPort, 3128);
  EXPECT_EQ(cfg->ProxyScheme, "https");
  EXPECT_EQ(cfg->ProxyCA, "PEM");
  EXPECT_EQ(cfg->DeviceID, "");
  // The enrolment's answer reads every field, and refuses one of the wrong type.
  EXPECT_FALSE(decodeAssignment(R"({"name":7})"));
  EXPECT_EQ(decodeBlobLength(R"({"bytes":12})").value_or(-1), 12);
  EXPECT_FALSE(decodeBlobLength(R"({"bytes":"12"})"));
}

}  // namespace
}  // namespace vorby::mesh::hubapi
