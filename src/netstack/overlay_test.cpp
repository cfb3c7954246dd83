#include "netstack/overlay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/no_threads.h"
#include "netstack/host_net.h"
#include "netstack/testing/conn_io.h"
#include "sys/testing/eventually.h"
#include "sys/testing/fakes.h"

namespace vorby::mesh {
namespace {

// ---- rules ------------------------------------------------------------------

std::string render(const std::vector<exposeSpec>& specs) {
  std::string out;
  for (const auto& s : specs)
    out += fmt::format("{}{}:{}@{}", out.empty() ? "" : ",", s.overlayPort, s.localPort,
                       s.allowDesc());
  return out;
}

std::string render(const std::vector<forwardSpec>& specs) {
  std::string out;
  for (const auto& s : specs)
    out += fmt::format("{}{}>{}:{}", out.empty() ? "" : ",", s.localPort, s.dst, s.dstPort);
  return out;
}

struct RuleCase {
  std::string text;
  std::string want;  // the rules rendered, or the error text
};

TEST(OverlayRulesTest, ExposeTexts) {
  for (const auto& tc : std::vector<RuleCase>{
           {"8080:80", "8080:80@ANY"},
           {"8080:80@100.64.0.5|100.64.1.0/24", "8080:80@100.64.0.5/32|100.64.1.0/24"},
           {" 8080 : 80 ,, 9090:90 @ 100.64.0.5 | | ::1 , ",
            "8080:80@ANY,9090:90@100.64.0.5/32|::1/128"},
           {"8080:80@fe80::1%eth0|100.64.1.7/24", "8080:80@fe80::1/128|100.64.1.7/24"},
           {"", ""},
           {"8080", "expose \"8080\": want overlayPort:localPort, got \"8080\""},
           {"0:80", "expose \"0:80\": bad port \"0\""},
           {"8080:65536", "expose \"8080:65536\": bad port \"65536\""},
           {"8080: x@100.64.0.5", "expose \"8080: x@100.64.0.5\": bad port \" x\""},
           {"8080:80:90", "expose \"8080:80:90\": bad port \"80:90\""},
           {"8080:80@100.64.0.300",
            "expose \"8080:80@100.64.0.300\": bad allow \"100.64.0.300\": not an IP address: "
            "\"100.64.0.300\""},
           {"8080:80@100.64.1.0/33",
            "expose \"8080:80@100.64.1.0/33\": bad allow \"100.64.1.0/33\": bad prefix length "
            "\"33\""},
       }) {
    SCOPED_TRACE(tc.text);
    OverlayRules rules;
    auto r = rules.SetOverlayExpose(tc.text);
    EXPECT_EQ(r ? render(rules.exposeSpecs) : r.error().message, tc.want);
  }
}

TEST(OverlayRulesTest, ForwardTexts) {
  for (const auto& tc : std::vector<RuleCase>{
           {"5432:100.64.0.9:5432", "5432>100.64.0.9:5432"},
           {" 5432 : 100.64.0.9 : 5433 ,, 6000:100.64.0.1:80,",
            "5432>100.64.0.9:5433,6000>100.64.0.1:80"},
           {"5432:fd00::9:5432",
            "forward \"5432:fd00::9:5432\": want localPort:overlayIP:overlayPort"},
           {"5432:100.64.0.9", "forward \"5432:100.64.0.9\": want localPort:overlayIP:overlayPort"},
           {"0:100.64.0.9:5432", "forward \"0:100.64.0.9:5432\": bad port \"0\""},
           {"5432:100.64.0.9:65536", "forward \"5432:100.64.0.9:65536\": bad port \"65536\""},
           {"5432:hub:5432",
            "forward \"5432:hub:5432\": bad overlay IP: not an IP address: \"hub\""},
       }) {
    SCOPED_TRACE(tc.text);
    OverlayRules rules;
    auto r = rules.SetOverlayForward(tc.text);
    EXPECT_EQ(r ? render(rules.forwardSpecs) : r.error().message, tc.want);
  }
}

TEST(OverlayRulesTest, AFailedSetKeepsTheRulesAndAnEmptyOneClearsThem) {
  OverlayRules rules;
  ASSERT_TRUE(rules.SetOverlayExpose("8080:80,9090:90"));
  ASSERT_TRUE(rules.SetOverlayForward("5432:100.64.0.9:5432"));
  EXPECT_FALSE(rules.SetOverlayExpose("7000:70,8080"));
  EXPECT_FALSE(rules.SetOverlayForward("6000:100.64.0.1:80,1:2"));
  EXPECT_EQ(render(rules.exposeSpecs), "8080:80@ANY,9090:90@ANY");
  EXPECT_EQ(render(rules.forwardSpecs), "5432>100.64.0.9:5432");
  ASSERT_TRUE(rules.SetOverlayExpose(" , "));
  ASSERT_TRUE(rules.SetOverlayForward(""));
  EXPECT_TRUE(rules.exposeSpecs.empty());
  EXPECT_TRUE(rules.forwardSpecs.empty());
}

TEST(OverlayRulesTest, AutoForwardAndControlPort) {
  OverlayRules rules;
  ASSERT_TRUE(rules.SetOverlayForward("8119:100.64.0.9:80"));
  rules.addAutoForward(8119, "100.64.0.1", 3128);  // the user's forward wins
  rules.addAutoForward(8120, "hub", 3128);         // not an address
  rules.addAutoForward(8121, " 100.64.0.1 ", 3128);
  EXPECT_EQ(render(rules.forwardSpecs), "8119>100.64.0.9:80,8121>100.64.0.1:3128");

  EXPECT_EQ(rules.localControlPort, 7699);
  for (int ignored : {0, -1, 65536}) rules.SetLocalControlPort(ignored);
  EXPECT_EQ(rules.localControlPort, 7699);
  rules.SetLocalControlPort(8000);
  EXPECT_EQ(rules.localControlPort, 8000);
}

TEST(OverlayRulesTest, Permits) {
  exposeSpec listed{.allow = {"100.64.0.5/32", "100.64.1.0/24", "fd00::/64"}};
  struct Case {
    std::string remote;
    bool want;
  };
  for (const auto& tc : std::vector<Case>{
           {"100.64.0.5:40000", true},
           {"100.64.1.200:1", true},
           {"100.64.2.1:40000", false},
           {"100.64.0.6:40000", false},
           {"[::ffff:100.64.0.5]:40000", false},  // IPv4-mapped is not IPv4
           {"[fd00::7]:22", true},
           {"[fd00::7%eth0]:22", false},  // a zoned address matches no prefix
           {"fd00::7:22", false},         // IPv6 without brackets
           {"100.64.0.5", false},
           {"100.64.0.5:x", false},
       }) {
    SCOPED_TRACE(tc.remote);
    EXPECT_EQ(listed.permits(tc.remote), tc.want);
  }
  EXPECT_TRUE(exposeSpec{}.permits("garbage"));
  EXPECT_EQ(exposeSpec{}.allowDesc(), "ANY");
  EXPECT_EQ(listed.allowDesc(), "100.64.0.5/32|100.64.1.0/24|fd00::/64");
}

// ---- relays -----------------------------------------------------------------

using testing::bytes;
using testing::readExactly;
using testing::readToEnd;

// Both ends of one loopback connection.
struct Pair {
  std::unique_ptr<Conn> client, server;
};

Pair connectPair(HostNetwork& net) {
  auto ln = net.listen("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  auto client = net.dialTCP("127.0.0.1", (*ln)->port(), {});
  auto server = (*ln)->accept();
  EXPECT_TRUE(client && server);
  return {std::move(*client), std::move(*server)};
}

// Passes everything on to a Conn and notes the half-close and close calls.
class NotingConn : public Conn {
 public:
  explicit NotingConn(Conn& c) : c_(c) {}
  Result<size_t> read(std::span<uint8_t> b) override { return c_.read(b); }
  Result<void> writeAll(std::span<const uint8_t> d) override { return c_.writeAll(d); }
  void closeWrite() override {
    note("closeWrite");
    c_.closeWrite();
  }
  void close() override {
    note("close");
    c_.close();
  }
  std::string remoteAddr() const override { return c_.remoteAddr(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  Conn& c_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(RelayTest, CopiesBothWaysAndPassesTheHalfCloseOn) {
  HostNetwork net;
  Pair left = connectPair(net), right = connectPair(net);
  NotingConn toRight(*right.client);
  std::thread r([&] { relay(*left.server, toRight, sys::systemClock()); });

  std::string big(100 * 1024, 'x');  // more than one relay buffer
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(right.server->writeAll(bytes("pong")));
  EXPECT_EQ(readExactly(*left.client, 4), "pong");
  ASSERT_TRUE(left.client->writeAll(bytes(big)));
  left.client->closeWrite();
  EXPECT_EQ(readToEnd(*right.server), big);
  // The caller has half-closed; the answer that follows still reaches it.
  ASSERT_TRUE(right.server->writeAll(bytes("answer")));
  right.server->closeWrite();
  EXPECT_EQ(readToEnd(*left.client), "answer");
  r.join();
  EXPECT_EQ(toRight.calls(), (std::vector<std::string>{"closeWrite", "close"}));
}

TEST(RelayTest, AnIdleRelayIsClosedAtTheFirstCheckPastFiveMinutes) {
  HostNetwork net;
  Pair left = connectPair(net), right = connectPair(net);
  sys::testing::FakeClock clock;
  std::thread r([&] { relay(*left.server, *right.client, clock); });
  EXPECT_EQ(readToEnd(*left.client), "");
  EXPECT_EQ(readToEnd(*right.server), "");
  r.join();
  // Checks at 75, 150, 225 and 300 s find it within the limit; 375 s does not.
  EXPECT_EQ(clock.monotonicMillis(), 375 * 1000);
}

// A loopback service that sends back what it reads, one task per caller.
class EchoServer {
 public:
  EchoServer() {
    auto ln = net_.listen("127.0.0.1", 0);
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
    accepter_ = std::jthread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(*c));
        Conn* conn = conns_.back().get();
        workers_.emplace_back([conn] {
          uint8_t buf[4096];
          for (;;) {
            auto n = conn->read(buf);
            if (!n || *n == 0 || !conn->writeAll(std::span(buf, *n))) break;
          }
          conn->closeWrite();
        });
      }
    });
  }
  ~EchoServer() {
    ln_->close();
    accepter_.join();
    for (auto& c : conns_) c->close();
    workers_.clear();
  }
  int port() const { return ln_->port(); }

 private:
  HostNetwork net_;
  std::unique_ptr<HostListener> ln_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::jthread> workers_;
  std::jthread accepter_;
};

// A port nobody listens on right now.
int freePort() {
  HostNetwork net;
  auto ln = net.listen("127.0.0.1", 0);
  EXPECT_TRUE(ln);
  return (*ln)->port();
}

// Log lines written while it lives, from any thread.
class Logs {
 public:
  Logs()
      : cap_([this](std::string_view l) {
          std::lock_guard lock(mu_);
          text_.append(l);
        }) {}
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  LogCapture cap_;
};

// The host stands in for the overlay's stack too: "overlay" listeners are on
// 127.0.0.1 and overlay dials go to loopback services.
struct RelayEnv {
  HostNetwork net;
  OverlayEnv env{net, net, sys::systemClock()};
};

// Connects to port, sends text and answers what came back of the same
// length (less when the connection ended first).
std::string roundTrip(HostNetwork& net, int port, std::string_view text) {
  auto c = net.dialTCP("127.0.0.1", static_cast<uint16_t>(port), {});
  if (!c) return "dial: " + c.error().message;
  if (!(*c)->writeAll(bytes(text))) return "write failed";
  return readExactly(**c, text.size());
}

TEST(OverlayRelayTest, ProxyRelaysAndClosingTheListenerEndsItsConnections) {
  RelayEnv e;
  EchoServer echo;
  int port = freePort();
  auto ln = startOverlayProxy({}, e.env, "127.0.0.1", port, echo.port());
  ASSERT_TRUE(ln) << ln.error().message;

  auto c = e.net.dialTCP("127.0.0.1", static_cast<uint16_t>(port), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->writeAll(bytes("hello")));
  EXPECT_EQ(readExactly(**c, 5), "hello");

  // The connection is open and idle in its relay when the listener goes.
  (*ln)->close();
  EXPECT_EQ(readToEnd(**c), "");
  ln->reset();
  EXPECT_FALSE(e.net.dialTCP("127.0.0.1", static_cast<uint16_t>(port), {}));
}

TEST(OverlayRelayTest, ProxyLogsADialFailureAndClosesTheCaller) {
  RelayEnv e;
  Logs logs;
  int port = freePort(), nobody = freePort();
  auto ln = startOverlayProxy({}, e.env, "127.0.0.1", port, nobody);
  ASSERT_TRUE(ln) << ln.error().message;
  EXPECT_EQ(roundTrip(e.net, port, "hello"), "");
  std::string addr = fmt::format("127.0.0.1:{}", nobody);
  EXPECT_NE(logs.text().find(fmt::format("vorby: overlay proxy dial {}: dial tcp {}: connect: "
                                         "connection refused\n",
                                         addr, addr)),
            std::string::npos)
      << logs.text();
}

TEST(OverlayRelayTest, ExposeServesOnlyTheCallersItAllows) {
  RelayEnv e;
  EchoServer echo;
  struct Case {
    std::vector<std::string> allow;
    std::string reply;
  };
  for (const auto& tc :
       std::vector<Case>{{{}, "hi"}, {{"127.0.0.0/8"}, "hi"}, {{"100.64.0.5/32", "::1/128"}, ""}}) {
    SCOPED_TRACE(tc.allow.size());
    Logs logs;
    exposeSpec spec{.overlayPort = freePort(), .localPort = echo.port(), .allow = tc.allow};
    auto ln = startOverlayExpose({}, e.env, "127.0.0.1", spec);
    ASSERT_TRUE(ln) << ln.error().message;
    EXPECT_EQ(roundTrip(e.net, spec.overlayPort, "hi"), tc.reply);
    std::string denied =
        fmt::format("vorby: overlay expose :{} denied 127.0.0.1:", spec.overlayPort);
    auto at = logs.text().find(denied);
    if (tc.reply.empty()) {
      ASSERT_NE(at, std::string::npos) << logs.text();
      EXPECT_NE(logs.text().find(" (allow 100.64.0.5/32|::1/128)\n", at), std::string::npos)
          << logs.text();
    } else {
      EXPECT_EQ(at, std::string::npos) << logs.text();
    }
  }
}

TEST(OverlayRelayTest, ForwardRelaysALoopbackPortToTheOverlay) {
  RelayEnv e;
  EchoServer echo;
  forwardSpec spec{.localPort = freePort(), .dst = "127.0.0.1", .dstPort = echo.port()};
  auto ln = startLocalForward({}, e.env, spec);
  ASSERT_TRUE(ln) << ln.error().message;
  EXPECT_EQ(roundTrip(e.net, spec.localPort, "through"), "through");
}

// Connects, sends text, half-closes and reads the answer to its end: the
// text back from a relay to the echo service, "" from a connection that was
// closed without being served.
std::string askOnce(HostNetwork& net, int port, std::string_view text) {
  auto c = net.dialTCP("127.0.0.1", static_cast<uint16_t>(port), {});
  if (!c) return "dial: " + c.error().message;
  (void)(*c)->writeAll(bytes(text));
  (*c)->closeWrite();
  return readToEnd(**c);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OverlayRelayTest, AListenerRelaysAtMostItsBoundAndRefusesTheRestAtOnce) {
  RelayEnv e;
  e.env.maxRelays = 2;
  EchoServer echo;
  Logs logs;
  int port = freePort();
  auto ln = startOverlayProxy({}, e.env, "127.0.0.1", port, echo.port());
  ASSERT_TRUE(ln) << ln.error().message;

  // Two relays held open, answering.
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    auto c = e.net.dialTCP("127.0.0.1", static_cast<uint16_t>(port), {});
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->writeAll(bytes("hi")));
    EXPECT_EQ(readExactly(**c, 2), "hi");
    held.push_back(std::move(*c));
  }
  // A burst beyond the bound: each closed unserved, one log line for all.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(askOnce(e.net, port, "more"), "");
  const std::string full =
      fmt::format("vorby: overlay :{}: 2 connections open, refusing new ones\n", port);
  EXPECT_EQ(count(logs.text(), full), 1u) << logs.text();

  // One relay ends: a caller is served again (once its task is seen to be
  // over; until then callers are still refused, without a new line), and
  // the next burst is said again.
  held[0]->close();
  std::unique_ptr<Conn> again;
  sys::testing::eventually([&] {
    auto c = e.net.dialTCP("127.0.0.1", static_cast<uint16_t>(port), {});
    if (!c || !(*c)->writeAll(bytes("hi")) || readExactly(**c, 2) != "hi") return false;
    again = std::move(*c);
    return true;
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(count(logs.text(), full), 1u) << logs.text();
  EXPECT_EQ(askOnce(e.net, port, "more"), "");
  EXPECT_EQ(count(logs.text(), full), 2u) << logs.text();
}

// Out of threads, a caller is closed unserved and the process lives on (the
// child ends with its own status, not an abort).
TEST(OverlayRelayTest, AConnectionWhoseTaskCannotStartIsClosedAndTheProcessLives) {
  int status = vorby::testing::inChild([] {
    RelayEnv child;
    EchoServer childEcho;
    int childPort = freePort();
    Logs logs;
    auto l = startOverlayProxy({}, child.env, "127.0.0.1", childPort, childEcho.port());
    if (!l) return 10;
    if (askOnce(child.net, childPort, "ok") != "ok") return 11;
    Pair left = connectPair(child.net), right = connectPair(child.net);
    if (!vorby::testing::banNewThreads()) return 12;
    // A relay that cannot start its directions is over at once.
    relay(*left.server, *right.client, sys::systemClock());
    if (readToEnd(*left.client) != "" || readToEnd(*right.server) != "") return 16;
    if (logs.text().find("vorby: overlay relay 127.0.0.1:") == std::string::npos ||
        logs.text().find(": cannot start a thread: resource temporarily unavailable\n") ==
            std::string::npos)
      return 17;
    if (askOnce(child.net, childPort, "lost") != "") return 13;
    if (logs.text().find(fmt::format("vorby: overlay :{}: cannot start a thread: resource "
                                     "temporarily unavailable\n",
                                     childPort)) == std::string::npos)
      return 14;
    // A new listener cannot start its accept task: an error, not an abort.
    auto more = startOverlayProxy({}, child.env, "127.0.0.1", freePort(), childEcho.port());
    if (more || more.error().message.find(": cannot start a thread: ") == std::string::npos)
      return 15;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(OverlayRelayTest, ATakenPortFailsTheStart) {
  RelayEnv e;
  auto taken = e.net.listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  int p = (*taken)->port();
  std::string inUse = fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", p);
  auto proxy = startOverlayProxy({}, e.env, "127.0.0.1", p, 7699);
  auto expose = startOverlayExpose({}, e.env, "127.0.0.1", {.overlayPort = p, .localPort = 80});
  auto forward = startLocalForward({}, e.env, {.localPort = p, .dst = "100.64.0.9", .dstPort = 1});
  ASSERT_FALSE(proxy);
  ASSERT_FALSE(expose);
  ASSERT_FALSE(forward);
  EXPECT_EQ(proxy.error().message, fmt::format("mesh: overlay listen 127.0.0.1:{}: {}", p, inUse));
  EXPECT_EQ(expose.error().message,
            fmt::format("mesh: overlay expose listen 127.0.0.1:{}: {}", p, inUse));
  EXPECT_EQ(forward.error().message,
            fmt::format("mesh: local forward listen 127.0.0.1:{}: {}", p, inUse));
}

}  // namespace
}  // namespace vorby::mesh
