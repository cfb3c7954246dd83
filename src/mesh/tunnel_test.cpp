#include "mesh/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "https/testing/fake_client.h"
#include "sys/testing/eventually.h"
#include "sys/testing/fakes.h"

namespace vorby::mesh {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A tunnel WebSocket played by the test: messages it is given are read in
// order, then reads wait until the connection is closed.
class FakeWsConn : public WsConn {
 public:
  void give(std::string msg) {
    std::lock_guard l(mu_);
    inbox_.push_back(std::vector<uint8_t>(msg.begin(), msg.end()));
    cv_.notify_all();
  }
  Result<std::vector<uint8_t>> read(size_t) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !inbox_.empty(); });
    if (!inbox_.empty()) {
      auto m = std::move(inbox_.front());
      inbox_.pop_front();
      ++reads_;
      return m;
    }
    return std::unexpected(Error{"websocket: closed", ErrorKind::unavailable});
  }
  Result<void> writeBinary(std::span<const uint8_t>, std::chrono::milliseconds) override {
    return {};
  }
  Result<void> ping(std::chrono::milliseconds) override {
    ++pings_;
    if (pingsFail_) return std::unexpected(Error{"ping: deadline exceeded"});
    return {};
  }
  void closeNow() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  int reads() {
    std::lock_guard l(mu_);
    return reads_;
  }
  std::atomic<int> pings_{0};
  std::atomic<bool> pingsFail_{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> inbox_;
  bool closed_ = false;
  int reads_ = 0;
};

// What the supervisor dials: a handle to a connection the test keeps, so the
// test can look at it after the supervisor has dropped its handle.
class ConnRef : public WsConn {
 public:
  explicit ConnRef(FakeWsConn& c) : c_(c) {}
  Result<std::vector<uint8_t>> read(size_t limit) override { return c_.read(limit); }
  Result<void> writeBinary(std::span<const uint8_t> m, std::chrono::milliseconds d) override {
    return c_.writeBinary(m, d);
  }
  Result<void> ping(std::chrono::milliseconds d) override { return c_.ping(d); }
  void closeNow() override { c_.closeNow(); }

 private:
  FakeWsConn& c_;
};

// A datapath whose pump reads the connection until it fails, as the bind's does.
class FakeDatapath : public Datapath {
 public:
  explicit FakeDatapath(WsConn& c, std::vector<std::string>* events) : conn_(c), events_(events) {}
  Result<void> pump(std::stop_token) override {
    for (;;) {
      auto m = conn_.read(65536);
      if (!m) return std::unexpected(m.error());
    }
  }
  void close(const WsConn& c) override {
    events_->push_back(&c == &conn_ ? "closed" : "closed other");
  }

 private:
  WsConn& conn_;
  std::vector<std::string>* events_;
};

// Records every pause; the stop source ends the run after `pausesLeft` of them.
class PauseClock : public sys::Clock {
 public:
  explicit PauseClock(std::stop_source& stopper, int pausesLeft)
      : stopper_(stopper), left_(pausesLeft) {}
  int64_t nowUnixNanos() override { return 0; }
  int64_t monotonicMillis() override { return 0; }
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    pauses.push_back(d);
    if (--left_ <= 0) stopper_.request_stop();
    return !stop.stop_requested();
  }
  std::vector<std::chrono::milliseconds> pauses;

 private:
  std::stop_source& stopper_;
  int left_;
};

// A clock whose pauses last until stop: the pinger of a test never pings.
class IdleClock : public sys::Clock {
 public:
  int64_t nowUnixNanos() override { return 0; }
  int64_t monotonicMillis() override { return 0; }
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, stop, [] { return false; });
    return false;
  }
};

State enrolledState() {
  State s;
  s.Host = "hub.test";
  s.Scheme = "https";
  s.OverlayIP = "100.64.0.7";
  s.CloudPublicKey = "oldkey-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=";
  s.CloudOverlayIP = "100.64.0.1";
  s.MeshURL = "wss://hub.test/mesh";
  s.MeshToken = "tok en/+secret";
  s.KeepaliveSec = 3600;
  return s;
}

struct TunnelTest : ::testing::Test {
  void SetUp() override {
    home = ::testing::TempDir() + "tunnel-home-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  TunnelEnv env(sys::Clock& clock) { return env(clock, tmuxProxy); }
  TunnelEnv env(sys::Clock& clock, sys::TmuxProxyHolder& proxy) {
    return TunnelEnv{.home = home, .hub = hub, .clock = clock, .rules = rules, .tmuxProxy = proxy};
  }
  std::string home;
  sys::TmuxProxyHolder tmuxProxy;
  https::testing::FakeHttpsClient hub;
  OverlayRules rules;
  std::string logs;
};

TEST_F(TunnelTest, RedialPausesDoubleUpToThirtySeconds) {
  std::stop_source stopper;
  PauseClock clock(stopper, 7);
  hub.otherwise([](const https::HttpsRequest&, std::stop_token) {
    return Result<https::HttpsResponse>(https::HttpsResponse{500, ""});
  });
  TunnelEnv e = env(clock);
  int dials = 0;
  e.dial = [&](const std::string& url, std::stop_token) -> Result<std::unique_ptr<WsConn>> {
    ++dials;
    EXPECT_EQ(url, "wss://hub.test/mesh?token=tok+en%2F%2Bsecret");
    return std::unexpected(Error{"dial: connection refused"});
  };
  LogCapture cap([&](std::string_view l) { logs.append(l); });
  ASSERT_TRUE(runTunnel(e, stopper.get_token(), enrolledState()));
  EXPECT_THAT(clock.pauses, ElementsAre(1s, 2s, 4s, 8s, 16s, 30s, 30s));
  EXPECT_EQ(dials, 7);
  EXPECT_THAT(logs,
              HasSubstr("vorby: mesh disconnected: dial: connection refused — retrying in 1s\n"));
  EXPECT_THAT(logs, HasSubstr("— retrying in 16s\n"));
  EXPECT_THAT(logs, HasSubstr("— retrying in 30s\n"));
  // The configuration is asked for once, before the first dial, never again.
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_THAT(logs, Not(HasSubstr("secret")));
}

// Pauses of the supervisor's thread pass at once and advance the clock; the
// pinger's last until stop, so it never pings.
class RedialClock : public sys::Clock {
 public:
  explicit RedialClock(std::stop_source& stopper, int pausesLeft)
      : stopper_(stopper), left_(pausesLeft) {}
  int64_t nowUnixNanos() override { return now_ * 1000000; }
  int64_t monotonicMillis() override { return now_; }
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    if (std::this_thread::get_id() != supervisor_) return IdleClock().sleepFor(stop, d);
    pauses.push_back(d);
    now_ += d.count();
    if (--left_ <= 0) stopper_.request_stop();
    return !stop.stop_requested();
  }
  void advance(std::chrono::milliseconds d) { now_ += d.count(); }
  std::vector<std::chrono::milliseconds> pauses;

 private:
  std::thread::id supervisor_ = std::this_thread::get_id();
  std::atomic<int64_t> now_{0};
  std::stop_source& stopper_;
  int left_;
};

TEST_F(TunnelTest, AConnectionThatHeldAMinuteStartsThePausesAgain) {
  // How long each dial's connection stays open; negative: the dial fails.
  const std::vector<std::chrono::milliseconds> ups = {-1s, -1s, -1s, 61s, 5s,   5s, -1s,
                                                      59s, 60s, 2s,  -1s, 600s, 1s};
  std::stop_source stopper;
  RedialClock clock(stopper, int(ups.size()));
  hub.reply(500, "");
  TunnelEnv e = env(clock);
  size_t dial = 0;
  std::vector<std::unique_ptr<FakeWsConn>> conns;
  e.dial = [&](const std::string&, std::stop_token) -> Result<std::unique_ptr<WsConn>> {
    if (ups.at(dial++) < 0s) return std::unexpected(Error{"dial: connection refused"});
    conns.push_back(std::make_unique<FakeWsConn>());
    conns.back()->closeNow();  // the pump's first read fails, as when the hub drops it
    return std::make_unique<ConnRef>(*conns.back());
  };
  std::vector<std::string> events;
  e.bringUp = [&](std::stop_token, const State&, WsConn& w) -> Result<std::unique_ptr<Datapath>> {
    clock.advance(ups.at(dial - 1));
    return std::make_unique<FakeDatapath>(w, &events);
  };
  LogCapture cap([&](std::string_view l) { logs.append(l); });
  ASSERT_TRUE(runTunnel(e, stopper.get_token(), enrolledState()));
  EXPECT_THAT(clock.pauses, ElementsAre(1s, 2s, 4s, 1s, 2s, 4s, 8s, 16s, 1s, 2s, 4s, 1s, 2s));
  EXPECT_THAT(logs, HasSubstr("vorby: mesh disconnected: websocket: closed — retrying in 1s\n"));
}

TEST_F(TunnelTest, TheTunnelIsDialledOnlyAtTheHubWithTheTokenInItsQuery) {
  IdleClock clock;
  TunnelEnv e = env(clock);
  std::vector<std::string> dialled;
  e.dial = [&](const std::string& url, std::stop_token) -> Result<std::unique_ptr<WsConn>> {
    dialled.push_back(url);
    return std::unexpected(Error{"dial: connection refused"});
  };
  State s = enrolledState();
  s.MeshURL = "wss://hub.test/mesh?v=2";
  EXPECT_EQ(dialOnce(e, {}, s).message, "dial: connection refused");
  s.MeshURL = "ws://evil.test/mesh";
  EXPECT_EQ(dialOnce(e, {}, s).message,
            "refusing the hub's tunnel url (mesh_url): it leads to \"evil.test\", not to the hub "
            "\"hub.test\"");
  EXPECT_THAT(dialled, ElementsAre("wss://hub.test/mesh?v=2&token=tok+en%2F%2Bsecret"));
}

TEST_F(TunnelTest, RefreshMergesTheHubsAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool saved;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"without proxy_port the proxy is off",
       R"({"cloud_public_key":"newkey-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb=","cloud_overlay_ip":"100.64.0.1"})",
       true, "vorby: refreshed device config (proxy_port=0 cloud_pub=newkey-b…)\n"},
      {"identical values change nothing", R"({"proxy_port":3128})", false, ""},
      {"an empty hub key keeps the saved one",
       R"({"cloud_public_key":"","proxy_port":3128,"proxy_scheme":"https"})", true,
       "vorby: refreshed device config (proxy_port=3128 cloud_pub=oldkey-a…)\n"},
      {"a wrong type is bad JSON", R"({"proxy_port":"3128"})", false,
       "vorby: device config refresh: bad JSON: cannot read JSON string as the integer "
       "proxy_port\n"},
      {"not JSON", "<html>", false,
       "vorby: device config refresh: bad JSON: hub answer: invalid JSON at byte 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    std::filesystem::remove_all(home + "/.vorby");
    State s = enrolledState();
    s.ProxyPort = 3128;
    State before = s;
    hub.reply(200, c.answer);
    sys::testing::FakeClock clock;
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    refreshConfig(env(clock), {}, s);
    EXPECT_EQ(std::filesystem::exists(home + "/.vorby/conn-hub.test.json"), c.saved);
    if (c.log.empty()) {
      EXPECT_EQ(logs, "");
      EXPECT_EQ(encodeState(s), encodeState(before));
    } else {
      EXPECT_THAT(logs, HasSubstr(c.log));
    }
    if (c.saved) {
      auto back = loadState(home, "hub.test");
      ASSERT_TRUE(back);
      EXPECT_EQ(encodeState(*back), encodeState(s));
    }
  }
  const auto reqs = hub.requests();
  const auto& req = reqs.front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url, "https://hub.test/api/device/config?token=tok+en%2F%2Bsecret");
  EXPECT_EQ(req.deadline, 10s);
}

// A refresh that cannot be saved says so and never claims it refreshed.
TEST_F(TunnelTest, RefreshWhoseSaveFailsIsNotLoggedAsRefreshed) {
  sys::testing::FakeClock clock;
  State s = enrolledState();
  std::filesystem::remove_all(home + "/.vorby");
  std::ofstream(home + "/.vorby") << "not a folder";
  hub.reply(200, R"({"proxy_port":3129})");
  LogCapture cap([&](std::string_view l) { logs.append(l); });
  refreshConfig(env(clock), {}, s);
  EXPECT_THAT(logs, HasSubstr("vorby: device config refresh: not saved: "));
  EXPECT_THAT(logs, Not(HasSubstr("refreshed")));
  EXPECT_EQ(s.ProxyPort, 3129);
}

TEST_F(TunnelTest, RefreshFailuresAreLoggedWithoutTheToken) {
  sys::testing::FakeClock clock;
  State s = enrolledState();
  LogCapture cap([&](std::string_view l) { logs.append(l); });
  hub.failWith("hub: connection refused");
  refreshConfig(env(clock), {}, s);
  hub.reply(502, "bad gateway");
  refreshConfig(env(clock), {}, s);
  EXPECT_THAT(logs, HasSubstr("vorby: device config refresh failed: hub: connection refused\n"));
  EXPECT_THAT(logs, HasSubstr("vorby: device config refresh: HTTP 502\n"));
  EXPECT_THAT(logs, Not(HasSubstr("secret")));
  // Without a token or host there is nothing to ask.
  s.MeshToken.clear();
  refreshConfig(env(clock), {}, s);
  EXPECT_EQ(hub.requests().size(), 2u);
}

// An answer with a value this device cannot use changes nothing, and says which.
TEST_F(TunnelTest, RefreshRefusesOutOfRangeValues) {
  sys::testing::FakeClock clock;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"proxy_port":70000})", "proxy_port 70000 is outside 0..65535"},
      {R"({"proxy_port":4294967297})", "proxy_port 4294967297 is outside 0..65535"},
      {R"({"cloud_overlay_ip":"10.0.0.1"})",
       "cloud_overlay_ip \"10.0.0.1\" is outside the overlay range 100.64.0.0/10"},
  };
  for (auto [answer, why] : cases) {
    State s = enrolledState();
    const State before = s;
    logs.clear();
    LogCapture cap([&](std::string_view l) { logs.append(l); });
    hub.reply(200, answer);
    refreshConfig(env(clock), {}, s);
    EXPECT_THAT(logs,
                HasSubstr(std::string("vorby: device config refresh: refused: ") + why + "\n"));
    EXPECT_EQ(s.ProxyPort, before.ProxyPort);
    EXPECT_EQ(s.CloudOverlayIP, before.CloudOverlayIP);
  }
  // A proxy port out of range reaches neither the forwards nor the sessions.
  State s = enrolledState();
  s.ProxyPort = 4294967297;
  applyMeshProxy(env(clock), s);
  EXPECT_TRUE(rules.forwardSpecs.empty());
  EXPECT_EQ(tmuxProxy.get().url, "");
}

TEST_F(TunnelTest, MeshProxyForwardsAndSetsTheTmuxProxy) {
  sys::testing::FakeClock clock;
  State s = enrolledState();
  s.ProxyPort = 3128;
  s.ProxyCA = "-----BEGIN CERTIFICATE-----\n";
  applyMeshProxy(env(clock), s);
  EXPECT_EQ(tmuxProxy.get().url, "http://127.0.0.1:3128");
  EXPECT_EQ(tmuxProxy.get().caFile, home + "/.vorby/proxy-ca.pem");
  // The threads that spawn processes read the environment: it stays as it was.
  EXPECT_EQ(::getenv("VORBY_TMUX_PROXY"), nullptr);
  EXPECT_EQ(::getenv("VORBY_TMUX_PROXY_CA"), nullptr);
  ASSERT_EQ(rules.forwardSpecs.size(), 1u);
  EXPECT_EQ(rules.forwardSpecs[0].localPort, 3128);
  EXPECT_EQ(rules.forwardSpecs[0].dst, "100.64.0.1");
  EXPECT_EQ(rules.forwardSpecs[0].dstPort, 3128);

  // A proxy the user set stays; the forward is still added (once per port).
  sys::TmuxProxyHolder mine({.url = "http://mine:8080", .noProxy = "", .caFile = ""});
  rules = OverlayRules{};
  s.ProxyScheme = "https";
  applyMeshProxy(env(clock, mine), s);
  applyMeshProxy(env(clock, mine), s);
  EXPECT_EQ(mine.get().url, "http://mine:8080");
  EXPECT_EQ(rules.forwardSpecs.size(), 1u);

  // No port, or no hub address: nothing at all.
  sys::TmuxProxyHolder none;
  rules = OverlayRules{};
  s.ProxyPort = 0;
  applyMeshProxy(env(clock, none), s);
  s.ProxyPort = 3128;
  s.CloudOverlayIP.clear();
  applyMeshProxy(env(clock, none), s);
  EXPECT_EQ(none.get().url, "");
  EXPECT_TRUE(rules.forwardSpecs.empty());
}

TEST_F(TunnelTest, WithoutADatapathTheConnectionIsReadAndDropped) {
  IdleClock clock;
  TunnelEnv e = env(clock);
  auto held = std::make_unique<FakeWsConn>();
  FakeWsConn* c = held.get();
  std::unique_ptr<WsConn> conn = std::make_unique<ConnRef>(*c);
  c->give("datagram 1");
  c->give("datagram 2");
  e.dial = [&](const std::string&, std::stop_token) -> Result<std::unique_ptr<WsConn>> {
    return std::move(conn);
  };
  e.bringUp = [&](std::stop_token, const State&, WsConn&) -> Result<std::unique_ptr<Datapath>> {
    return std::unexpected(Error{"mesh: local forward listen 127.0.0.1:3128: address in use"});
  };
  LogCapture cap([&](std::string_view l) { logs.append(l); });
  std::thread hubSide([&] {
    EXPECT_TRUE(sys::testing::eventually([&] { return c->reads() >= 2; }));
    c->closeNow();  // the hub drops the connection
  });
  Error why = dialOnce(e, {}, enrolledState());
  hubSide.join();
  EXPECT_EQ(why.message, "websocket: closed");
  EXPECT_THAT(logs, HasSubstr("vorby: mesh up (overlay 100.64.0.7 via hub.test)\n"));
  EXPECT_THAT(logs,
              HasSubstr("vorby: wireguard datapath unavailable (tunnel still up): mesh: local "
                        "forward listen 127.0.0.1:3128: address in use\n"));
}

TEST_F(TunnelTest, TheDatapathIsClosedWhenThePumpEnds) {
  IdleClock clock;
  TunnelEnv e = env(clock);
  auto held = std::make_unique<FakeWsConn>();
  FakeWsConn* c = held.get();
  std::unique_ptr<WsConn> conn = std::make_unique<ConnRef>(*c);
  std::vector<std::string> events;
  e.dial = [&](const std::string&, std::stop_token) -> Result<std::unique_ptr<WsConn>> {
    return std::move(conn);
  };
  e.bringUp = [&](std::stop_token, const State&, WsConn& w) -> Result<std::unique_ptr<Datapath>> {
    return std::make_unique<FakeDatapath>(w, &events);
  };
  std::stop_source stop;
  std::thread user([&] {
    EXPECT_TRUE(sys::testing::eventually([&] { return c->reads() >= 1; }));
    stop.request_stop();  // Ctrl-C
  });
  c->give("datagram");
  Error why = dialOnce(e, stop.get_token(), enrolledState());
  user.join();
  EXPECT_EQ(why.message, "websocket: closed");
  EXPECT_THAT(events, ElementsAre("closed"));
  EXPECT_TRUE(c->closed());
}

TEST_F(TunnelTest, AnUnansweredPingClosesTheConnection) {
  TunnelEnv e = env(sys::systemClock());
  auto held = std::make_unique<FakeWsConn>();
  FakeWsConn* c = held.get();
  std::unique_ptr<WsConn> conn = std::make_unique<ConnRef>(*c);
  c->pingsFail_ = true;
  std::vector<std::string> events;
  e.dial = [&](const std::string&, std::stop_token) -> Result<std::unique_ptr<WsConn>> {
    return std::move(conn);
  };
  e.bringUp = [&](std::stop_token, const State&, WsConn& w) -> Result<std::unique_ptr<Datapath>> {
    return std::make_unique<FakeDatapath>(w, &events);
  };
  State s = enrolledState();
  s.KeepaliveSec = 1;
  Error why = dialOnce(e, {}, s);
  EXPECT_EQ(why.message, "websocket: closed");
  EXPECT_EQ(c->pings_, 1);
  EXPECT_THAT(events, ElementsAre("closed"));
}

TEST_F(TunnelTest, TheSyncerRunsBesideTheDialsWithTheRefreshedState) {
  std::stop_source stopper;
  PauseClock clock(stopper, 2);
  hub.reply(
      200,
      R"({"proxy_port":0,"cloud_public_key":"refreshed-cccccccccccccccccccccccccccccccccc="})");
  TunnelEnv e = env(clock);
  e.dial = [](const std::string&, std::stop_token) -> Result<std::unique_ptr<WsConn>> {
    return std::unexpected(Error{"dial: refused"});
  };
  std::string seenKey;
  bool stoppedWithTunnel = false;
  e.syncer = [&](std::stop_token st, const State& s) {
    seenKey = s.CloudPublicKey;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, st, [] { return false; });
    stoppedWithTunnel = true;
  };
  ASSERT_TRUE(runTunnel(e, stopper.get_token(), enrolledState()));
  EXPECT_EQ(seenKey, "refreshed-cccccccccccccccccccccccccccccccccc=");
  EXPECT_TRUE(stoppedWithTunnel);
}

}  // namespace
}  // namespace vorby::mesh
