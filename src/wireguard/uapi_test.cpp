/*
 * Drives the configuration text through parseConfig and applyConfig into a real Machine, with a
 * stub bind that only judges endpoints. The fixture's apply() runs both phases and collects output
 * in out; tests then look at the peers, the returned settings and the datagrams the machine wants
 * to send. Routes and endpoints are not read directly: they are shown by bringing the machine up
 * and seeing where a handshake goes.
 */
#include "wireguard/uapi.h"

#include <gtest/gtest.h>

#include <string>

namespace vorby::mesh::wg {
namespace {

// Only endpoints matter here: "ws-" ones parse, others fail.
class EndpointBind : public Bind {
 public:
  size_t batchSize() const override { return 1; }
  Result<void> close() override { return {}; }
  Result<ReceiveFn> open(uint16_t) override { return fail("not here"); }
  // Any text with the prefix gives the same fixed endpoint, so tests recognise it by "ws-cloud"
  // alone.
  Result<Endpoint> parseEndpoint(std::string_view text) override {
    if (!text.starts_with("ws-")) return fail("bad endpoint");
    return Endpoint{"ws-cloud", {'c', 'l', 'o', 'u', 'd'}};
  }
  Result<void> send(std::span<const std::span<const uint8_t>>, const Endpoint&) override {
    return {};
  }
  Result<void> setMark(uint32_t) override { return {}; }
};

// Machine and out live for one whole test, so a second apply() works on what the first one left,
// and datagrams add up until cleared. Each test gets a fresh fixture.
struct ConfigTest : ::testing::Test {
  ConfigTest() : machine(systemRandom(), Time{}, std::chrono::system_clock::now()) {}
  Result<DeviceSettings> apply(const std::string& text) {
    return applyConfig(machine, text, Time{}, bind, out);
  }
  Machine machine;
  EndpointBind bind;
  Output out;
};

const std::string kPriv(64, '1');
// 2 + 62 digits, the 64 that parseHexKey demands.
const std::string kPeer = "0b" + std::string(62, 'c');
const std::string kOther = std::string(63, 'd') + "e";

// Dereferences without a check, so hex must be a valid key.
Key key(const std::string& hex) { return *parseHexKey(hex); }

TEST_F(ConfigTest, AppliesTheDeviceAndPeerLinesUpToTheEmptyLine) {
  auto r = apply("private_key=" + kPriv + "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n" +
                 "public_key=" + kPeer +
                 "\nendpoint=ws-cloud\nallowed_ip=100.64.0.0/16\n"
                 "persistent_keepalive_interval=25\nprotocol_version=1\n\npublic_key=" +
                 kOther + "\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->listenPort, 51820);
  EXPECT_EQ(r->fwmark, 7u);
  EXPECT_EQ(machine.publicKey(), noise::publicKey(key(kPriv)));
  EXPECT_TRUE(machine.hasPeer(key(kPeer)));
  EXPECT_FALSE(machine.hasPeer(key(kOther)));  // after the empty line
  // Once up, the persistent keepalive starts a handshake to the endpoint.
  machine.up(Time{}, out);
  // out was not cleared after apply(), so a count of one also shows that the configuration itself
  // sent nothing before the machine was up.
  ASSERT_EQ(out.datagrams.size(), 1u);
  EXPECT_EQ(out.datagrams[0].bytes.size(), kInitiationSize);
  EXPECT_EQ(out.datagrams[0].to.text, "ws-cloud");
}

TEST_F(ConfigTest, PeersAreRemovedReplacedOrOnlyUpdated) {
  ASSERT_TRUE(apply("public_key=" + kPeer + "\npublic_key=" + kOther + "\n"));
  // The endpoint after remove=true must still parse, but it does not bring the peer back.
  ASSERT_TRUE(apply("public_key=" + kPeer + "\nremove=true\nendpoint=ws-cloud\n"));
  EXPECT_FALSE(machine.hasPeer(key(kPeer)));
  EXPECT_TRUE(machine.hasPeer(key(kOther)));
  // The peer was removed above, so update_only makes this section do nothing instead of creating
  // it.
  ASSERT_TRUE(apply("public_key=" + kPeer + "\nupdate_only=true\n"));
  EXPECT_FALSE(machine.hasPeer(key(kPeer)));
  // The old peers go first and the section is applied afterwards, which leaves kPeer as the one
  // peer.
  ASSERT_TRUE(apply("replace_peers=true\npublic_key=" + kPeer + "\n"));
  EXPECT_TRUE(machine.hasPeer(key(kPeer)));
  EXPECT_FALSE(machine.hasPeer(key(kOther)));
}

TEST_F(ConfigTest, ErrorsNameTheKeyAndNeverTheValue) {
  // 64 characters long, so it passes the length check and fails on its last digit.
  const std::string secret = std::string(63, 'a') + "z";  // not hex
  // Several values sit just past a limit: 65536 is one more than a uint16_t holds, substr(2)
  // leaves 62 digits, and an IPv4 prefix has at most 32 bits, not 40.
  const struct {
    std::string text;
    std::string says;
  } cases[] = {
      {"private_key=" + secret + "\n", "line 1: invalid private_key"},
      {"private_key=" + kPriv.substr(2) + "\n", "invalid private_key"},
      {"listen_port=65536\n", "invalid listen_port"},
      {"frobnicate=1\n", "line 1: unknown key frobnicate"},
      {"endpoint=ws-cloud\n", "unknown key endpoint"},  // a peer key before any peer
      {"public_key=" + kPeer + "\nprivate_key=" + kPriv + "\n", "line 2: unknown key private_key"},
      {"public_key=" + kPeer + "\npreshared_key=" + secret + "\n", "invalid preshared_key"},
      {"public_key=" + kPeer + "\nendpoint=udp:1\n", "invalid endpoint"},
      {"public_key=" + kPeer + "\nallowed_ip=100.64.0.0/40\n", "invalid allowed_ip"},
      {"public_key=" + kPeer + "\npersistent_keepalive_interval=-1\n",
       "invalid persistent_keepalive_interval"},
      {"public_key=" + kPeer + "\nprotocol_version=2\n", "invalid protocol_version"},
      {"no equals sign\n", "line 1: no '='"},
  };
  for (const auto& c : cases) {
    auto r = apply(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << r.error().message;
    // The message may name the key of the line, but must not contain the rejected value.
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find(kPriv), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid);
  }
}

// A text is taken whole or not at all: a bad line, wherever it is, leaves the
// keys, peers, endpoints and routes as they were.
TEST_F(ConfigTest, ABadLineAfterGoodOnesChangesNothing) {
  const std::string third = std::string(62, 'e') + "0f";
  ASSERT_TRUE(apply("private_key=" + kPriv + "\npublic_key=" + kPeer +
                    "\nendpoint=ws-cloud\nallowed_ip=100.64.0.0/16\npublic_key=" + kOther + "\n"));
  const auto before = machine.publicKey();
  const std::string good =
      "private_key=" + std::string(64, '2') + "\nreplace_peers=true\npublic_key=" + third +
      "\nallowed_ip=100.65.0.0/16\npublic_key=" + kPeer + "\nremove=true\npublic_key=" + kOther +
      "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.0/16\n";
  const struct {
    std::string bad;
    std::string says;
  } cases[] = {
      {"frobnicate=1", "unknown key frobnicate"},
      {"allowed_ip=100.64.0.0/40", "invalid allowed_ip"},
      {"endpoint=udp:1", "invalid endpoint"},  // only the bind can refuse it
      {"no equals sign", "no '='"},
  };
  // All cases run on the same machine, so a change leaking from one would also show in the next.
  for (const auto& c : cases) {
    auto r = apply(good + c.bad + "\n");
    ASSERT_FALSE(r) << c.bad;
    EXPECT_NE(r.error().message.find("line 10: " + c.says), std::string::npos) << r.error().message;
    EXPECT_EQ(machine.publicKey(), before) << c.bad;
    EXPECT_TRUE(machine.hasPeer(key(kPeer))) << c.bad;
    EXPECT_TRUE(machine.hasPeer(key(kOther))) << c.bad;
    EXPECT_FALSE(machine.hasPeer(key(third))) << c.bad;
  }
  // The routes kept: a packet to the first peer's prefix still starts its
  // handshake, towards its endpoint.
  machine.up(Time{}, out);
  // Drops whatever up() produced, so that the count below covers send() alone.
  out.datagrams.clear();
  std::vector<uint8_t> packet(20, 0);
  packet[0] = 0x45;
  packet[3] = 20;
  packet[16] = 100, packet[17] = 64, packet[18] = 1, packet[19] = 2;
  machine.send(Time{}, packet, out);
  ASSERT_EQ(out.datagrams.size(), 1u);
  // Had the route moved to kOther, there would be no endpoint to send to, as that peer was never
  // given one.
  EXPECT_EQ(out.datagrams[0].to.text, "ws-cloud");
}

}  // namespace
}  // namespace vorby::mesh::wg
