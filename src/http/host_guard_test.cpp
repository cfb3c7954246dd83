#include "http/host_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorby::http {
namespace {

// The port in a Host value is not compared for loopback names: "localhost:1" passes against a
// service on 7699. It must still be well formed, so "localhost:" and "localhost:x" fail. A
// wildcard bind address is not itself an allowed name, while localhost stays allowed beside it.
TEST(HostAllowList, Hosts) {
  auto l = HostAllowList::forService("127.0.0.1:7699", "*.hub.example, dev.box:8080");
  auto v6 = HostAllowList::forService("[fd00::5]:7699", "");
  auto named = HostAllowList::forService("mybox.lan:7699", "");
  auto wild = HostAllowList::forService("0.0.0.0:7699", "");
  struct Case {
    const HostAllowList& list;
    const char* host;
    bool want;
  } cases[] = {
      {l, "127.0.0.1:7699", true},
      {l, "localhost:1", true},
      {l, "LOCALHOST", true},
      {l, "[::1]:7699", true},
      {l, "app.hub.example", true},
      {l, "dev.box:8080", true},
      {l, "attacker.example:7699", false},  // DNS rebinding
      {l, "127.0.0.1.attacker.example", false},
      {l, "localhost.", false},
      {l, "localhost:7699@attacker.example", false},
      {l, "localhost:x", false},
      {l, "localhost:", false},
      {l, "", false},
      {l, "127.0.0.2:7699", false},
      {v6, "[fd00::5]:7699", true},
      {v6, "[FD00::5]", true},
      {v6, "fd00::5", false},
      {named, "mybox.lan:7699", true},
      {wild, "0.0.0.0:7699", false},
      {wild, "localhost:7699", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.list.allowsHost(c.host), c.want) << c.host;
}

TEST(HostAllowList, AddedHosts) {
  auto l = HostAllowList::forService("127.0.0.1:0", "");
  EXPECT_FALSE(l.allowsHost("hub.example"));
  l.addHost("hub.example");
  // The IPv6 address is added without brackets but matched in its bracketed Host form below.
  l.addHost("fd7a::1");
  EXPECT_TRUE(l.allowsHost("hub.example:443"));
  EXPECT_TRUE(l.allowsHost("[fd7a::1]:7699"));
  EXPECT_TRUE(l.allowsOrigin("https://hub.example", "127.0.0.1:7699"));
}

// Connect mode adds the overlay address once enrolled, while the service it
// was copied into already answers requests.
TEST(HostAllowList, HostAddedWhileServingReachesCopies) {
  auto l = HostAllowList::forService("127.0.0.1:0", "");
  // The copy is const and is never touched again, so it can learn the new host only through state
  // shared with `l`.
  const HostAllowList serving = l;
  std::atomic<bool> seen = false;
  std::thread reader([&] {
    // The loop is bounded so that the test ends even if the new host never shows up.
    for (int i = 0; i < 200000 && !seen; ++i) seen = serving.allowsHost("100.64.0.7:7699");
  });
  l.addHost("100.64.0.7");
  reader.join();
  // Asserted after the join, so the result does not depend on how the two threads interleaved.
  EXPECT_TRUE(serving.allowsHost("100.64.0.7:7699"));
  EXPECT_FALSE(serving.allowsHost("100.64.0.8:7699"));
}

TEST(HostAllowList, Origins) {
  // Unlike the Host check, the origin check compares ports: a page on 7700 is refused for a Host
  // on 7699.
  auto l = HostAllowList::forService("127.0.0.1:7699", "*.hub.example, a.*");
  struct Case {
    const char* origin;
    const char* host;
    bool want;
  } cases[] = {
      {"", "127.0.0.1:7699", true},
      {"http://127.0.0.1:7699", "127.0.0.1:7699", true},
      {"http://LOCALHOST:7699", "localhost:7699", true},
      {"http://127.0.0.1:7700", "127.0.0.1:7699", false},  // another local site
      {"http://localhost:7699", "127.0.0.1:7699", false},
      {"https://app.hub.example", "127.0.0.1:7699", true},
      {"https://hub.example.evil.com", "127.0.0.1:7699", false},
      {"https://a.example", "localhost", true},
      // A rebinding page is same-origin with its own Host; the Host check
      // refuses it, and its Origin alone carries no weight.
      {"http://attacker.example:7699", "127.0.0.1:7699", false},
      {"null", "127.0.0.1:7699", false},
      {"garbage", "127.0.0.1:7699", false},
      {"http://a@b.hub.example", "127.0.0.1:7699", true},
      {"http://evil.test/x.hub.example", "127.0.0.1:7699", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(l.allowsOrigin(c.origin, c.host), c.want) << c.origin << " " << c.host;
}

// What a browser says about the page behind a request to a route: a page of
// another origin is refused unless its host is trusted; the UI's own pages,
// navigations typed by the user and clients that say nothing pass.
TEST(HostAllowList, Sources) {
  auto l = HostAllowList::forService("127.0.0.1:7699", "*.hub.example");
  const char* host = "127.0.0.1:7699";
  struct Case {
    const char *site, *origin, *referer;
    bool want;
  } cases[] = {
      {"", "", "", true},  // curl, scripts, the hub's proxy
      {"none", "", "", true},
      {"same-origin", "", "", true},
      {"same-origin", "http://127.0.0.1:7699", "http://127.0.0.1:7699/v/search", true},
      {"", "", "http://127.0.0.1:7699/v/search?q=x", true},
      {"cross-site", "", "", false},
      {"same-site", "", "", false},  // another port of a loopback name
      {"CROSS-SITE", "", "", false},
      {"cross-site", "http://evil.example", "", false},
      {"same-site", "http://127.0.0.1:8000", "", false},
      {"cross-site", "", "http://evil.example/page", false},
      {"", "http://evil.example", "", false},      // no Sec-Fetch-Site (older browsers)
      {"", "", "http://localhost:7699/x", false},  // another origin of the machine
      {"", "", "http://127.0.0.1:8000/attack.html", false},
      {"", "null", "", false},
      {"cross-site", "https://app.hub.example", "", true},  // a trusted site
      {"cross-site", "", "https://app.hub.example/d/x/", true},
      {"cross-site", "https://app.hub.example", "http://evil.example/", true},  // Origin decides
      {"same-origin", "http://evil.example", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(l.allowsSource({c.site, c.origin, c.referer}, host), c.want)
        << c.site << " | " << c.origin << " | " << c.referer;
}

}  // namespace
}  // namespace vorby::http
