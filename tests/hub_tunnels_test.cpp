// The hub's tunnels against the real device: `vorby connect` processes with
// homes of their own, enrolled with connection codes at a hub that runs in
// this process (its store, device routes and tunnels on a loopback server),
// and Debian's wireguard-go as a device of another make.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/thread.h"
#include "http/answer.h"
#include "http/testing/http_test_client.h"
#include "hub/routes_device.h"
#include "hub/secret_token.h"
#include "hub/sqlite_store.h"
#include "hub/tunnels.h"
#include "spawn_to_files.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/testing/eventually.h"
#include "sys/testing/temp_dir.h"
#include "wireguard/noise.h"
#include "wireguard/testing/wg_peer.h"
#include "wstunnel/ws_conn.h"

namespace {

using namespace std::chrono_literals;
namespace hub = vorby::hub;
namespace http = vorby::http;
namespace wg = vorby::mesh::wg;
using vorby::mesh::testing::WgPeer;

// The shared bounded wait, with a bound that fits a hub, devices and their handshakes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 20s) {
  return vorby::sys::testing::eventually(cond, bound);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The hub's side of a device in one process: the store, the device routes
// and the tunnels behind one loopback server.
class Hub {
 public:
  Hub() {
    randombytes_buf(key_.data(), key_.size());
    store_ = std::move(*hub::openSqliteStore(dir_ / "hub.db"));
    server_ = std::make_unique<http::Server>([this](http::Exchange& ex) { (*router_)(ex); });
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    const std::string base = "127.0.0.1:" + std::to_string(server_->port());
    api_ = std::make_unique<hub::DeviceApi>(
        *store_, blobs_, vorby::sys::systemClock(),
        hub::HubSettings{.publicUrl = "http://" + base,
                         .meshUrl = "ws://" + base + "/mesh",
                         .cloudPublicKey = vorby::toBase64(wg::noise::publicKey(key_))});
    auto t = hub::Tunnels::create(*store_, *api_, {.privateKey = key_, .storePoll = 100ms});
    EXPECT_TRUE(t) << t.error().message;
    tunnels_ = std::move(*t);
    EXPECT_TRUE(tunnels_->start());
    auto routes = hub::deviceRoutes(*api_);
    routes.push_back(tunnels_->route());
    router_ = std::make_unique<http::Router>(
        std::move(routes),
        [](http::Exchange& ex) {
          http::ctrlErr(ex, boost::beast::http::status::not_found, "not found");
        },
        http::HostAllowList::forService(base, ""));
    thread_ = std::jthread([this](std::stop_token st) { (void)server_->serve(st); });
  }
  ~Hub() {
    tunnels_->stop();
    thread_.request_stop();
    thread_.join();
  }

  int port() const { return server_->port(); }
  std::string publicKey() const { return vorby::toBase64(wg::noise::publicKey(key_)); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port()); }
  hub::Store& store() { return *store_; }
  hub::Tunnels& tunnels() { return *tunnels_; }
  int64_t addUser(const std::string& name) { return store_->addUser(name, false, 0)->id; }
  std::string code(int64_t user) {
    std::string c = hub::newConnectionCode();
    EXPECT_TRUE(store_->addConnectionCode(user, hub::hashSecret(hub::canonicalConnectionCode(c)),
                                          unixNow() + 3600, unixNow()));
    return c;
  }
  // The device of `user` whose overlay address is `ip`, once it exists.
  std::string deviceAt(int64_t user, const std::string& ip) {
    std::string id;
    eventually([&] {
      for (const auto& d : store_->devices(user).value_or(std::vector<hub::Device>{})) {
        if (hub::overlayAddress(d.overlayHost) == ip) id = d.id;
      }
      return !id.empty();
    });
    return id;
  }

 private:
  vorby::sys::testing::TempDir dir_{"vorby-hubtun-"};
  wg::Key key_{};
  hub::BlobStore blobs_{dir_ / "transcripts", 1 << 30};
  std::unique_ptr<hub::Store> store_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<hub::DeviceApi> api_;
  std::unique_ptr<hub::Tunnels> tunnels_;
  std::unique_ptr<http::Router> router_;
  std::jthread thread_;
};

// A `vorby connect` with its own home, its output in files the test reads.
class Connect {
 public:
  Connect(const std::string& home, std::vector<std::string> args) : home_(home) {
    std::filesystem::create_directories(home + "/bin");
    outFile_ = home + "/connect.out";
    errFile_ = home + "/connect.err";
    std::vector<std::string> argv = {VORBY_BINARY, "connect"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"HOME=" + home,
                                    "SHELL=/bin/false",
                                    "PATH=" + home + "/bin:/usr/bin:/bin",
                                    "VORBY_NO_HOOK=1",
                                    "TMUX_TMPDIR=" + home + "/tmux",
                                    "VORBY_CLAUDE_DIR=" + home + "/projects"};
    pid_ = vorby::testing::spawnToFiles(VORBY_BINARY, argv, env, outFile_, errFile_);
    EXPECT_GT(pid_, 0);
  }
  ~Connect() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string log() const {
    return vorby::sys::readRegularFile(outFile_).value_or("") +
           vorby::sys::readRegularFile(errFile_).value_or("");
  }
  bool says(const std::string& text) const {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }

 private:
  std::string home_, outFile_, errFile_;
  pid_t pid_ = -1;
};

// Sends an HTTP request over conn and reads the answer to its end.
std::string httpOver(vorby::mesh::Conn& c, const std::string& host) {
  const std::string req =
      "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (!c.writeAll(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) return "";
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.read(buf);
    if (!n || *n == 0) return got;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// GET /healthz at a loopback port, with a bound on the whole exchange; the
// answer's text, empty when none came.
std::string loopbackHealthz(int port, const std::string& host, std::chrono::seconds bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval wait{.tv_sec = bound.count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
  }
  ::close(fd);
  return got;
}

bool answersOk(const std::string& http) {
  return http.starts_with("HTTP/1.1 200 OK\r\n") && http.ends_with("\r\n\r\nok");
}

class HubTunnelsTest : public ::testing::Test {
 protected:
  std::string home(const std::string& name) {
    std::string h = homes_ / name;
    std::filesystem::create_directories(h);
    return h;
  }
  vorby::sys::testing::TempDir homes_{"vorby-hubtun-home-"};
  Hub hub_;
};

TEST_F(HubTunnelsTest, TheHubReachesARealDeviceUntilItIsRemoved) {
  const int64_t ann = hub_.addUser("ann");
  Connect c(home("laptop"), {hub_.target() + "/" + hub_.code(ann)});
  ASSERT_TRUE(c.says("holding mesh tunnel")) << c.log();
  const std::string id = hub_.deviceAt(ann, "100.64.0.2");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return hub_.tunnels().online(id); })) << c.log();

  std::string answer;
  EXPECT_TRUE(eventually([&] {
    auto conn = hub_.tunnels().dial(id, 7699, {});
    answer = conn ? httpOver(**conn, "100.64.0.2:7699") : conn.error().message;
    return answersOk(answer);
  })) << answer;

  ASSERT_TRUE(hub_.store().removeDevice(id));
  EXPECT_TRUE(eventually([&] { return !hub_.tunnels().online(id); }, 5s));
  auto gone = hub_.tunnels().dial(id, 7699, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "unknown device " + id);
}

// Three real devices: two of ann's, one of bob's. Ann's third machine
// forwards a loopback port to each of the others' control service; only
// the one of her own answers.
TEST_F(HubTunnelsTest, OnlyOneUsersDevicesReachEachOther) {
  const int64_t ann = hub_.addUser("ann"), bob = hub_.addUser("bob");
  Connect desktop(home("desktop"), {hub_.target() + "/" + hub_.code(ann)});
  ASSERT_TRUE(desktop.says("overlay IP 100.64.0.2")) << desktop.log();
  Connect server(home("server"), {hub_.target() + "/" + hub_.code(bob)});
  ASSERT_TRUE(server.says("overlay IP 100.64.0.3")) << server.log();
  const int toOwn = http::testing::freePort(), toBobs = http::testing::freePort();
  Connect laptop(home("laptop"),
                 {hub_.target() + "/" + hub_.code(ann), "--overlay-forward",
                  fmt::format("{}:100.64.0.2:7699,{}:100.64.0.3:7699", toOwn, toBobs)});
  ASSERT_TRUE(laptop.says("overlay IP 100.64.0.4")) << laptop.log();
  for (const auto& [user, ip] :
       {std::pair{ann, "100.64.0.2"}, std::pair{bob, "100.64.0.3"}, std::pair{ann, "100.64.0.4"}}) {
    const std::string id = hub_.deviceAt(user, ip);
    ASSERT_TRUE(eventually([&] { return hub_.tunnels().online(id); })) << ip;
  }

  std::string own;
  EXPECT_TRUE(eventually([&] {
    own = loopbackHealthz(toOwn, "100.64.0.2:7699", 5s);
    return answersOk(own);
  })) << own
      << laptop.log();
  // Bob's machine is up and answers the hub, but not ann's laptop.
  const std::string bobs = hub_.deviceAt(bob, "100.64.0.3");
  auto viaHub = hub_.tunnels().dial(bobs, 7699, {});
  ASSERT_TRUE(viaHub) << viaHub.error().message;
  EXPECT_TRUE(answersOk(httpOver(**viaHub, "100.64.0.3:7699")));
  EXPECT_EQ(loopbackHealthz(toBobs, "100.64.0.3:7699", 5s), "");
}

// Debian's wireguard-go as a device: its UDP datagrams carried over a
// WebSocket to /mesh by a small shim, as a device's own bind would.
TEST_F(HubTunnelsTest, WireguardGoAsADeviceInteroperates) {
  if (auto why = WgPeer::unavailable()) GTEST_SKIP() << *why;
  const int64_t ann = hub_.addUser("ann");
  WgPeer peer("100.64.0.2/16");
  ASSERT_TRUE(peer.start());
  const std::string token = hub::newSecret("vm_");
  hub::Device d{.id = "wggo", .userId = ann, .name = "wggo", .hostname = "wggo"};
  d.publicKey = peer.publicKey();
  auto added = hub_.store().addDevice(d, hub::hashSecret(token));
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_EQ(hub::overlayAddress(added->overlayHost), "100.64.0.2");

  // The shim: a UDP socket on the root side of the peer's link, one
  // WebSocket to the hub, datagrams copied both ways.
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeUdp{udp};  // last: after the shim's threads
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, peer.rootAddress().c_str(), &a.sin_addr), 1);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  auto ws = vorby::mesh::dialWebSocket("ws://" + hub_.target() + "/mesh?token=" + token, {}, {});
  ASSERT_TRUE(ws) << ws.error().message;
  std::shared_ptr<vorby::mesh::WsConn> conn = std::move(*ws);
  sockaddr_in wgAddr{};
  wgAddr.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, peer.namespaceAddress().c_str(), &wgAddr.sin_addr), 1);
  wgAddr.sin_port = htons(peer.listenPort());
  std::jthread up([&](std::stop_token st) {
    std::vector<uint8_t> buf(65536);
    while (!st.stop_requested()) {
      ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (!conn->writeBinary(std::span(buf.data(), size_t(n)), 5s)) return;
    }
  });
  std::jthread down([&] {
    for (;;) {
      auto m = conn->read(65536);
      if (!m) return;
      ::sendto(udp, m->data(), m->size(), 0, reinterpret_cast<sockaddr*>(&wgAddr), sizeof wgAddr);
    }
  });
  struct Cleanup {
    int fd;
    std::shared_ptr<vorby::mesh::WsConn> c;
    ~Cleanup() {
      c->closeNow();
      ::shutdown(fd, SHUT_RDWR);
    }
  } cleanup{udp, conn};
  ASSERT_TRUE(eventually([&] { return hub_.tunnels().online("wggo"); }));

  ASSERT_TRUE(peer.setPeer(hub_.publicKey(), "100.64.0.0/16",
                           peer.rootAddress() + ":" + std::to_string(ntohs(a.sin_port)), 1));
  // The hub's stack answers wireguard-go's pings: a handshake and data both ways.
  std::string out;
  EXPECT_TRUE(eventually([&] {
    auto ping = peer.exec({"ping", "-c", "1", "-W", "2", "100.64.0.1"});
    out = ping ? ping->output : ping.error().message;
    return ping && ping->ok();
  })) << out;
  // And the hub's TCP reaches the peer's kernel, which refuses a closed port at once.
  auto refused = hub_.tunnels().dial("wggo", 9, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("no answer"), std::string::npos)
      << refused.error().message;
}

}  // namespace
