#include "mesh/wg_config.h"

#include <gtest/gtest.h>

namespace vorby::mesh {
namespace {

// 32 bytes 0x00..0x1f in both alphabets (they differ at bytes 0x3e/0x3f only,
// so the URL form below uses a key whose base64 holds '-' and '_').
constexpr std::string_view kKeyStd = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kUrlKey = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8=";

TEST(B64KeyToHex, StandardThenURLAlphabetAnd32Bytes) {
  struct Case {
    std::string_view in;
    std::string want;  // the hex, or the error
    bool ok;
  } cases[] = {
      {kKeyStd, std::string(kKeyHex), true},
      {" \tAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n", std::string(kKeyHex), true},
      {kUrlKey, "fbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbff", true},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "not valid base64: illegal base64 data",
       false},
      {"AAECAwQ*", "not valid base64: illegal base64 data at input byte 7", false},
      {"AAECAw==", "expected 32-byte key, got 4", false},
      {"", "expected 32-byte key, got 0", false},
  };
  for (const auto& c : cases) {
    auto r = b64KeyToHex(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message.rfind(c.want, 0), 0u) << c.in << ": " << r.error().message;
      EXPECT_EQ(r.error().message.find(c.in.substr(0, 6)), c.in.empty() ? 0u : std::string::npos)
          << "the error repeats the key: " << r.error().message;
    }
  }
}

TEST(BuildUAPIConfig, OnePeerTheHubWithItsKeepalive) {
  State s;
  s.PrivateKey = std::string(kKeyStd);
  s.CloudPublicKey = std::string(kUrlKey);
  const std::string head = "private_key=" + std::string(kKeyHex) +
                           "\npublic_key=fbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbffbff"
                           "bffbff\nendpoint=ws-cloud\nallowed_ip=100.64.0.0/16\n";
  for (auto [keepalive, written] : {std::pair<int64_t, int>{0, 25}, {-3, 25}, {10, 10}}) {
    s.KeepaliveSec = keepalive;
    auto text = buildUAPIConfig(s);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, head + "persistent_keepalive_interval=" + std::to_string(written) + "\n\n");
  }
  s.PrivateKey = "short";
  EXPECT_EQ(buildUAPIConfig(s).error().message.rfind("mesh: device private key: ", 0), 0u);
  s.PrivateKey = std::string(kKeyStd);
  s.CloudPublicKey = "";
  EXPECT_EQ(buildUAPIConfig(s).error().message,
            "mesh: cloud public key: expected 32-byte key, got 0");
}

TEST(ParseOverlayAddr, AddressOrPrefixWhoseLengthIsIgnored) {
  struct Case {
    std::string_view in;
    std::string want;  // the address text, or the error
    bool ok;
  } cases[] = {
      {"100.64.0.7", "100.64.0.7", true},
      {" 100.64.0.7/16 ", "100.64.0.7", true},
      {"100.64.0.7/32", "100.64.0.7", true},
      {"fd7a::7/64", "fd7a::7", true},
      {"", "mesh: empty overlay IP", false},
      {"  ", "mesh: empty overlay IP", false},
      {"100.64.0", "mesh: bad overlay IP: not an IP address: \"100.64.0\"", false},
      {"100.64.0.7/33", "mesh: bad overlay prefix \"100.64.0.7/33\": bad prefix length \"33\"",
       false},
      {"100.64.0.7/", "mesh: bad overlay prefix \"100.64.0.7/\": bad prefix length \"\"", false},
      {"100.64.0.7/016", "mesh: bad overlay prefix \"100.64.0.7/016\": bad prefix length \"016\"",
       false},
      {"x/16", "mesh: bad overlay prefix \"x/16\": not an IP address: \"x\"", false},
  };
  for (const auto& c : cases) {
    auto r = parseOverlayAddr(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(r->str(), c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.want);
    }
  }
  auto v4 = parseOverlayAddr("100.64.0.7");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->v6);
  EXPECT_EQ(v4->bytes[0], 100);
  EXPECT_EQ(v4->bytes[3], 7);
  EXPECT_TRUE(parseOverlayAddr("fd7a::7")->v6);
}

}  // namespace
}  // namespace vorby::mesh
