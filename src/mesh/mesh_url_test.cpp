#include "mesh/mesh_url.h"

#include <gtest/gtest.h>

namespace vorby::mesh {
namespace {

TEST(MeshUrlTest, OnlyTheHubsOwnHostAndOnlyEncryptedUnlessOnLoopback) {
  const std::string refused = "refusing the hub's tunnel url (mesh_url): ";
  const struct {
    const char* mesh;
    const char* hub;
    std::string error;  // empty: accepted
  } cases[] = {
      {"wss://hub.test/mesh", "hub.test", ""},
      {"WSS://HUB.test:8443/mesh?a=b", "hub.TEST", ""},  // another port of the same host
      {"wss://hub.test/mesh", "hub.test:444", ""},
      {"ws://127.0.0.1:9000/mesh", "127.0.0.1:9000", ""},
      {"ws://localhost:9/m", "localhost:8", ""},
      {"ws://[::1]:9/m", "[::1]:9", ""},
      {"wss://evil.test/mesh", "hub.test",
       refused + "it leads to \"evil.test\", not to the hub \"hub.test\""},
      {"wss://hub.test.evil.test/mesh", "hub.test",
       refused + "it leads to \"hub.test.evil.test\", not to the hub \"hub.test\""},
      {"ws://127.0.0.2:9/mesh", "127.0.0.1:9",
       refused + "it leads to \"127.0.0.2\", not to the hub \"127.0.0.1\""},
      {"ws://hub.test/mesh", "hub.test",
       refused +
           "ws:// would carry the mesh token unencrypted; only a hub on this machine may use it "
           "(want wss://)"},
      {"https://hub.test/mesh", "hub.test", refused + "unsupported scheme \"https\" in tunnel url"},
      {"hub.test/mesh", "hub.test", refused + "tunnel url has no scheme"},
      {"wss://me@hub.test/mesh", "hub.test", refused + "user info in a hub url is not supported"},
      {"wss://hub.test/mesh\n", "hub.test",
       refused + "hub url holds a space or a control character"},
      {"wss:///mesh", "hub.test", refused + "hub url has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mesh) + " from " + c.hub);
    auto ok = checkMeshURL(c.mesh, c.hub);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message;
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message, c.error);
    }
  }
}

TEST(MeshUrlTest, PlainHttpOnlyToALoopbackHub) {
  for (const char* host : {"127.0.0.1:8080", "localhost", "[::1]:8443"}) {
    EXPECT_TRUE(checkHubScheme("http", host)) << host;
  }
  EXPECT_TRUE(checkHubScheme("https", "hub.test"));
  auto r = checkHubScheme("HTTP", "hub.test:80");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "refusing plain http to hub.test:80: the device's credentials would cross the network "
            "unencrypted; plain http is only for a hub on this machine (use https://hub.test:80)");
}

TEST(MeshUrlTest, TheTokenJoinsTheQueryEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://h/mesh", "wss://h/mesh?token=a+b%26c%3Dd%2F%2B"},
      {"wss://h/mesh?a=b", "wss://h/mesh?a=b&token=a+b%26c%3Dd%2F%2B"},
      {"wss://h/mesh?", "wss://h/mesh?token=a+b%26c%3Dd%2F%2B"},
      {"wss://h/mesh?a=b&", "wss://h/mesh?a=b&token=a+b%26c%3Dd%2F%2B"},
      {"wss://h/mesh#frag", "wss://h/mesh?token=a+b%26c%3Dd%2F%2B"},
      {"wss://h/mesh?a=b#x?y", "wss://h/mesh?a=b&token=a+b%26c%3Dd%2F%2B"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(meshURLWithToken(url, "a b&c=d/+"), want) << url;
}

}  // namespace
}  // namespace vorby::mesh
