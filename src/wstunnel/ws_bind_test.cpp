// The WireGuard bind over the tunnel WebSocket: through the test hub for what
// crosses the wire, over a scripted connection for queueing and lifecycle.
#include "wstunnel/ws_bind.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "https/beast_client.h"
#include "mesh/testing/enrol_device.h"
#include "mesh/testing/test_hub.h"
#include "mesh/testing/udp_peer.h"
#include "sys/testing/blocked.h"

namespace vorby::mesh {
namespace {

using json = nlohmann::json;
using testing::TestHub;
using testing::UdpPeer;
using testing::bytes;
using testing::text;
using Listener = TestHub::Listener;
using namespace std::chrono_literals;

Result<void> sendOne(wg::Bind& bind, const std::vector<uint8_t>& datagram) {
  std::span<const uint8_t> one[] = {datagram};
  return bind.send(one, wsCloudEndpoint());
}

// The next datagram through `recv`, with its endpoint's text. One that does
// not come within 10 s closes the bind, which ends the wait with an error.
struct Received {
  Result<std::string> data;
  std::string from;
};
Received receive(wg::Bind& bind, const wg::ReceiveFn& recv, size_t room = 65536) {
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(room);
    wg::Endpoint from;
    auto n = recv(buf, &from);
    if (!n) return Received{std::unexpected(n.error()), from.text};
    return Received{text(std::span(buf).first(*n)), from.text};
  });
  if (pending.wait_for(10s) == std::future_status::timeout) (void)bind.close();
  return pending.get();
}

// A connection whose reads hand out scripted messages (blocking while there
// are none) and whose writes are recorded.
class ScriptedConn : public WsConn {
 public:
  void script(std::vector<uint8_t> msg) {
    {
      std::lock_guard lock(mu_);
      toRead_.push_back(std::move(msg));
    }
    cv_.notify_all();
  }
  Result<std::vector<uint8_t>> read(size_t limit) override {
    std::unique_lock lock(mu_);
    ++reads_;
    limit_ = limit;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !toRead_.empty(); });
    if (closed_) return fail("websocket: connection closed");
    auto msg = std::move(toRead_.front());
    toRead_.pop_front();
    return msg;
  }
  Result<void> writeBinary(std::span<const uint8_t> msg,
                           std::chrono::milliseconds deadline) override {
    std::lock_guard lock(mu_);
    writes_.push_back({text(msg), deadline});
    if (writeFails_) return fail("websocket write: timed out after 10 s");
    return {};
  }
  Result<void> ping(std::chrono::milliseconds) override { return {}; }
  void closeNow() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits until `n` reads were started.
  bool waitForReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reads_ >= n; });
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  size_t limit() {
    std::lock_guard lock(mu_);
    return limit_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<std::pair<std::string, std::chrono::milliseconds>> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    writeFails_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> toRead_;
  int reads_ = 0;
  size_t limit_ = 0;
  bool closed_ = false;
  bool writeFails_ = false;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> writes_;
};

// The bind's pump on a thread of its own. Its result is awaited for 10 s at
// most; then the pump is stopped, which closes its connection.
class Pump {
 public:
  explicit Pump(clientWSBind& bind)
      : result_(done_.get_future()), thread_([this, &bind](std::stop_token stop) {
          watched_.enter();
          done_.set_value(bind.pump(stop));
        }) {}
  Result<void> result() {
    if (result_.wait_for(10s) == std::future_status::timeout) {
      stop();
      (void)result_.get();
      return fail("the pump is still running");
    }
    return result_.get();
  }
  void stop() { thread_.request_stop(); }
  // Whether the pump waits: for a message, or for room in the queue.
  bool blocked() const { return watched_.blocked(); }

 private:
  sys::testing::WatchedThread watched_;
  std::promise<Result<void>> done_;
  std::future<Result<void>> result_;
  std::jthread thread_;
};

TEST(WsBindTest, EndpointsAndSettings) {
  ScriptedConn conn;
  auto bind = newClientWSBind(conn);
  for (std::string_view t : {"ws-cloud", "ws-", "ws-anything else"}) {
    auto ep = bind->parseEndpoint(t);
    ASSERT_TRUE(ep) << t;
    EXPECT_EQ(ep->text, "ws-cloud");
    EXPECT_EQ(text(ep->bytes), "cloud");
  }
  for (std::string_view t : {"udp:1", "", "WS-cloud", "cloud\"\n"}) {
    auto ep = bind->parseEndpoint(t);
    ASSERT_FALSE(ep) << t;
    EXPECT_EQ(ep.error().message,
              fmt::format("mesh: bad endpoint {} (want ws-cloud)",
                          t == "cloud\"\n" ? R"("cloud\"\n")" : fmt::format("\"{}\"", t)));
  }
  EXPECT_EQ(bind->batchSize(), 1u);
  EXPECT_TRUE(bind->setMark(51820));
}

TEST(WsBindTest, SendsEachDatagramUntilDetached) {
  ScriptedConn conn, other;
  auto bind = newClientWSBind(conn);
  auto a = bytes(100, 1), b = bytes(1420, 2);
  std::span<const uint8_t> two[] = {a, b};
  ASSERT_TRUE(bind->send(two, wsCloudEndpoint()));
  auto writes = conn.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].first, text(a));
  EXPECT_EQ(writes[1].first, text(b));
  EXPECT_EQ(writes[1].second, 10s);

  // Only the attached connection detaches it; then sends succeed and go nowhere.
  bind->detach(&other);
  ASSERT_TRUE(sendOne(*bind, a));
  EXPECT_EQ(conn.writes().size(), 3u);
  bind->detach(&conn);
  ASSERT_TRUE(sendOne(*bind, a));
  ASSERT_EQ(conn.writes().size(), 3u);
  EXPECT_TRUE(other.writes().empty());
  auto pumped = bind->pump({});
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error().message, "mesh: bind has no websocket");
}

TEST(WsBindTest, AFailedSendClosesTheConnection) {
  ScriptedConn conn;
  auto bind = newClientWSBind(conn);
  conn.failWrites();
  auto a = bytes(100, 1);
  std::span<const uint8_t> two[] = {a, a};
  auto sent = bind->send(two, wsCloudEndpoint());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "websocket write: timed out after 10 s");
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(conn.writes().size(), 1u);  // nothing more after the first failure
}

TEST(WsBindTest, AFullQueueHoldsTheReaderBackWithoutLoss) {
  ScriptedConn conn;
  auto bind = newClientWSBind(conn);
  auto recv = bind->open(0);
  ASSERT_TRUE(recv);
  const size_t total = kBindQueue + 44;
  for (size_t i = 0; i < total; ++i) conn.script(bytes(20 + i, static_cast<unsigned>(i)));
  Pump pump(*bind);

  // The queue's worth, and one more read whose message waits for room.
  ASSERT_TRUE(conn.waitForReads(kBindQueue + 1));
  ASSERT_TRUE(pump.blocked());
  ASSERT_EQ(conn.reads(), static_cast<int>(kBindQueue + 1));
  EXPECT_EQ(conn.limit(), 65536u);

  for (size_t i = 0; i < total; ++i) {
    auto got = receive(*bind, *recv);
    ASSERT_TRUE(got.data) << i;
    ASSERT_EQ(*got.data, text(bytes(20 + i, static_cast<unsigned>(i)))) << i;
    EXPECT_EQ(got.from, "ws-cloud");
  }
  // A buffer smaller than the datagram gets its beginning.
  conn.script(bytes(100, 9));
  auto cut = receive(*bind, *recv, 10);
  ASSERT_TRUE(cut.data);
  EXPECT_EQ(*cut.data, text(bytes(10, 9)));

  // Stopping the pump while it waits for a message closes the connection.
  ASSERT_TRUE(conn.waitForReads(static_cast<int>(total) + 2));
  pump.stop();
  auto ended = pump.result();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "stopped");
  EXPECT_TRUE(conn.closed());
}

TEST(WsBindTest, CloseEndsReceiversAndAPumpWaitingForRoom) {
  ScriptedConn conn;
  auto bind = newClientWSBind(conn);
  auto first = bind->open(0);
  ASSERT_TRUE(first);
  for (size_t i = 0; i <= kBindQueue; ++i) conn.script(bytes(10, 0));
  Pump pump(*bind);
  ASSERT_TRUE(conn.waitForReads(kBindQueue + 1));

  ASSERT_TRUE(bind->close());
  ASSERT_TRUE(bind->close());  // again: harmless
  auto ended = pump.result();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(wg::isClosedConn(ended.error())) << ended.error().message;
  // A receive function of the closed Open ends even with datagrams queued.
  auto got = receive(*bind, *first);
  ASSERT_FALSE(got.data);
  EXPECT_TRUE(wg::isClosedConn(got.data.error())) << got.data.error().message;

  // Opened again, the bind hands out what was queued.
  auto second = bind->open(0);
  ASSERT_TRUE(second);
  EXPECT_TRUE(receive(*bind, *second).data);
  EXPECT_FALSE(receive(*bind, *first).data);
}

// Through the test hub, as the device uses it.
class WsBindHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void TearDown() override { hub_->control("POST", "tunnel", {{"peer", nullptr}}); }

  static json enrol(Listener l) { return testing::enrolDevice(*hub_, l); }
  static json state() { return hub_->control("GET", "state"); }
  // Has the hub send the device one message.
  static void hubSends(json message) { hub_->control("POST", "tunnel", {{"send", message}}); }

  static TestHub* hub_;
};

TestHub* WsBindHubTest::hub_ = nullptr;

TEST_F(WsBindHubTest, DatagramsBothWaysPlainAndTls) {
  for (Listener l : {Listener::http, Listener::https}) {
    SCOPED_TRACE(l == Listener::http ? "ws" : "wss");
    json device = enrol(l);
    auto conn = dialWebSocket(
        device["mesh_url"].get<std::string>() + "?token=" + device["mesh_token"].get<std::string>(),
        {.caFile = hub_->caFile()}, {});
    ASSERT_TRUE(conn) << conn.error().message;
    UdpPeer peer;
    hub_->control("POST", "tunnel", {{"peer", peer.address()}});
    auto bind = newClientWSBind(**conn);
    auto recv = bind->open(51820);
    ASSERT_TRUE(recv);
    Pump pump(*bind);

    auto out = bytes(1420, 5);
    ASSERT_TRUE(sendOne(*bind, out));
    EXPECT_EQ(peer.receive(), text(out));

    json tunnel = state()["tunnels"].back();
    auto in = bytes(1420, 6);
    peer.sendTo(tunnel["udp_port"], text(in));
    auto got = receive(*bind, *recv);
    ASSERT_TRUE(got.data) << got.data.error().message;
    EXPECT_EQ(*got.data, text(in));
    EXPECT_EQ(got.from, "ws-cloud");

    // A text message is a datagram like any other; the largest message fits.
    hubSends({{"b64", "aGVsbG8="}, {"text", true}});
    got = receive(*bind, *recv);
    ASSERT_TRUE(got.data) << got.data.error().message;
    EXPECT_EQ(*got.data, "hello");
    hubSends({{"size", kMaxTunnelMessage}});
    got = receive(*bind, *recv, kMaxTunnelMessage + 1);
    ASSERT_TRUE(got.data) << got.data.error().message;
    EXPECT_EQ(*got.data, std::string(kMaxTunnelMessage, 'x'));

    // One byte more ends the pump, and the connection with it.
    hubSends({{"size", kMaxTunnelMessage + 1}});
    auto ended = pump.result();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, "websocket read: message larger than 65536 bytes");
    EXPECT_EQ(hub_->closedTunnel(tunnel["id"])["end"], "closed by the device (1009)");
    bind->detach(conn->get());
    ASSERT_TRUE(bind->close());
  }
}

}  // namespace
}  // namespace vorby::mesh
