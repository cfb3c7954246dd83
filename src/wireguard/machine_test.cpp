// Two state machines joined by a simulated wire (loss, reordering by random
// delays, duplication, taps that hold or alter datagrams) under a virtual
// clock: every timer of the protocol runs in simulated time.
#include "wireguard/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace vorby::mesh::wg {
namespace {

class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : s_(seed) {}
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = uint8_t(next() >> 56);
  }
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) / double(1ULL << 53); }

 private:
  uint64_t s_;
};

const Time kStart = Time(std::chrono::hours(1000));
const auto kWallStart = std::chrono::system_clock::time_point(std::chrono::hours(480000));

Key privateKey(uint8_t seed) {
  Key k;
  SeededRandom r(seed);
  r.fill(k);
  return k;
}

Endpoint endpointOf(const std::string& name) {
  return Endpoint{name, std::vector<uint8_t>(name.begin(), name.end())};
}

// An IPv4 packet whose payload is a sequence number.
std::vector<uint8_t> ipPacket(uint8_t srcLast, uint8_t dstLast, uint32_t seq) {
  std::vector<uint8_t> p(24, 0);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, srcLast}, dst[4] = {10, 0, 0, dstLast};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  writeLe32(p.data() + 20, seq);
  return p;
}

uint32_t seqOf(const std::vector<uint8_t>& p) { return readLe32(p.data() + 20); }

struct Side {
  Side(uint64_t seed, uint8_t keySeed, std::string name)
      : random(seed),
        machine(random, kStart, kWallStart),
        key(privateKey(keySeed)),
        pub(noise::publicKey(key)),
        ep(endpointOf(name)) {
    machine.setPrivateKey(key);
  }
  SeededRandom random;
  Machine machine;
  Key key, pub;
  Endpoint ep;
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<uint8_t> sentTypes;  // the type of every datagram it sent, in order
};

struct Flight {
  Time at;
  int to;
  std::vector<uint8_t> bytes;
};

class Sim {
 public:
  // A is 10.0.0.1 ("a"), B is 10.0.0.2 ("b"); each knows the other's key and endpoint.
  Sim() {
    configure(a, b, 2);
    configure(b, a, 1);
    Output out;
    a.machine.up(now, out);
    b.machine.up(now, out);
  }

  static void configure(Side& self, const Side& other, uint8_t otherLast) {
    self.machine.addPeer(other.pub);
    self.machine.setEndpoint(other.pub, other.ep);
    self.machine.addAllowedIp(other.pub, *Prefix::parse(fmt::format("10.0.0.{}/32", otherLast)));
  }

  Side& side(int i) { return i == 0 ? a : b; }

  void route(int from, Output& out) {
    Side& s = side(from);
    for (auto& p : out.packets) s.delivered.push_back(std::move(p));
    for (auto& d : out.datagrams) {
      s.sentTypes.push_back(d.bytes[0]);
      if (tap && !tap(from, d.bytes)) continue;
      if (wire.unit() < loss) continue;
      const int copies = wire.unit() < duplicate ? 2 : 1;
      for (int i = 0; i < copies; ++i) {
        const Duration delay =
            minDelay + Duration(int64_t(wire.unit() * double((maxDelay - minDelay).count())));
        flights.push_back({now + delay, 1 - from, d.bytes});
      }
    }
  }

  void deliver(int to, const std::vector<uint8_t>& bytes) {
    Output out;
    side(to).machine.receive(now, bytes, side(1 - to).ep, out);
    route(to, out);
  }

  void sendIp(int from, std::vector<uint8_t> packet) {
    Output out;
    side(from).machine.send(now, packet, out);
    route(from, out);
  }

  // Runs every event up to and including `until`.
  void runUntil(Time until) {
    for (;;) {
      std::optional<Time> next;
      auto consider = [&](std::optional<Time> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      for (const auto& f : flights) consider(f.at);
      consider(a.machine.nextDeadline());
      consider(b.machine.nextDeadline());
      if (!next || *next > until) break;
      now = std::max(now, *next);
      auto due = std::partition(flights.begin(), flights.end(),
                                [&](const Flight& f) { return f.at > now; });
      std::vector<Flight> arriving(std::make_move_iterator(due),
                                   std::make_move_iterator(flights.end()));
      flights.erase(due, flights.end());
      for (auto& f : arriving) deliver(f.to, f.bytes);
      for (int i = 0; i < 2; ++i) {
        Output out;
        side(i).machine.tick(now, out);
        route(i, out);
      }
    }
    now = until;
  }
  void runFor(Duration d) { runUntil(now + d); }

  Side a{11, 1, "a"}, b{22, 2, "b"};
  Time now = kStart;
  SeededRandom wire{33};
  double loss = 0, duplicate = 0;
  Duration minDelay = std::chrono::milliseconds(1), maxDelay = std::chrono::milliseconds(1);
  // Sees every datagram a side sends (may change it); false drops it.
  std::function<bool(int from, std::vector<uint8_t>& bytes)> tap;
  std::vector<Flight> flights;
};

std::multiset<uint32_t> seqs(const Side& s) {
  std::multiset<uint32_t> out;
  for (const auto& p : s.delivered) out.insert(seqOf(p));
  return out;
}

size_t countType(const Side& s, uint8_t type) {
  return size_t(std::count(s.sentTypes.begin(), s.sentTypes.end(), type));
}

TEST(MachineTest, DataFlowsBothWaysOverALossyReorderingDuplicatingWire) {
  Sim sim;
  sim.loss = 0.2;
  sim.duplicate = 0.2;
  sim.minDelay = std::chrono::milliseconds(1);
  sim.maxDelay = std::chrono::milliseconds(300);  // packets 50 ms apart overtake each other
  // A starts the session, so the count below is of data, not of who began.
  sim.sendIp(0, ipPacket(1, 2, 999999));
  sim.runFor(std::chrono::seconds(12));
  ASSERT_EQ(sim.b.delivered.size(), 1u);
  sim.b.delivered.clear();
  for (uint32_t i = 0; i < 600; ++i) {
    sim.sendIp(0, ipPacket(1, 2, i));
    sim.runFor(std::chrono::milliseconds(25));
    sim.sendIp(1, ipPacket(2, 1, 100000 + i));
    sim.runFor(std::chrono::milliseconds(25));
  }
  sim.runFor(std::chrono::seconds(5));
  for (Side* s : {&sim.b, &sim.a}) {
    const auto got = seqs(*s);
    // Never a packet twice, whatever the wire duplicated.
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), got.size());
    // Most arrive: those lost on the wire, and a few while the first
    // handshake is retried, do not.
    EXPECT_GT(got.size(), 600u * 6 / 10);
    // Each packet arrives as it was sent, padding removed.
    for (const auto& p : s->delivered) EXPECT_EQ(p.size(), 24u);
  }
}

TEST(MachineTest, AHandshakeIsRetriedUntilTheWireWorksAndGivenUpAfterTheAttemptTime) {
  {
    Sim sim;
    bool dead = true;
    sim.tap = [&](int, std::vector<uint8_t>&) { return !dead; };
    sim.sendIp(0, ipPacket(1, 2, 7));
    sim.runFor(std::chrono::seconds(12));
    EXPECT_GE(countType(sim.a, kTypeInitiation), 3u);  // at 0, ~5 and ~10 s
    dead = false;
    sim.runFor(std::chrono::seconds(6));
    // The packet waited for the session and then went.
    EXPECT_EQ(seqs(sim.b), std::multiset<uint32_t>{7});
  }
  {
    Sim sim;
    bool dead = true;
    sim.tap = [&](int, std::vector<uint8_t>&) { return !dead; };
    sim.sendIp(0, ipPacket(1, 2, 8));
    sim.runFor(std::chrono::seconds(200));
    const size_t tries = countType(sim.a, kTypeInitiation);
    EXPECT_GE(tries, 15u);
    EXPECT_LE(tries, 21u);  // about REKEY_ATTEMPT_TIME / REKEY_TIMEOUT, then no more
    dead = false;
    sim.runFor(std::chrono::seconds(60));
    EXPECT_EQ(countType(sim.a, kTypeInitiation), tries);
    EXPECT_TRUE(sim.b.delivered.empty());  // the waiting packet was dropped
  }
}

TEST(MachineTest, KeysRotateWhileTrafficFlowsWithoutLosingAPacket) {
  Sim sim;
  Duration oldestSession{};
  for (uint32_t i = 0; i < 400; ++i) {
    sim.sendIp(0, ipPacket(1, 2, i));
    sim.runFor(std::chrono::milliseconds(500));
    sim.sendIp(1, ipPacket(2, 1, i));
    sim.runFor(std::chrono::milliseconds(500));
    if (auto last = sim.a.machine.stats(sim.b.pub).lastHandshake) {
      oldestSession = std::max(oldestSession, sim.now - *last);
    }
  }
  // A new session once the current one is REKEY_AFTER_TIME old.
  EXPECT_LE(oldestSession, kRekeyAfterTime + std::chrono::seconds(2));
  EXPECT_GE(sim.a.machine.stats(sim.b.pub).handshakes, 4u);
  // B answers in each new session as soon as A has used it, never needing one of its own.
  EXPECT_EQ(countType(sim.b, kTypeInitiation), 0u);
  EXPECT_GE(sim.b.machine.stats(sim.a.pub).handshakes, 3u);
  EXPECT_EQ(sim.b.delivered.size(), 400u);
  EXPECT_EQ(sim.a.delivered.size(), 400u);
}

TEST(MachineTest, NothingIsAcceptedAfterRejectAfterTimeWithoutANewHandshake) {
  Sim sim;
  std::vector<std::vector<uint8_t>> held;
  bool blockHandshakes = false;
  sim.tap = [&](int from, std::vector<uint8_t>& d) {
    if (blockHandshakes && (d[0] == kTypeInitiation || d[0] == kTypeResponse)) return false;
    if (from == 0 && d[0] == kTypeTransport && d.size() > kTransportMinSize && held.size() < 2 &&
        sim.now > kStart + std::chrono::seconds(1)) {
      held.push_back(d);
      return false;
    }
    return true;
  };
  sim.sendIp(0, ipPacket(1, 2, 0));  // the handshake, at 0 s
  sim.runFor(std::chrono::seconds(2));
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.sendIp(0, ipPacket(1, 2, 2));
  ASSERT_EQ(held.size(), 2u);
  blockHandshakes = true;

  sim.runUntil(kStart + std::chrono::seconds(170));
  sim.deliver(1, held[0]);  // old but within the session's life: accepted
  EXPECT_EQ(seqs(sim.b), (std::multiset<uint32_t>{0, 1}));
  sim.runUntil(kStart + std::chrono::seconds(181));
  sim.deliver(1, held[1]);  // the session is over
  EXPECT_EQ(seqs(sim.b), (std::multiset<uint32_t>{0, 1}));

  // Nor does A send with it: a packet now waits for a new handshake.
  const size_t before = sim.a.sentTypes.size();
  sim.sendIp(0, ipPacket(1, 2, 3));
  sim.runFor(std::chrono::seconds(3));
  for (size_t i = before; i < sim.a.sentTypes.size(); ++i) {
    EXPECT_EQ(sim.a.sentTypes[i], kTypeInitiation);
  }
  // Once handshakes pass again, the waiting packet goes under new keys.
  blockHandshakes = false;
  sim.runFor(std::chrono::seconds(10));
  EXPECT_EQ(seqs(sim.b), (std::multiset<uint32_t>{0, 1, 3}));
}

TEST(MachineTest, HandshakesStartedByBothSidesAtOnceCompleteInOneRoundTrip) {
  // As after a reconnect with traffic queued on both sides: the initiations cross.
  Sim sim;
  sim.minDelay = sim.maxDelay = std::chrono::milliseconds(10);
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.sendIp(1, ipPacket(2, 1, 2));
  sim.runFor(std::chrono::milliseconds(100));  // far below REKEY_TIMEOUT
  EXPECT_EQ(seqs(sim.b), std::multiset<uint32_t>{1});
  EXPECT_EQ(seqs(sim.a), std::multiset<uint32_t>{2});
  EXPECT_EQ(countType(sim.a, kTypeInitiation), 1u);
  EXPECT_EQ(countType(sim.b, kTypeInitiation), 1u);
  // The sessions so made carry traffic both ways and through the next rekeys.
  for (uint32_t i = 0; i < 300; ++i) {
    sim.sendIp(0, ipPacket(1, 2, 10 + i));
    sim.sendIp(1, ipPacket(2, 1, 10 + i));
    sim.runFor(std::chrono::seconds(1));
  }
  EXPECT_EQ(sim.a.delivered.size(), 301u);
  EXPECT_EQ(sim.b.delivered.size(), 301u);
  EXPECT_GE(sim.a.machine.stats(sim.b.pub).handshakes, 3u);
}

TEST(MachineTest, KeysAreZeroedThriceRejectAfterTimeAfterTheLastSession) {
  Sim sim;
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.runFor(std::chrono::seconds(1));
  ASSERT_EQ(sim.a.machine.stats(sim.b.pub).keypairs, 1);
  ASSERT_EQ(sim.b.machine.stats(sim.a.pub).keypairs, 1);
  // Unusable after REJECT_AFTER_TIME, but only wiped at three times that.
  sim.runUntil(kStart + 3 * kRejectAfterTime - std::chrono::seconds(5));
  EXPECT_EQ(sim.a.machine.stats(sim.b.pub).keypairs, 1);
  sim.runUntil(kStart + 3 * kRejectAfterTime + std::chrono::seconds(5));
  EXPECT_EQ(sim.a.machine.stats(sim.b.pub).keypairs, 0);
  EXPECT_EQ(sim.b.machine.stats(sim.a.pub).keypairs, 0);
}

TEST(MachineTest, ReplayedDatagramsAreDropped) {
  Sim sim;
  std::vector<std::vector<uint8_t>> seen;
  sim.tap = [&](int from, std::vector<uint8_t>& d) {
    if (from == 0) seen.push_back(d);
    return true;
  };
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.runFor(std::chrono::seconds(1));
  sim.sendIp(0, ipPacket(1, 2, 2));
  sim.runFor(std::chrono::seconds(1));
  ASSERT_EQ(seqs(sim.b), (std::multiset<uint32_t>{1, 2}));
  const auto handshakesBefore = sim.b.machine.stats(sim.a.pub).handshakes;
  const size_t sentBefore = sim.b.sentTypes.size();
  sim.tap = nullptr;
  for (const auto& d : seen) sim.deliver(1, d);  // the initiation and every data packet again
  sim.runFor(std::chrono::seconds(1));
  EXPECT_EQ(seqs(sim.b), (std::multiset<uint32_t>{1, 2}));
  // The replayed initiation got no answer and changed no session.
  for (size_t i = sentBefore; i < sim.b.sentTypes.size(); ++i) {
    EXPECT_NE(sim.b.sentTypes[i], kTypeResponse);
  }
  EXPECT_EQ(sim.b.machine.stats(sim.a.pub).handshakes, handshakesBefore);
  sim.sendIp(0, ipPacket(1, 2, 3));
  sim.runFor(std::chrono::seconds(1));
  EXPECT_EQ(seqs(sim.b), (std::multiset<uint32_t>{1, 2, 3}));
}

// Without roaming, what arrives from anywhere but the peer's own endpoint
// moves nothing: no answer to its initiation, no packet delivered, and the
// peer's endpoint stays where it was; with roaming the same datagrams pass.
TEST(MachineTest, WithoutRoamingOnlyThePeersOwnEndpointIsHeard) {
  for (bool roaming : {false, true}) {
    SCOPED_TRACE(roaming ? "roaming" : "fixed");
    Sim sim;
    sim.b.machine.setRoaming(roaming);
    std::vector<std::vector<uint8_t>> fromA;
    sim.tap = [&](int from, std::vector<uint8_t>& d) {
      if (from != 0) return true;
      fromA.push_back(d);
      return false;  // delivered below, from elsewhere
    };
    sim.sendIp(0, ipPacket(1, 2, 1));
    sim.runFor(std::chrono::milliseconds(10));
    ASSERT_EQ(fromA.size(), 1u);  // the initiation
    const Endpoint elsewhere = endpointOf("c");
    const size_t sentBefore = sim.b.sentTypes.size();
    Output out;
    sim.b.machine.receive(sim.now, fromA[0], elsewhere, out);
    EXPECT_EQ(out.datagrams.size(), roaming ? 1u : 0u);
    for (const auto& d : out.datagrams) EXPECT_EQ(d.to.text, elsewhere.text);
    EXPECT_EQ(sim.b.sentTypes.size(), sentBefore);

    // From its own endpoint the same peer completes the handshake and its data arrives.
    sim.tap = nullptr;
    Sim own;
    own.b.machine.setRoaming(roaming);
    own.sendIp(0, ipPacket(1, 2, 7));
    own.runFor(std::chrono::seconds(1));
    EXPECT_EQ(seqs(own.b), (std::multiset<uint32_t>{7}));
    // A data packet of the session, arriving from elsewhere.
    std::vector<std::vector<uint8_t>> data;
    own.tap = [&](int from, std::vector<uint8_t>& d) {
      if (from == 0) data.push_back(d);
      return from != 0;
    };
    own.sendIp(0, ipPacket(1, 2, 8));
    ASSERT_EQ(data.size(), 1u);
    Output got;
    own.b.machine.receive(own.now, data[0], elsewhere, got);
    EXPECT_EQ(got.packets.size(), roaming ? 1u : 0u);
  }
}

TEST(MachineTest, WrongKeysNeverHandshakeAndGarbageNeverCrashes) {
  Sim sim;
  // B expects another key for A.
  sim.b.machine.removePeer(sim.a.pub);
  const Key stranger = noise::publicKey(privateKey(99));
  sim.b.machine.addPeer(stranger);
  sim.b.machine.addAllowedIp(stranger, *Prefix::parse("10.0.0.1/32"));
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.sendIp(1, ipPacket(2, 1, 1));
  sim.runFor(std::chrono::seconds(30));
  EXPECT_EQ(countType(sim.b, kTypeResponse), 0u);
  EXPECT_EQ(countType(sim.a, kTypeResponse), 0u);
  EXPECT_EQ(sim.a.machine.stats(sim.b.pub).handshakes, 0u);
  EXPECT_TRUE(sim.a.delivered.empty());
  EXPECT_TRUE(sim.b.delivered.empty());

  // Random datagrams of every type and length, and mangled real ones.
  SeededRandom r(5);
  for (int i = 0; i < 3000; ++i) {
    const size_t sizes[] = {0, 1, 4, 31, 32, 64, kInitiationSize, kResponseSize, 200};
    std::vector<uint8_t> d(sizes[r.next() % std::size(sizes)]);
    r.fill(d);
    if (!d.empty()) d[0] = uint8_t(1 + r.next() % 4);
    if (d.size() >= 4) d[1] = d[2] = d[3] = 0;
    sim.deliver(int(r.next() % 2), d);
  }
  EXPECT_TRUE(sim.a.delivered.empty());
  EXPECT_TRUE(sim.b.delivered.empty());
}

TEST(MachineTest, ACookieReplyIsHonouredByTheNextInitiation) {
  Sim sim;
  sim.b.machine.forceUnderLoad(true);
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.runFor(std::chrono::seconds(1));
  // The first initiation, without a cookie, got one instead of a response.
  ASSERT_FALSE(sim.b.sentTypes.empty());
  EXPECT_EQ(sim.b.sentTypes.front(), kTypeCookieReply);
  EXPECT_TRUE(sim.b.delivered.empty());
  // The retry carries mac2 from the cookie and is answered.
  sim.runFor(std::chrono::seconds(6));
  EXPECT_EQ(countType(sim.b, kTypeCookieReply), 1u);
  EXPECT_EQ(countType(sim.b, kTypeResponse), 1u);
  EXPECT_EQ(seqs(sim.b), std::multiset<uint32_t>{1});
}

TEST(MachineTest, CryptokeyRoutingPicksThePeerByDestinationAndChecksTheSource) {
  Sim sim;
  // A packet for an address no peer holds goes nowhere.
  sim.sendIp(0, ipPacket(1, 9, 1));
  EXPECT_TRUE(sim.a.sentTypes.empty());
  sim.sendIp(0, ipPacket(1, 2, 2));
  sim.runFor(std::chrono::seconds(1));
  // B claims a source A has not allowed it: A drops the packet.
  sim.sendIp(1, ipPacket(7, 1, 3));
  sim.sendIp(1, ipPacket(2, 1, 4));
  sim.runFor(std::chrono::seconds(1));
  EXPECT_EQ(seqs(sim.a), std::multiset<uint32_t>{4});
}

TEST(MachineTest, KeepalivesAnswerIdleReceiversAndKeepPersistentSessionsWarm) {
  Sim sim;
  std::vector<std::pair<int, Duration>> keepalives;  // who, when
  sim.tap = [&](int from, std::vector<uint8_t>& d) {
    if (d[0] == kTypeTransport && d.size() == kTransportMinSize) {
      keepalives.push_back({from, sim.now - kStart});
    }
    return true;
  };
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.runFor(std::chrono::seconds(30));
  // A confirmed the session with its data; B, with nothing to send back,
  // acknowledges it once, KEEPALIVE_TIMEOUT later.
  ASSERT_EQ(keepalives.size(), 1u);
  EXPECT_EQ(keepalives[0].first, 1);
  EXPECT_GE(keepalives[0].second, kKeepaliveTimeout);
  EXPECT_LT(keepalives[0].second, kKeepaliveTimeout + std::chrono::seconds(1));

  keepalives.clear();
  Output out;
  sim.a.machine.setPersistentKeepalive(sim.now, sim.b.pub, std::chrono::seconds(25), out);
  sim.route(0, out);
  sim.runFor(std::chrono::seconds(100));
  // One at once, then one every 25 s of silence.
  size_t fromA = 0;
  for (auto& [who, when] : keepalives) fromA += who == 0;
  EXPECT_EQ(fromA, 5u);
}

TEST(AllowedIpsTest, LongestPrefixWins) {
  AllowedIps<int> t;
  t.insert(*Prefix::parse("10.0.0.0/8"), 1);
  t.insert(*Prefix::parse("10.1.0.0/16"), 2);
  t.insert(*Prefix::parse("10.1.2.3"), 3);
  t.insert(*Prefix::parse("fd00::/8"), 4);
  t.insert(*Prefix::parse("10.9.9.9/8"), 5);  // host bits are cleared: moves 10.0.0.0/8 to 5
  const struct {
    const char* addr;
    std::optional<int> peer;
  } cases[] = {{"10.200.0.1", 5},          {"10.1.9.9", 2}, {"10.1.2.3", 3},
               {"11.0.0.1", std::nullopt}, {"fd12::1", 4},  {"fe80::1", std::nullopt}};
  for (const auto& c : cases) {
    auto p = Prefix::parse(c.addr);
    ASSERT_TRUE(p);
    EXPECT_EQ(t.lookup(p->addr.octets()), c.peer) << c.addr;
  }
  t.removePeer(2);
  auto p = Prefix::parse("10.1.9.9");
  EXPECT_EQ(t.lookup(p->addr.octets()), 5);
  EXPECT_FALSE(Prefix::parse("10.0.0.0/33"));
  EXPECT_FALSE(Prefix::parse("nonsense/8"));
}

// A server's table: thousands of host prefixes beside wider ones, each address
// still found under its longest prefix, and a removed peer's prefixes gone.
TEST(AllowedIpsTest, ThousandsOfPeers) {
  AllowedIps<int> t;
  constexpr int kPeers = 5000;
  auto host = [](int i) { return fmt::format("100.64.{}.{}", i / 250, i % 250 + 1); };
  for (int i = 0; i < kPeers; ++i) t.insert(*Prefix::parse(host(i) + "/32"), i);
  t.insert(*Prefix::parse("100.64.0.0/10"), -1);
  t.insert(*Prefix::parse("fd7a:115c::/48"), -2);
  t.insert(*Prefix::parse("fd7a:115c::7/128"), 7);
  for (int i = 0; i < kPeers; i += 7) {
    auto p = Prefix::parse(host(i));
    ASSERT_EQ(t.lookup(p->addr.octets()), i) << host(i);
  }
  EXPECT_EQ(t.lookup(Prefix::parse("100.127.0.1")->addr.octets()), -1);
  EXPECT_EQ(t.lookup(Prefix::parse("fd7a:115c::7")->addr.octets()), 7);
  EXPECT_EQ(t.lookup(Prefix::parse("fd7a:115c::8")->addr.octets()), -2);
  for (int i = 0; i < kPeers; i += 2) t.removePeer(i);
  EXPECT_EQ(t.lookup(Prefix::parse(host(4))->addr.octets()), -1);  // the /10 again
  EXPECT_EQ(t.lookup(Prefix::parse(host(5))->addr.octets()), 5);
  t.removePeer(-1);
  EXPECT_EQ(t.lookup(Prefix::parse(host(4))->addr.octets()), std::nullopt);
}

// A machine with thousands of peers handshakes with the one whose key and
// address match, both ways, however many others it holds.
TEST(MachineTest, OnePeerAmongThousands) {
  Sim sim;
  for (int i = 0; i < 3000; ++i) {
    Key k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = static_cast<uint8_t>(i >> 8);
    k[2] = 0xA5;
    const Key pub = noise::publicKey(k);
    sim.b.machine.addPeer(pub);
    sim.b.machine.addAllowedIp(
        pub, *Prefix::parse(fmt::format("10.{}.{}.{}/32", 1 + i / 62500, i / 250 % 250, i % 250)));
  }
  // A wider prefix of another peer does not take 10.0.0.1 from A.
  sim.b.machine.addPeer(noise::publicKey(privateKey(77)));
  sim.b.machine.addAllowedIp(noise::publicKey(privateKey(77)), *Prefix::parse("10.0.0.0/8"));
  sim.sendIp(0, ipPacket(1, 2, 1));
  sim.runFor(std::chrono::seconds(1));
  EXPECT_EQ(seqs(sim.b), (std::multiset<uint32_t>{1}));
  sim.sendIp(1, ipPacket(2, 1, 2));
  sim.runFor(std::chrono::seconds(1));
  EXPECT_EQ(seqs(sim.a), (std::multiset<uint32_t>{2}));
  EXPECT_EQ(sim.b.machine.stats(sim.a.pub).handshakes, 1u);
}

}  // namespace
}  // namespace vorby::mesh::wg
