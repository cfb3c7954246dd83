// What a server needs of the datapath, linked without the device's side: a
// WireGuard peer behind a WebSocket it accepted, with a user-space stack on
// top, reaching a device's stack through the tunnel the device dialed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ip.h"
#include "netstack/netstack.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"
#include "wstunnel/ws_bind.h"
#include "wstunnel/ws_conn.h"

namespace vorby::mesh {
namespace {

using namespace std::chrono_literals;

std::string hex(const wg::Key& k) {
  char h[65];
  sodium_bin2hex(h, sizeof h, k.data(), k.size());
  return h;
}

// One end of the tunnel: its stack, the bind over its WebSocket, the
// WireGuard device between them, and the thread pumping the WebSocket.
struct End {
  std::unique_ptr<WsConn> conn;
  std::unique_ptr<Netstack> stack;
  std::unique_ptr<clientWSBind> bind;
  std::unique_ptr<wg::Device> dev;
  std::jthread pump;

  void start(std::unique_ptr<WsConn> c, const char* addr, const wg::Key& priv,
             const wg::Key& peerPub, const char* peerAddr) {
    conn = std::move(c);
    auto s = Netstack::create(*parseIp(addr));
    ASSERT_TRUE(s) << s.error().message;
    stack = std::move(*s);
    bind = newClientWSBind(*conn);
    dev = wg::Device::create(*stack, *bind, [](std::string_view) {});
    ASSERT_TRUE(dev->ipcSet("private_key=" + hex(priv) + "\npublic_key=" + hex(peerPub) +
                            "\nendpoint=ws-cloud\nallowed_ip=" + peerAddr + "/32\n\n"));
    ASSERT_TRUE(dev->up());
    pump = std::jthread([this](std::stop_token stop) { (void)bind->pump(stop); });
  }
  ~End() {
    if (conn) conn->closeNow();
    pump = {};
    if (dev) dev->close();
  }
};

TEST(TunnelServerTest, AServerReachesADevicesStackOverTheTunnelItAccepted) {
  ASSERT_GE(sodium_init(), 0);
  int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listenFd, 1), 0);
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
  auto accepted = std::async(std::launch::async, [&] {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return acceptWebSocket(fd,
                           [](const WsUpgrade& up) -> std::optional<WsRefusal> {
                             if (up.target != "/mesh?token=t") return WsRefusal{401, "bad token"};
                             return std::nullopt;
                           },
                           {}, {});
  });
  auto dialed = dialWebSocket(
      "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/mesh?token=t", {}, {});
  auto serverConn = accepted.get();
  ::close(listenFd);
  ASSERT_TRUE(dialed) << dialed.error().message;
  ASSERT_TRUE(serverConn) << serverConn.error().message;

  wg::Key devicePriv, serverPriv;
  randombytes_buf(devicePriv.data(), devicePriv.size());
  randombytes_buf(serverPriv.data(), serverPriv.size());
  End device, server;
  device.start(std::move(*dialed), "100.64.0.7", devicePriv, wg::noise::publicKey(serverPriv),
               "100.64.0.1");
  server.start(std::move(*serverConn), "100.64.0.1", serverPriv, wg::noise::publicKey(devicePriv),
               "100.64.0.7");

  // The device's service on its overlay port echoes one line.
  auto listener = device.stack->listenTCP("100.64.0.7", 7699);
  ASSERT_TRUE(listener) << listener.error().message;
  std::jthread echo([&] {
    auto c = (*listener)->accept();
    if (!c) return;
    std::vector<uint8_t> buf(64);
    auto n = (*c)->read(buf);
    if (n && *n > 0) (void)(*c)->writeAll(std::span(buf.data(), *n));
    (*c)->close();
  });

  std::stop_source stop;
  auto conn = server.stack->dialTCP("100.64.0.7", 7699, stop.get_token());
  ASSERT_TRUE(conn) << conn.error().message;
  const std::string hello = "hello through the tunnel";
  ASSERT_TRUE(
      (*conn)->writeAll(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
  std::string got;
  std::vector<uint8_t> buf(64);
  while (got.size() < hello.size()) {
    auto n = (*conn)->read(buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(got, hello);
  EXPECT_EQ((*conn)->remoteAddr(), "100.64.0.7:7699");
  (*conn)->close();
  (*listener)->close();
}

}  // namespace
}  // namespace vorby::mesh
