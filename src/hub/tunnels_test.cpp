#include "hub/tunnels.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/thread.h"
#include "http/answer.h"
#include "http/testing/http_test_client.h"
#include "hub/secret_token.h"
#include "hub/sqlite_store.h"
#include "netstack/netstack.h"
#include "sys/testing/eventually.h"
#include "sys/testing/fakes.h"
#include "sys/testing/temp_dir.h"
#include "wireguard/device.h"
#include "wireguard/machine.h"
#include "wstunnel/ws_bind.h"
#include "wstunnel/ws_conn.h"

namespace vorby::hub {
namespace {

namespace wg = mesh::wg;
using namespace std::chrono_literals;
using http::testing::request;

wg::Key randomKey() {
  wg::Key k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// The shared bounded wait, with a bound that fits a hub, devices and their handshakes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  return vorby::sys::testing::eventually(cond, bound);
}

// Dials with a deadline: the stack's dial waits as long as its token lets it.
Result<std::unique_ptr<mesh::Conn>> dialWithin(mesh::Network& net, const std::string& ip,
                                               uint16_t port, std::chrono::milliseconds bound) {
  std::stop_source src;
  std::jthread timer([&](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, own, bound, [] { return false; })) src.request_stop();
  });
  return net.dialTCP(ip, port, src.get_token());
}

// Writes msg and reads the answer, up to the end of the stream.
std::string exchange(mesh::Conn& c, std::string_view msg) {
  if (!c.writeAll(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))) return "";
  c.closeWrite();
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return got;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A device as the hub sees one: its WebSocket to /mesh, a WireGuard device
// over it and a stack at its overlay address, where port 7699 answers what
// it reads with "<name>: " before it.
class FakeDevice {
 public:
  FakeDevice(std::string name, wg::Key hubPublic)
      : name_(std::move(name)), hub_(hubPublic), key_(randomKey()) {}
  ~FakeDevice() { down(); }

  std::string publicKey() const { return toBase64(noise_publicKey()); }
  const wg::Key& privateKey() const { return key_; }

  Result<void> up(int port, const std::string& token, const std::string& overlayIp) {
    ip_ = overlayIp;
    auto conn = mesh::dialWebSocket(
        "ws://127.0.0.1:" + std::to_string(port) + "/mesh?token=" + token, {}, {});
    if (!conn) return std::unexpected(conn.error());
    conn_ = std::move(*conn);
    bind_ = mesh::newClientWSBind(*conn_);
    auto stack = mesh::Netstack::create(*parseIp(ip_));
    if (!stack) return std::unexpected(stack.error());
    stack_ = std::move(*stack);
    dev_ = wg::Device::create(*stack_, *bind_, nullptr);
    auto set = dev_->ipcSet(
        fmt::format("private_key={}\npublic_key={}\nendpoint=ws-cloud\nallowed_ip=100.64.0.0/16\n"
                    "persistent_keepalive_interval=25\n\n",
                    toHex(key_), toHex(hub_)));
    if (!set) return set;
    if (auto r = dev_->up(); !r) return r;
    pumpDone_ = std::promise<Result<void>>();
    pumpResult_ = pumpDone_.get_future();
    pump_ = std::jthread([this](std::stop_token st) { pumpDone_.set_value(bind_->pump(st)); });
    auto l = stack_->listenTCP(ip_, 7699);
    if (!l) return std::unexpected(l.error());
    listener_ = std::move(*l);
    server_ = std::jthread([this] { serve(); });
    return {};
  }

  // Whether the hub has ended this device's WebSocket.
  bool cutOff() { return pumpResult_.wait_for(0s) == std::future_status::ready; }

  void down() {
    if (listener_) listener_->close();
    if (server_.joinable()) server_.join();
    if (bind_) (void)bind_->close();
    if (dev_) dev_->close();
    if (conn_) conn_->closeNow();
    if (pump_.joinable()) {
      pump_.request_stop();
      pump_.join();
    }
    listener_.reset();
    dev_.reset();
    bind_.reset();
    stack_.reset();
    conn_.reset();
  }

  mesh::Network& net() { return *stack_; }
  mesh::WsConn& conn() { return *conn_; }

 private:
  wg::Key noise_publicKey() const { return wg::noise::publicKey(key_); }

  void serve() {
    for (;;) {
      auto c = listener_->accept();
      if (!c) return;
      std::string got;
      uint8_t buf[4096];
      for (;;) {
        auto n = (*c)->read(buf);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      const std::string answer = name_ + ": " + got;
      (void)(*c)->writeAll(
          std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
      (*c)->close();
    }
  }

  std::string name_, ip_;
  wg::Key hub_, key_;
  std::unique_ptr<mesh::WsConn> conn_;
  std::unique_ptr<mesh::clientWSBind> bind_;
  std::unique_ptr<mesh::Netstack> stack_;
  std::unique_ptr<wg::Device> dev_;
  std::unique_ptr<mesh::Listener> listener_;
  std::promise<Result<void>> pumpDone_;
  std::future<Result<void>> pumpResult_;
  std::jthread pump_, server_;
};

class TunnelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(*openSqliteStore(dir_ / "hub.db"));
    ann_ = store_->addUser("ann", true, 0)->id;
    bob_ = store_->addUser("bob", false, 0)->id;
    api_ = std::make_unique<DeviceApi>(*store_, blobs_, clock_,
                                       HubSettings{.publicUrl = "http://127.0.0.1",
                                                   .meshUrl = "ws://127.0.0.1/mesh",
                                                   .cloudPublicKey = toBase64(hubPublic())});
    TunnelsOptions opts = options();
    opts.privateKey = hubKey_;
    auto t = Tunnels::create(*store_, *api_, opts);
    ASSERT_TRUE(t) << t.error().message;
    tunnels_ = std::move(*t);
    ASSERT_TRUE(tunnels_->start());
    server_ = std::make_unique<http::testing::TestServer>(http::Router(
        {tunnels_->route()},
        [](http::Exchange& ex) {
          http::ctrlErr(ex, boost::beast::http::status::not_found, "not found");
        },
        http::HostAllowList::forService("127.0.0.1:0", "")));
  }
  virtual TunnelsOptions options() const {
    return TunnelsOptions{.storePoll = 50ms, .dialTimeout = 3s};
  }
  void TearDown() override {
    devices_.clear();
    server_.reset();
    tunnels_->stop();
  }

  wg::Key hubPublic() const { return wg::noise::publicKey(hubKey_); }

  struct Enrolled {
    std::string id, token, ip;
    FakeDevice* device;
  };

  // A device of `user` in the store, with its tunnel up.
  Enrolled connect(int64_t user, const std::string& name) {
    auto dev = std::make_unique<FakeDevice>(name, hubPublic());
    const std::string token = newSecret("vm_");
    Device rec{.id = name, .userId = user, .name = name, .hostname = name};
    rec.publicKey = dev->publicKey();
    auto added = store_->addDevice(rec, hashSecret(token));
    EXPECT_TRUE(added) << added.error().message;
    const std::string ip = overlayAddress(added->overlayHost);
    auto up = dev->up(server_->port(), token, ip);
    EXPECT_TRUE(up) << up.error().message;
    EXPECT_TRUE(eventually([&] { return tunnels_->online(name); }));
    devices_.push_back(std::move(dev));
    return {name, token, ip, devices_.back().get()};
  }

  // What the hub's stack gets from the device's port 7699.
  std::string ask(const std::string& id, std::string_view msg) {
    auto c = tunnels_->dial(id, 7699, {});
    if (!c) return "dial: " + c.error().message;
    return exchange(**c, msg);
  }

  sys::testing::TempDir dir_{"vorby-tunnels-"};
  sys::testing::FakeClock clock_{int64_t{1'700'000'000} * 1'000'000'000};
  BlobStore blobs_{dir_ / "transcripts", 1 << 30};
  std::unique_ptr<Store> store_;
  int64_t ann_ = 0, bob_ = 0;
  wg::Key hubKey_ = randomKey();
  std::unique_ptr<DeviceApi> api_;
  std::unique_ptr<Tunnels> tunnels_;
  std::unique_ptr<http::testing::TestServer> server_;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
};

TEST_F(TunnelsTest, TheHubDialsADeviceAndItsRemovalClosesTheTunnelAtOnce) {
  auto a = connect(ann_, "laptop");
  EXPECT_EQ(ask("laptop", "hello"), "laptop: hello");

  ASSERT_TRUE(store_->removeDevice("laptop"));
  EXPECT_TRUE(eventually([&] { return !tunnels_->online("laptop") && a.device->cutOff(); }));
  auto again = tunnels_->dial("laptop", 7699, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "unknown device laptop");
  // Its token opens no tunnel any more.
  auto r = request(server_->port(), "GET", "/mesh?token=" + a.token);
  EXPECT_EQ(r.status, 401);
}

TEST_F(TunnelsTest, WhatTheTunnelRouteRefuses) {
  auto a = connect(ann_, "laptop");
  const std::map<std::string, std::string> upgrade = {
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    std::string target;
    bool upgrade;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/mesh", true, 401, "bad token"},
      {"/mesh?token=", true, 401, "bad token"},
      {"/mesh?token=vm_wrong", true, 401, "bad token"},
      {"/mesh?token=" + a.token.substr(0, a.token.size() - 1), true, 401, "bad token"},
      {"/mesh?token=" + a.token, false, 400, "not a websocket upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = request(server_->port(), "GET", c.target,
                     c.upgrade ? upgrade : std::map<std::string, std::string>{});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
  }
  // None of it disturbed the device's tunnel.
  EXPECT_EQ(ask("laptop", "still"), "laptop: still");
}

// A device that redials (same key, same token) gets a new tunnel; the old
// WebSocket is closed and no longer speaks for it.
TEST_F(TunnelsTest, ANewTunnelReplacesTheOldOne) {
  auto a = connect(ann_, "laptop");
  EXPECT_EQ(ask("laptop", "one"), "laptop: one");
  auto old = mesh::dialWebSocket(
      "ws://127.0.0.1:" + std::to_string(server_->port()) + "/mesh?token=" + a.token, {}, {});
  ASSERT_TRUE(old) << old.error().message;
  // The newest connection is the device's: the one above now, and the
  // device's own once it redials.
  EXPECT_TRUE(eventually([&] { return a.device->cutOff(); }));
  a.device->down();
  ASSERT_TRUE(a.device->up(server_->port(), a.token, a.ip));
  EXPECT_TRUE(
      eventually([&] { return (*old)->read(mesh::kMaxTunnelMessage).has_value() == false; }));
  // A redial within WireGuard's 20 ms between initiations waits for the
  // device's retry, as a redial of a real device (1 s at the soonest) does not.
  EXPECT_TRUE(eventually([&] { return ask("laptop", "two") == "laptop: two"; }, 15s));
  EXPECT_EQ(tunnels_->tunnels().size(), 1u);
}

TEST_F(TunnelsTest, DevicesOfOneUserReachEachOtherAndNoOtherUsersDevice) {
  auto a = connect(ann_, "laptop");
  auto b = connect(ann_, "desktop");
  auto c = connect(bob_, "server");
  auto ab = dialWithin(a.device->net(), b.ip, 7699, 5s);
  ASSERT_TRUE(ab) << ab.error().message;
  EXPECT_EQ(exchange(**ab, "hi"), "desktop: hi");
  auto ba = dialWithin(b.device->net(), a.ip, 7699, 5s);
  ASSERT_TRUE(ba) << ba.error().message;
  EXPECT_EQ(exchange(**ba, "yo"), "laptop: yo");

  // Across users, either way, nothing passes; bob's device is up all along.
  for (auto [from, to] : {std::pair{c.device, b.ip}, std::pair{a.device, c.ip}}) {
    SCOPED_TRACE(to);
    auto cross = dialWithin(from->net(), to, 7699, 1500ms);
    EXPECT_FALSE(cross);
  }
  EXPECT_EQ(ask("server", "x"), "server: x");
}

// A handshake made with one device's key but sent over another device's
// tunnel is not answered, and does not move the first device's traffic
// there: the hub still reaches it over its own.
TEST_F(TunnelsTest, ADeviceCannotSpeakForAnotherOverItsTunnel) {
  auto a = connect(ann_, "laptop");
  auto b = connect(ann_, "desktop");
  auto rogue = mesh::dialWebSocket(
      "ws://127.0.0.1:" + std::to_string(server_->port()) + "/mesh?token=" + b.token, {}, {});
  ASSERT_TRUE(rogue) << rogue.error().message;
  ASSERT_TRUE(eventually([&] { return b.device->cutOff(); }));  // the rogue is desktop's now
  auto answer = std::async(std::launch::async, [&] { return (*rogue)->read(65536); });

  // Fresh initiations, each with a time stamp ahead of the laptop's last, as
  // long as the hub might take one: spread past the least interval between
  // two initiations WireGuard accepts.
  for (int i = 0; i < 20 && answer.wait_for(50ms) != std::future_status::ready; ++i) {
    const auto now = std::chrono::steady_clock::now();
    wg::Machine asLaptop(wg::systemRandom(), now,
                         std::chrono::system_clock::now() + std::chrono::minutes(1 + i));
    asLaptop.setPrivateKey(a.device->privateKey());
    asLaptop.addPeer(hubPublic());
    asLaptop.setEndpoint(hubPublic(), {"ws-cloud", {'c'}});
    asLaptop.addAllowedIp(hubPublic(), *wg::Prefix::parse("100.64.0.0/16"));
    wg::Output out;
    asLaptop.setPersistentKeepalive(now, hubPublic(), 25s, out);
    asLaptop.up(now, out);
    ASSERT_FALSE(out.datagrams.empty());
    for (auto& d : out.datagrams) ASSERT_TRUE((*rogue)->writeBinary(d.bytes, 5s));
  }
  // Nothing came back...
  EXPECT_NE(answer.wait_for(0s), std::future_status::ready);
  // ...and the laptop's own tunnel still carries its traffic.
  EXPECT_EQ(ask("laptop", "mine"), "laptop: mine");
  (*rogue)->closeNow();
  EXPECT_FALSE(answer.get());
}

TEST_F(TunnelsTest, DialSaysWhyItFails) {
  auto a = connect(ann_, "laptop");
  Device offline{.id = "phone", .userId = ann_, .name = "phone"};
  offline.publicKey = toBase64(wg::noise::publicKey(randomKey()));
  ASSERT_TRUE(store_->addDevice(offline, hashSecret("vm_phone")));
  ASSERT_TRUE(tunnels_->refreshPeers());
  struct Case {
    std::string device;
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"phone", 7699, "device phone: offline"},
      {"nosuch", 7699, "unknown device nosuch"},
      {"laptop", 9, "device laptop port 9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto r = tunnels_->dial(c.device, c.port, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

TEST_F(TunnelsTest, AMessageOverTheLimitCutsTheDeviceOff) {
  auto a = connect(ann_, "laptop");
  auto b = connect(ann_, "desktop");
  std::vector<uint8_t> big(mesh::kMaxTunnelMessage + 1, 0xab);
  ASSERT_TRUE(a.device->conn().writeBinary(big, 5s));
  EXPECT_TRUE(eventually([&] { return a.device->cutOff(); }));
  EXPECT_TRUE(eventually([&] { return !tunnels_->online("laptop"); }));
  EXPECT_EQ(ask("desktop", "ok"), "desktop: ok");
}

// A WebSocket that brings nothing (a device gone without a word) is closed
// once the idle timeout passes.
class SilentTunnelsTest : public TunnelsTest {
 protected:
  TunnelsOptions options() const override {
    return TunnelsOptions{.storePoll = 50ms, .idleTimeout = 300ms, .dialTimeout = 3s};
  }
};

TEST_F(SilentTunnelsTest, ASilentTunnelIsClosed) {
  const std::string token = newSecret("vm_");
  Device rec{.id = "quiet", .userId = ann_, .name = "quiet"};
  rec.publicKey = toBase64(wg::noise::publicKey(randomKey()));
  ASSERT_TRUE(store_->addDevice(rec, hashSecret(token)));
  auto ws = mesh::dialWebSocket(
      "ws://127.0.0.1:" + std::to_string(server_->port()) + "/mesh?token=" + token, {}, {});
  ASSERT_TRUE(ws) << ws.error().message;
  EXPECT_TRUE(eventually([&] { return tunnels_->online("quiet"); }));
  EXPECT_TRUE(eventually([&] { return !tunnels_->online("quiet"); }));
  EXPECT_FALSE((*ws)->read(mesh::kMaxTunnelMessage));
}

}  // namespace
}  // namespace vorby::hub
