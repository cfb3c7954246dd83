/*
 * Checks parsePublicUrl and isLoopbackHost against tables of inputs: URLs that are taken with the
 * fields derived from them, URLs that are refused with their full error text, and hosts on both
 * sides of the loopback rule.
 */
#include "hub/public_url.h"

#include <gtest/gtest.h>

namespace vorby::hub {
namespace {

TEST(PublicUrl, TakenUrlsGiveTheBaseAndTheTunnelUrl) {
  struct Case {
    std::string url, base, mesh, hostPort;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{
           {"https://hub.example.com", "https://hub.example.com", "wss://hub.example.com/mesh",
            "hub.example.com", false},
           {"https://Hub.Example.com:8443/", "https://hub.example.com:8443",
            "wss://hub.example.com:8443/mesh", "hub.example.com:8443", false},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/mesh",
            "127.0.0.1:8080", true},
           {"http://localhost:9000/", "http://localhost:9000", "ws://localhost:9000/mesh",
            "localhost:9000", true},
           {"http://[::1]:9000", "http://[::1]:9000", "ws://[::1]:9000/mesh", "[::1]:9000", true},
           {"HTTPS://[2001:db8::1]", "https://[2001:db8::1]", "wss://[2001:db8::1]/mesh",
            "[2001:db8::1]", false},
       }) {
    auto u = parsePublicUrl(c.url);
    // ASSERT rather than EXPECT, because the lines below read through `u`, which holds no value
    // after a refusal.
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().message;
    EXPECT_EQ(u->base, c.base) << c.url;
    EXPECT_EQ(u->meshUrl, c.mesh) << c.url;
    EXPECT_EQ(u->hostPort, c.hostPort) << c.url;
    EXPECT_EQ(u->loopback, c.loopback) << c.url;
  }
}

// Messages are compared whole, so rewording an error in parsePublicUrl means changing it here too.
// The query and fragment rows quote the URL only up to the "?" or "#", since those checks cut it
// there; the other rows quote it as given.
TEST(PublicUrl, RefusedUrlsSayWhy) {
  struct Case {
    std::string url, message;
  };
  for (const auto& c : std::vector<Case>{
           {"https://hub.example.com/?x=1",
            "--url https://hub.example.com/: a base URL has no query (\"?…\")"},
           {"https://hub.example.com#top",
            "--url https://hub.example.com: a base URL has no fragment (\"#…\")"},
           {"http://hub.example.com",
            "--url http://hub.example.com: plain http is only for a hub on this machine (a "
            "device will not send its token over plain http to a remote hub); use "
            "https://hub.example.com, with --tls-cert and --tls-key or behind a reverse proxy "
            "that terminates TLS"},
           {"http://192.0.2.7:8080",
            "--url http://192.0.2.7:8080: plain http is only for a hub on this machine (a device "
            "will not send its token over plain http to a remote hub); use "
            "https://192.0.2.7:8080, with --tls-cert and --tls-key or behind a reverse proxy "
            "that terminates TLS"},
           {"https://hub.example.com/vorby",
            "--url https://hub.example.com/vorby: give the hub's root, without a path (devices "
            "call it at https://hub.example.com/)"},
           {"ftp://hub.example.com",
            "--url ftp://hub.example.com: unsupported scheme \"ftp\" in hub url"},
           {"hub.example.com", "--url hub.example.com: hub url has no scheme"},
           {"https://user@hub.example.com",
            "--url https://user@hub.example.com: user info in a hub url is not supported"},
           {"https://", "--url https://: hub url has no host"},
       }) {
    auto u = parsePublicUrl(c.url);
    ASSERT_FALSE(u.has_value()) << c.url;
    EXPECT_EQ(u.error().message, c.message);
    EXPECT_EQ(u.error().kind, ErrorKind::invalid) << c.url;
  }
}

TEST(PublicUrl, LoopbackHosts) {
  for (std::string h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (std::string h : {"localhost.example.com", "128.0.0.1", "::2", "0.0.0.0", "::", ""}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace vorby::hub
