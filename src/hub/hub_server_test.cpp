/*
 * Tests how a hub settles its URL and what it keeps from one start to the next. chooseUrl is
 * checked alone with a table of cases; the other tests open whole hubs, without extra parts, on
 * temporary folders. One of them goes on to serve real requests on a port picked by the system.
 */
#include "hub/hub_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "http/testing/http_test_client.h"
#include "sys/testing/fakes.h"
#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

using sys::testing::TempDir;

TEST(HubServer, TheUrlComesFromTheFlagTheStoreOrALoopbackListen) {
  struct Case {
    std::string given;
    std::optional<std::string> saved;
    std::string listen, base;  // base "" for a refusal
  };
  for (const auto& c : std::vector<Case>{
           {"https://hub.example.com", "https://old.example.com", "127.0.0.1:8080",
            "https://hub.example.com"},
           {"", "https://old.example.com", "0.0.0.0:8080", "https://old.example.com"},
           {"", std::nullopt, "127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"", std::nullopt, "[::1]:8080", "http://[::1]:8080"},
           {"", std::nullopt, "127.0.0.1:0", ""},
           {"", std::nullopt, "0.0.0.0:8080", ""},
           {"", std::nullopt, ":8080", ""},
       }) {
    auto u = chooseUrl(c.given, c.saved, c.listen);
    if (c.base.empty()) {
      ASSERT_FALSE(u.has_value()) << c.listen;
      EXPECT_EQ(u.error().message,
                "give --url, the public base URL people and devices reach the hub at (for "
                "example --url https://hub.example.com)");
    } else {
      ASSERT_TRUE(u.has_value()) << c.listen << ": " << u.error().message;
      EXPECT_EQ(u->base, c.base);
    }
  }
}

// Opens three hubs in turn on one folder, the first two closed before the next opens: a first
// start, one whose owner still has no passkey, and one whose owner has.
TEST(HubServer, ASecondStartKeepsTheKeyTheOwnerAndTheUrl) {
  TempDir dir("vorby-hubserver-");
  sys::testing::FakeClock clock{int64_t{1'700'000'000} * 1'000'000'000};
  HubOptions opts{.listen = "127.0.0.1:0", .dataDir = dir / "data", .url = "http://localhost:1"};
  std::string publicKey, firstLink;
  {
    auto h = HubServer::open(opts, clock);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    ASSERT_TRUE((*h)->ownerLink().has_value());
    firstLink = *(*h)->ownerLink();
    EXPECT_TRUE(firstLink.starts_with("http://localhost:1/setup/"));
    publicKey = (*h)->key().publicBase64;
  }
  // From here on the URL can only come from the store, because a listen address with port 0 yields
  // none.
  opts.url.clear();
  {
    // The owner has no passkey yet: a new link, for the one before may have expired unused.
    auto h = HubServer::open(opts, clock);
    ASSERT_TRUE(h.has_value()) << h.error().message;
    ASSERT_TRUE((*h)->ownerLink().has_value());
    EXPECT_TRUE((*h)->ownerLink()->starts_with("http://localhost:1/setup/"));
    EXPECT_NE(*(*h)->ownerLink(), firstLink);
    auto users = (*h)->store().users();
    ASSERT_TRUE(users.has_value());
    ASSERT_EQ(users->size(), 1u);
    // Put straight into the store with made-up values: the next start only looks at whether the
    // owner has a passkey, not at what is in it.
    ASSERT_TRUE((*h)->store()
                    .addPasskey(Passkey{.userId = (*users)[0].id,
                                        .credentialId = "cred",
                                        .publicKey = "cose",
                                        .createdAt = 1})
                    .has_value());
  }
  auto h = HubServer::open(opts, clock);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_FALSE((*h)->ownerLink().has_value());
  EXPECT_EQ((*h)->key().publicBase64, publicKey);
  EXPECT_EQ((*h)->url().base, "http://localhost:1");
  EXPECT_EQ((*h)->store().setting("url").value(), "http://localhost:1");

  // It serves the device calls, to the hosts it answers to.
  ASSERT_TRUE((*h)->listen().has_value());
  std::stop_source stop;
  // The thread waits on stop, not on the jthread's own token, so request_stop must be reached
  // before the end of the test or the join would hang. The checks in between are therefore EXPECT,
  // which carries on after a failure.
  std::jthread serving([&] { (void)(*h)->serve(stop.get_token()); });
  int port = (*h)->port();
  auto enrol = http::testing::request(port, "POST", "/connect", {}, "{}");
  // A 400 shows that the call reached the device route and its body was refused; an unknown path
  // would give 404.
  EXPECT_EQ(enrol.status, 400) << enrol.body;
  EXPECT_EQ(http::testing::request(port, "GET", "/healthz", {{"Host", "localhost:1"}}).status,
            200);
  // Same path and port as above: only the Host header differs, and the guard answers 403.
  EXPECT_EQ(http::testing::request(port, "GET", "/healthz", {{"Host", "evil.example"}}).status,
            403);
  stop.request_stop();
}

TEST(HubServer, NothingIsWrittenForAHubThatCannotStart) {
  TempDir dir("vorby-hubserver-");
  sys::testing::FakeClock clock;
  for (const HubOptions& opts : {
           // The first hub is refused for the query in its URL, the second for having no URL and a
           // listen address that is not loopback. Both must fail before the data folder is
           // prepared.
           HubOptions{.listen = "127.0.0.1:0", .dataDir = dir / "a", .url = "https://h/?q"},
           HubOptions{.listen = "0.0.0.0:8080", .dataDir = dir / "b", .url = ""},
       }) {
    EXPECT_FALSE(HubServer::open(opts, clock).has_value()) << opts.dataDir;
    EXPECT_FALSE(std::filesystem::exists(opts.dataDir)) << opts.dataDir;
  }
}

}  // namespace
}  // namespace vorby::hub
