#include "hub/routes_device.h"

#include <gtest/gtest.h>

#include "http/answer.h"
#include "http/testing/http_test_client.h"
#include "hub/secret_token.h"
#include "hub/sqlite_store.h"
#include "sys/testing/fakes.h"
#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using http::testing::request;
using nlohmann::json;

class DeviceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*openSqliteStore(dir_ / "hub.db"));
    user_ = store_->addUser("ann", true, 0)->id;
    api_ = std::make_unique<DeviceApi>(*store_, blobs_, clock_,
                                       HubSettings{.publicUrl = "http://127.0.0.1",
                                                   .meshUrl = "ws://127.0.0.1/mesh",
                                                   .cloudPublicKey = "HUBKEY"});
    server_ = std::make_unique<http::testing::TestServer>(http::Router(
        deviceRoutes(*api_),
        [](http::Exchange& ex) { http::ctrlErr(ex, http::status::not_found, "not found"); },
        http::HostAllowList::forService("127.0.0.1:0", "")));
  }

  std::string enrol() {
    std::string code = newConnectionCode();
    EXPECT_TRUE(store_
                    ->addConnectionCode(user_, hashSecret(canonicalConnectionCode(code)),
                                        int64_t{1} << 40, 0)
                    .has_value());
    auto r =
        request(server_->port(), "POST", "/connect", {{"Content-Type", "application/json"}},
                json{{"code", code}, {"public_key", "mNNmE2l9ulGzL7lLbaCT7EVTjqV2SFBm1Tm9bdWb+kk="}}
                    .dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["mesh_token"];
  }

  sys::testing::TempDir dir_{"vorby-hubroutes-"};
  sys::testing::FakeClock clock_{int64_t{1'700'000'000} * 1'000'000'000};
  BlobStore blobs_{dir_ / "transcripts", 1 << 30};
  std::unique_ptr<Store> store_;
  int64_t user_ = 0;
  std::unique_ptr<DeviceApi> api_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(DeviceRoutesTest, ADeviceEnrolsAndSyncsThroughTheRoutes) {
  std::string token = enrol();
  int port = server_->port();
  auto config = request(port, "GET", "/api/device/config?token=" + token);
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(json::parse(config.body)["cloud_public_key"], "HUBKEY");

  auto put = request(port, "PUT", "/api/device/sessions/s%2D1/blob?token=" + token + "&from=0",
                     {{"Content-Type", "application/x-ndjson"}}, "{}\n");
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::parse(put.body), (json{{"bytes", 3}}));
  auto devices = store_->devices(0);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(*blobs_.length(devices->at(0).id, "s-1"), 3);
  auto sessions = request(port, "POST", "/api/device/sessions?token=" + token,
                          {{"Content-Type", "application/json"}}, R"({"sessions":[{"id":"s-1"}]})");
  EXPECT_EQ(json::parse(sessions.body), (json{{"have", {{"s-1", 3}}}}));
}

TEST_F(DeviceRoutesTest, WhatTheRoutesRefuse) {
  std::string token = enrol();
  int port = server_->port();
  struct Case {
    std::string method, target, body;
    int status;
  };
  const Case cases[] = {
      {"PUT", "/api/device/sessions/s1/other?token=" + token, "", 404},
      {"PUT", "/api/device/sessions/%2E%2E/blob?token=" + token + "&from=0", "x", 400},
      {"PUT", "/api/device/sessions/s%zz/blob?token=" + token + "&from=0", "x", 400},
      {"PUT", "/api/device/sessions/s1/blob?token=" + token + "&from=0",
       std::string(kMaxBlobBody + 1, 'x'), 413},
      {"POST", "/connect", std::string(kMaxEnrolBody + 1, ' '), 413},
      {"GET", "/api/device/config?token=nope", "", 401},
      {"GET", "/api/pair/poll?id=nope", "", 404},
  };
  for (const auto& c : cases) {
    auto r = request(port, c.method, c.target, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
  }
}

}  // namespace
}  // namespace vorby::hub
