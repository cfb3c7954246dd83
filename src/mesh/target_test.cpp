#include "mesh/target.h"

#include <gtest/gtest.h>

namespace vorby::mesh {
namespace {

struct TargetCase {
  const char* target;
  bool code;           // hasCode
  const char* scheme;  // of parseTarget with a code, of parseHost without
  const char* host;
  const char* codeText;  // parseTarget's code (only checked with a code)
};

TEST(TargetTest, ShapesSchemesHostsAndCodes) {
  const TargetCase cases[] = {
      {"localhost:8080/abc", true, "http", "localhost:8080", "abc"},
      {"127.0.0.2", false, "http", "127.0.0.2", ""},
      {"https://127.0.0.1/x", true, "https", "127.0.0.1", "x"},
      {"hub-host/", false, "https", "hub-host", ""},
      {"hub-host//", false, "https", "hub-host", ""},
      {"hub-host/a/b", true, "https", "hub-host", "a/b"},
      {"hub-host//a/b//", true, "https", "hub-host", "a/b"},
      {"hub.example.com:8443", false, "https", "hub.example.com:8443", ""},
      {"http://hub.example.com/", false, "http", "hub.example.com", ""},
      {"http://hub.example.com/c0de", true, "http", "hub.example.com", "c0de"},
      {"https://localhost:8443", false, "https", "localhost:8443", ""},
      {"localhost", false, "http", "localhost", ""},
      {"[::1]/code", true, "http", "[::1]", "code"},
      {"localhost.example.com/k", true, "https", "localhost.example.com", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(hasCode(c.target), c.code);
    if (c.code) {
      auto t = parseTarget(c.target);
      ASSERT_TRUE(t) << t.error().message;
      EXPECT_EQ(t->scheme, c.scheme);
      EXPECT_EQ(t->host, c.host);
      EXPECT_EQ(t->code, c.codeText);
    } else {
      HubHost h = parseHost(c.target);
      EXPECT_EQ(h.scheme, c.scheme);
      EXPECT_EQ(h.host, c.host);
    }
  }
}

TEST(TargetTest, EmptyHostIsRefusedWithTheExpectedForm) {
  for (const char* target : {"/abc", "https:///abc", ""}) {
    SCOPED_TRACE(target);
    auto t = parseTarget(target);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().message.starts_with("expected \"<host>/<code>\" (")) << t.error().message;
    EXPECT_NE(t.error().message.find("vorby connect "), std::string::npos);
  }
}

TEST(TargetTest, Loopback) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"127.0.0.1", true},
      {"127.9.8.7:1", true},
      {"[::1]", true},
      {"[::1]:8443", true},
      {"[::2]:8443", false},
      {"::1", true},
      {"localhost.x", false},
      {"128.0.0.1", false},
      {"hub:127", false},
      {"10.127.0.1", false},
      {"", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopback(host), want) << host;
}

}  // namespace
}  // namespace vorby::mesh
