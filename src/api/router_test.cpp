#include "http/router.h"

#include <gtest/gtest.h>

#include "api/serve.h"
#include "api/testing/test_services.h"
#include "http/answer.h"
#include "http/testing/http_test_client.h"

namespace vorby::api {
namespace {

using http::testing::request;

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : server_(Router(
            {
                {http::verb::get, "/healthz",
                 [](Exchange& ex) { ctrlText(ex, http::status::ok, "text/plain", "ok"); }},
                {http::verb::post, "/sendkeys",
                 [](Exchange& ex) {
                   ctrlJSON(ex, http::status::ok, json{{"ok", true}});
                 }},
                {http::verb::get, "/term",
                 [](Exchange& ex) { ctrlText(ex, http::status::ok, "text/plain", "term"); }, true},
                {http::verb::get, "/transcript",
                 [](Exchange& ex) { ctrlText(ex, http::status::ok, "text/plain", "transcript"); }},
                {http::verb::put, "/m/",
                 [](Exchange& ex) {
                   ctrlText(ex, http::status::ok, "text/plain", std::string(ex.path()));
                 },
                 false, true},
            },
            [](Exchange& ex) { ctrlText(ex, http::status::ok, "text/plain", "fallback"); },
            HostAllowList::forService("127.0.0.1:0", "*.hub.example"))) {}
  http::testing::TestServer server_;
  int port() { return server_.port(); }
};

TEST_F(RouterTest, MethodsAndFallback) {
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/healthz", 200, "ok", ""},
      {"HEAD", "/healthz", 200, "", ""},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/sendkeys", 200, "fallback", ""},  // a POST-only path falls to the UI
      {"PUT", "/sendkeys", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"POST", "/nonexistent", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"OPTIONS", "/sendkeys", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/transcript/", 200, "fallback", ""},  // exact paths only
      {"POST", "/sendkeys", 200, "{\"ok\":true}\n", ""},
      {"PUT", "/m/d1/blob", 200, "/m/d1/blob", ""},  // a prefix route takes what is below it
      {"PUT", "/m/", 405, "Method Not Allowed\n", "GET, HEAD"},  // but not itself
      {"PUT", "/m", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/m/d1", 200, "fallback", ""},
      {"POST", "/m/d1", 405, "Method Not Allowed\n", "GET, HEAD, PUT"},
  };
  for (const auto& c : cases) {
    auto r = request(port(), c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.method << " " << c.path;
  }
  EXPECT_EQ(request(port(), "HEAD", "/healthz").header("content-length"), "2");
}

TEST_F(RouterTest, RedirectsToTheCleanPath) {
  struct Case {
    std::string path, location;
  } cases[] = {
      {"//healthz", "/healthz"},
      {"/a/./b", "/a/b"},
      {"/a/../healthz?x=1", "/healthz?x=1"},
      {"/a//b/", "/a/b/"},
      // A browser reads "/\\evil.example" as "//evil.example", another host.
      {"/\\evil.example/x/..", "/%5Cevil.example"},
      {"/x/../\\/evil.example", "/%5C/evil.example"},
  };
  for (const auto& c : cases) {
    auto r = request(port(), "GET", c.path);
    EXPECT_EQ(r.status, 301) << c.path;
    EXPECT_EQ(r.header("location"), c.location) << c.path;
  }
}

TEST_F(RouterTest, CrossOriginGuard) {
  std::string self = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string method, path, origin;
    int status;
  } cases[] = {
      {"POST", "/sendkeys", "", 200},    // scripts send no Origin
      {"POST", "/sendkeys", self, 200},  // the UI's own page
      {"POST", "/sendkeys", "https://evil.example", 403},
      {"POST", "/sendkeys", "null", 403},
      {"GET", "/term", "https://evil.example", 403},     // WebSocket route
      {"GET", "/healthz", "https://evil.example", 403},  // reads too: a page may time them
      {"GET", "/transcript?sid=x", "http://127.0.0.1:1", 403},
      {"GET", "/healthz", self, 200},
      {"GET", "/", "https://evil.example", 200},  // the UI's own files are anyone's
      {"GET", "/v/search", "https://evil.example", 200},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h;
    if (!c.origin.empty()) h["Origin"] = c.origin;
    auto r = request(port(), c.method, c.path, h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"origin not allowed\"}\n");
    }
  }
  // What a browser marks as made by another site, with or without an Origin.
  struct Mark {
    std::string path, site;
    int status;
  } marks[] = {
      {"/transcript", "cross-site", 403},  {"/transcript", "same-site", 403},
      {"/transcript", "same-origin", 200}, {"/transcript", "none", 200},
      {"/v/search", "cross-site", 200},  // a link to the UI from another site opens it
  };
  for (const auto& m : marks) {
    auto r = request(port(), "GET", m.path, {{"Sec-Fetch-Site", m.site}});
    EXPECT_EQ(r.status, m.status) << m.path << " " << m.site;
  }
  auto fromPage = request(port(), "GET", "/transcript", {{"Referer", "http://evil.example/x"}});
  EXPECT_EQ(fromPage.status, 403);
  EXPECT_EQ(fromPage.body, "{\"error\":\"origin not allowed\"}\n");
}

// A page whose DNS name now points at 127.0.0.1 (DNS rebinding) is same-origin
// with itself: its Host names it, and nothing it sends may be served.
TEST_F(RouterTest, ForeignHostsAreRefusedBeforeAnyHandler) {
  struct Case {
    std::string method, path, host, origin;
    int status;
  } cases[] = {
      {"POST", "/sendkeys", "attacker.example:7699", "http://attacker.example:7699", 403},
      {"GET", "/healthz", "attacker.example:7699", "", 403},
      {"GET", "/anything", "attacker.example", "", 403},  // the UI fallback too
      {"GET", "//healthz", "attacker.example", "", 403},  // no redirect either
      {"PUT", "/sendkeys", "attacker.example", "", 403},  // nor a 405
      {"GET", "/healthz", "localhost:7699", "", 200},
      {"GET", "/healthz", "[::1]:1", "", 200},
      {"GET", "/healthz", "app.hub.example", "", 200},
      {"POST", "/sendkeys", "app.hub.example", "http://app.hub.example", 200},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> h{{"Host", c.host}};
    if (!c.origin.empty()) h["Origin"] = c.origin;
    auto r = request(port(), c.method, c.path, h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"host not allowed\"}\n");
    }
  }
  // HTTP/1.0 may leave the Host out; it is then no host the service answers to.
  auto r = http::testing::roundTrip(port(), "GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 403);
}

TEST_F(RouterTest, RedirectBodyEscapesTheLocation) {
  auto r = request(port(), "GET", "//x/\"><script>alert(1)</script>");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.body,
            "<a href=\"/x/&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">Moved "
            "Permanently</a>.\n\n");
}

TEST(Handler, HealthzAndUIFallback) {
  testing::TestServices svc;
  http::testing::TestServer s(svc.handler());
  auto r = request(s.port(), "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  auto ui = request(s.port(), "GET", "/sendkeys");
  EXPECT_EQ(ui.status, 200);
  EXPECT_EQ(ui.header("content-type"), "text/html; charset=utf-8");
}

TEST(BindIsLoopback, Cases) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1:7699", true},
      {"127.0.0.2:1", true},
      {"[::1]:7699", true},
      {"localhost:7699", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"0.0.0.0:7699", false},
      {"[::]:7699", false},
      {":7699", false},
      {"LOCALHOST:1", false},
      {"example.com:1", false},
      {"10.0.0.1:1", false},
      {"127.0.0.1", true},  // does not split: the whole text is the host
  };
  for (const auto& c : cases) EXPECT_EQ(bindIsLoopback(c.addr), c.want) << c.addr;
}

TEST(CtrlJSON, EscapesAndNewline) {
  http::testing::TestServer s(
      [](Exchange& ex) { ctrlErr(ex, http::status::bad_request, "bad <id> & more"); });
  auto r = request(s.port(), "GET", "/");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"error\":\"bad \\u003cid\\u003e \\u0026 more\"}\n");
}

}  // namespace
}  // namespace vorby::api
