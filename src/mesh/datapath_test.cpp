#include "mesh/datapath.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "mesh/state.h"
#include "netstack/host_net.h"
#include "sys/clock.h"
#include "sys/testing/eventually.h"

namespace vorby::mesh {
namespace {

using namespace std::chrono_literals;

// A tunnel WebSocket that takes every datagram and reads nothing until it is closed.
class QuietConn : public WsConn {
 public:
  Result<std::vector<uint8_t>> read(size_t) override {
    std::unique_lock l(mu_);
    ++reading_;
    cv_.wait(l, [&] { return closed_; });
    return std::unexpected(Error{"websocket: closed", ErrorKind::unavailable});
  }
  Result<void> writeBinary(std::span<const uint8_t>, std::chrono::milliseconds) override {
    return {};
  }
  Result<void> ping(std::chrono::milliseconds) override { return {}; }
  void closeNow() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Whether a read waits for the hub (or has waited).
  bool reading() {
    std::lock_guard l(mu_);
    return reading_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int reading_ = 0;
};

State deviceState() {
  auto device = newKeypair();
  auto hub = newKeypair();
  EXPECT_TRUE(device && hub);
  State s;
  s.PrivateKey = device->first;
  s.PublicKey = device->second;
  s.CloudPublicKey = hub->second;
  s.OverlayIP = "100.64.0.7/16";
  return s;
}

TEST(DatapathTest, AFailingListenerClosesWhatWasStartedAndTheNextOneComesUp) {
  HostNetwork host;
  auto taken = host.listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  OverlayRules rules;
  rules.SetLocalControlPort(7699);
  ASSERT_TRUE(rules.SetOverlayForward(std::to_string((*taken)->port()) + ":100.64.0.1:5432"));
  const DatapathEnv env{.rules = rules, .host = host, .clock = sys::systemClock()};
  const State s = deviceState();
  {
    QuietConn conn;
    auto dp = bringUpWG({}, env, s, conn);
    ASSERT_FALSE(dp);
    EXPECT_EQ(
        dp.error().message.rfind(
            "mesh: local forward listen 127.0.0.1:" + std::to_string((*taken)->port()) + ": ", 0),
        0u)
        << dp.error().message;
  }
  // The failed datapath let go of its stack and its overlay port: the next one starts.
  rules.forwardSpecs.clear();
  QuietConn conn;
  auto dp = bringUpWG({}, env, s, conn);
  ASSERT_TRUE(dp) << dp.error().message;
  std::thread hubGoes([&] {
    sys::testing::eventually([&] { return conn.reading(); });
    conn.closeNow();
  });
  auto pumped = (*dp)->pump({});
  hubGoes.join();
  EXPECT_FALSE(pumped);
  (*dp)->close(conn);
}

TEST(DatapathTest, BadStatesAreRefusedBeforeAnythingStarts) {
  HostNetwork host;
  OverlayRules rules;
  const DatapathEnv env{.rules = rules, .host = host, .clock = sys::systemClock()};
  QuietConn conn;
  State s = deviceState();
  s.OverlayIP = "";
  auto dp = bringUpWG({}, env, s, conn);
  ASSERT_FALSE(dp);
  EXPECT_EQ(dp.error().message, "mesh: empty overlay IP");
  s = deviceState();
  s.CloudPublicKey = "c2hvcnQ=";
  dp = bringUpWG({}, env, s, conn);
  ASSERT_FALSE(dp);
  EXPECT_EQ(dp.error().message, "mesh: cloud public key: expected 32-byte key, got 5");
}

}  // namespace
}  // namespace vorby::mesh
