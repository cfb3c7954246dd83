#include "hub/web_auth.h"

#include <gtest/gtest.h>

#include "hub/sqlite_store.h"
#include "sys/testing/fakes.h"
#include "sys/testing/temp_dir.h"

namespace vorby::hub {
namespace {

TEST(HubOrigin, IsTheOriginABrowserSendsForThePublicUrl) {
  struct Case {
    std::string url, origin, host;
    bool secure, loopback;
  };
  const Case cases[] = {
      {"https://Hub.Example.org", "https://hub.example.org", "hub.example.org", true, false},
      {"https://hub.example.org:443/", "https://hub.example.org", "hub.example.org", true, false},
      {"https://hub.example.org:8443/x?y", "https://hub.example.org:8443", "hub.example.org", true,
       false},
      {"http://localhost:7700", "http://localhost:7700", "localhost", false, true},
      {"http://127.0.0.1:80", "http://127.0.0.1", "127.0.0.1", false, true},
      {"http://[::1]:7700", "http://[::1]:7700", "[::1]", false, true},
  };
  for (const auto& c : cases) {
    auto o = hubOriginFromUrl(c.url);
    ASSERT_TRUE(o.has_value()) << c.url;
    EXPECT_EQ(o->origin, c.origin) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->secure, c.secure) << c.url;
    EXPECT_EQ(o->loopback, c.loopback) << c.url;
  }
  for (const char* bad :
       {"hub.example.org", "ftp://hub", "https://user@hub", "https://", "https://a:b"}) {
    auto o = hubOriginFromUrl(bad);
    ASSERT_FALSE(o.has_value()) << bad;
    EXPECT_EQ(o.error().message, std::string("public URL: not a URL: ") + bad);
  }
}

TEST(CookieValue, FindsTheNamedCookieOnly) {
  struct Case {
    std::string header, value;
  };
  const Case cases[] = {
      {"vorby_hub_session=abc", "abc"},
      {"a=1; vorby_hub_session=abc; b=2", "abc"},
      {"x_vorby_hub_session=evil; vorby_hub_session=abc", "abc"},
      {"vorby_hub_session=\"abc\"", "abc"},
      {"vorby_hub_sessionx=abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cookieValue(c.header, kSessionCookie), c.value) << c.header;
}

TEST(WebAuth, ServesThePublicHostOnlyAndMarksItsCookieSecureUnderHttps) {
  sys::testing::TempDir dir{"vorby-webauth-"};
  auto store = std::move(*openSqliteStore(dir / "hub.db"));
  sys::testing::FakeClock clock{int64_t{1'800'000'000} * 1'000'000'000};
  struct Case {
    std::string url;
    std::vector<std::string> served, refused;
    std::string cookieEnd;
  };
  const Case cases[] = {
      {"https://hub.example.org",
       {"hub.example.org", "HUB.example.org:443", "hub.example.org:8443"},
       {"localhost", "127.0.0.1:443", "evil.example", "hub.example.org.evil.example", "", "a@b"},
       "; HttpOnly; SameSite=Strict; Secure"},
      {"http://localhost:7700",
       {"localhost:7700", "127.0.0.1:7700", "[::1]:7700"},
       {"hub.example.org", "evil.localhost", "192.0.2.1:7700"},
       "; HttpOnly; SameSite=Strict"},
  };
  for (const auto& c : cases) {
    WebAuth auth(*store, clock, *hubOriginFromUrl(c.url));
    for (const auto& h : c.served) EXPECT_TRUE(auth.allowsHost(h)) << c.url << " " << h;
    for (const auto& h : c.refused) EXPECT_FALSE(auth.allowsHost(h)) << c.url << " " << h;
    auto cookie = auth.startSession(
        store->addUser("u" + std::to_string(c.url.size()), false, 1)->id, "browser", "192.0.2.1");
    ASSERT_TRUE(cookie.has_value());
    EXPECT_TRUE(cookie->ends_with(c.cookieEnd)) << *cookie;
  }
}

}  // namespace
}  // namespace vorby::hub
