// The hub's people-facing routes on a test server, as a browser at the hub's
// origin (http://localhost) and a script with a token reach them, with a
// software passkey to sign up and sign in with.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/answer.h"
#include "http/testing/http_test_client.h"
#include "hub/admin.h"
#include "hub/routes_auth.h"
#include "hub/routes_device.h"
#include "hub/routes_machines.h"
#include "hub/sqlite_store.h"
#include "sys/testing/fakes.h"
#include "sys/testing/temp_dir.h"
#include "webauthn/testing/soft_authenticator.h"

namespace vorby::hub::testing {

using http::testing::RawResponse;
using nlohmann::json;
using webauthn::testing::Faults;
using webauthn::testing::SoftAuthenticator;

inline constexpr const char* kOrigin = "http://localhost";
// Sign-ins one test source may make at once.
inline constexpr int kSignInBurst = 30;

class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*openSqliteStore(dir_ / "hub.db"));
    api_ = std::make_unique<DeviceApi>(
        *store_, blobs_, clock_,
        HubSettings{
            .publicUrl = kOrigin, .meshUrl = "ws://localhost/mesh", .cloudPublicKey = "HUBKEY"});
    auth_ = std::make_unique<WebAuth>(*store_, clock_, *hubOriginFromUrl(kOrigin));
    passkeys_ = std::move(
        *PasskeyRoutes::open(*store_, *auth_, clock_, *webauthn::relyingPartyFromUrl(kOrigin),
                             AttemptLimits{.burst = kSignInBurst, .perMinute = 1}));
    machines_ = std::make_unique<MachineRoutes>(*store_, blobs_, *api_, *auth_, clock_,
                                                [this](const std::string& id) {
                                                  std::lock_guard lock(onlineMu_);
                                                  return id == onlineDevice_;
                                                });
    auto routes = passkeys_->routes();
    for (auto& r : machines_->routes()) routes.push_back(std::move(r));
    // The router's own guard lets everything through, so that what is
    // refused here is refused by the hub's.
    auto hosts = http::HostAllowList::forService("127.0.0.1:0", "*");
    server_ = std::make_unique<http::testing::TestServer>(http::Router(
        std::move(routes),
        [](http::Exchange& ex) { http::ctrlErr(ex, http::status::not_found, "not found"); },
        hosts));
  }

  // A request as the hub's own page sends it (Host and, on a POST, Origin of
  // the hub), with `headers` added or replacing those.
  RawResponse call(const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers = {}, const std::string& body = "") {
    headers.try_emplace("Host", "localhost:" + std::to_string(server_->port()));
    if (method != "GET") headers.try_emplace("Origin", kOrigin);
    if (!body.empty()) headers.try_emplace("Content-Type", "application/json");
    return http::testing::request(server_->port(), method, target, headers, body);
  }
  RawResponse post(const std::string& target, const json& body,
                   std::map<std::string, std::string> headers = {}) {
    return call("POST", target, std::move(headers), body.dump());
  }
  static std::map<std::string, std::string> withCookie(const std::string& cookie) {
    return {{"Cookie", std::string(kSessionCookie) + "=" + cookie}};
  }
  static std::map<std::string, std::string> withToken(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  static json body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

  // The cookie's value in a Set-Cookie header.
  static std::string cookieOf(const RawResponse& r) {
    std::string h = r.header("set-cookie");
    auto eq = h.find('='), semi = h.find(';');
    return eq == std::string::npos ? "" : h.substr(eq + 1, semi - eq - 1);
  }

  Admin admin() { return Admin{*store_, blobs_, clock_, kOrigin}; }

  // The secret of a new user's sign-up link.
  std::string signupSecret(const std::string& name) {
    Admin a = admin();
    auto link = addUser(a, name);
    EXPECT_TRUE(link.has_value());
    return link->substr(link->find("/setup/") + 7);
  }

  // Registers `key` with a sign-up secret; answers the verify response.
  RawResponse signUp(SoftAuthenticator& key, const std::string& setup, const Faults& faults = {}) {
    auto options = post("/api/auth/register/options", {{"setup", setup}});
    EXPECT_EQ(options.status, 200) << options.body;
    auto credential = key.create(nlohmann::ordered_json::parse(options.body), kOrigin, faults);
    return post("/api/auth/register/verify", {{"setup", setup}, {"credential", credential}});
  }

  // Signs in with `key`; answers the verify response.
  RawResponse signIn(SoftAuthenticator& key, const Faults& faults = {}) {
    auto options = post("/api/auth/login/options", json::object());
    EXPECT_EQ(options.status, 200) << options.body;
    auto assertion = key.get(nlohmann::ordered_json::parse(options.body), kOrigin, faults);
    return post("/api/auth/login/verify", {{"credential", assertion}});
  }

  // A user with a passkey, signed in: the session cookie.
  std::string signedUp(SoftAuthenticator& key, const std::string& name) {
    auto r = signUp(key, signupSecret(name));
    EXPECT_EQ(r.status, 200) << r.body;
    return cookieOf(r);
  }

  int64_t userId(const std::string& name) { return (*store_->userByName(name))->id; }

  sys::testing::TempDir dir_{"vorby-hubpeople-"};
  sys::testing::FakeClock clock_{int64_t{1'800'000'000} * 1'000'000'000};
  BlobStore blobs_{dir_ / "transcripts", 1 << 30};
  std::unique_ptr<Store> store_;
  std::unique_ptr<DeviceApi> api_;
  std::unique_ptr<WebAuth> auth_;
  std::unique_ptr<PasskeyRoutes> passkeys_;
  std::unique_ptr<MachineRoutes> machines_;
  // Read by the server's threads.
  std::mutex onlineMu_;
  std::string onlineDevice_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace vorby::hub::testing
