// The server's end of the tunnel WebSocket: the upgrade it takes or refuses,
// and the same connection as the client's once open, with each end's masking.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/testing/udp_peer.h"
#include "wstunnel/ws_conn.h"
#include "wstunnel/ws_handshake.h"

namespace vorby::mesh {
namespace {

using testing::bytes;
using testing::text;
using namespace std::chrono_literals;

// A listener on loopback whose one connection is handed to acceptWebSocket
// on a thread of its own; `result()` is what the accept answered.
class ServerEnd {
 public:
  explicit ServerEnd(WsUpgradeCheck check) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, check = std::move(check)](std::stop_token stop) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return done_.set_value(std::unexpected(Error{"no connection"}));
      done_.set_value(acceptWebSocket(fd, check, {.handshakeDeadline = 10s}, stop));
    });
  }
  ~ServerEnd() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_ = {};
    ::close(listen_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mesh?token=t"; }
  int port() const { return port_; }
  Result<std::unique_ptr<WsConn>> result() { return done_.get_future().get(); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::promise<Result<std::unique_ptr<WsConn>>> done_;
  std::jthread thread_;
};

// A plain TCP client that writes bytes and reads what comes back until the
// server closes or 10 s pass.
struct RawClient {
  int fd = -1;
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~RawClient() { ::close(fd); }
  void send(std::string_view s) const {
    ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size()));
  }
  // Up to and with the end of the answer's head.
  std::string readHead() const {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) got += c;
    return got;
  }
};

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgradeRequest(std::string_view extra) {
  return "GET /mesh?token=t HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

TEST(WsAcceptTest, AcceptKeyIsTheOneOfTheStandard) {
  EXPECT_EQ(acceptKey(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Messages and pings both ways between a dialed end and an accepted one, and
// what the server's check saw of the request.
TEST(WsAcceptTest, BothEndsCarryMessagesAndPings) {
  std::promise<WsUpgrade> seen;
  ServerEnd server([&](const WsUpgrade& up) -> std::optional<WsRefusal> {
    seen.set_value(up);
    return std::nullopt;
  });
  auto client = dialWebSocket(server.url(), {}, {});
  ASSERT_TRUE(client) << client.error().message;
  auto accepted = server.result();
  ASSERT_TRUE(accepted) << accepted.error().message;
  WsUpgrade up = seen.get_future().get();
  EXPECT_EQ(up.target, "/mesh?token=t");
  EXPECT_NE(
      std::find_if(up.headers.begin(), up.headers.end(),
                   [](auto& h) { return h.first == "Sec-WebSocket-Version" && h.second == "13"; }),
      up.headers.end());

  WsConn& s = **accepted;
  WsConn& c = **client;
  const auto big = bytes(70000, 3);
  ASSERT_TRUE(c.writeBinary(bytes(5, 1), 10s));
  ASSERT_TRUE(c.writeBinary(big, 10s));
  ASSERT_TRUE(s.writeBinary(bytes(300, 2), 10s));
  auto r1 = s.read(100000);
  ASSERT_TRUE(r1) << r1.error().message;
  EXPECT_EQ(*r1, bytes(5, 1));
  auto r2 = s.read(100000);
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(*r2, big);
  auto r3 = c.read(100000);
  ASSERT_TRUE(r3) << r3.error().message;
  EXPECT_EQ(*r3, bytes(300, 2));
  // Each end's read loop runs now, so each answers the other's pings.
  EXPECT_TRUE(c.ping(10s));
  EXPECT_TRUE(s.ping(10s));

  std::jthread closer([&] { c.closeNow(); });
  auto end = s.read(100000);
  ASSERT_FALSE(end);
}

// What is not an upgrade, or what the server's check refuses, is answered
// with its status and never becomes a connection.
TEST(WsAcceptTest, RequestsThatAreNotAnUpgradeOrAreRefused) {
  const std::string good =
      "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: " +
      std::string(kKey) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool refuse;        // the check refuses with 403
    std::string head;   // the answer's status line
    std::string error;  // the end of the accept's error
  } cases[] = {
      {"plain GET", upgradeRequest(""), false, "HTTP/1.1 400 Bad Request",
       "refused with HTTP 400: not a websocket upgrade"},
      {"POST", "POST /mesh HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + good + "\r\n", false,
       "HTTP/1.1 400 Bad Request", "refused with HTTP 400: not a GET"},
      {"old version",
       upgradeRequest("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: " +
                      std::string(kKey) + "\r\n"),
       false, "HTTP/1.1 400 Bad Request", "refused with HTTP 400: unsupported websocket version"},
      {"short key",
       upgradeRequest("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abcd\r\n"),
       false, "HTTP/1.1 400 Bad Request", "refused with HTTP 400: bad Sec-WebSocket-Key"},
      {"refused by the check", upgradeRequest(good), true, "HTTP/1.1 403 Forbidden",
       "refused with HTTP 403: wrong token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEnd server([&](const WsUpgrade&) -> std::optional<WsRefusal> {
      if (c.refuse) return WsRefusal{403, "wrong token"};
      return std::nullopt;
    });
    RawClient raw(server.port());
    raw.send(c.request);
    std::string head = raw.readHead();
    EXPECT_TRUE(head.starts_with(c.head + "\r\n")) << head;
    auto r = server.result();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("websocket upgrade from 127.0.0.1:"))
        << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(c.error)) << r.error().message;
  }
  // The answer to an accepted request, read by hand.
  ServerEnd server(nullptr);
  RawClient raw(server.port());
  raw.send(upgradeRequest(good));
  EXPECT_EQ(raw.readHead(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  ASSERT_TRUE(server.result());
}

// A client's frame that is not masked ends the server's reading with a close
// of code 1002; its masked frames before it are delivered.
TEST(WsAcceptTest, AnUnmaskedFrameFromTheClientEndsTheConnection) {
  ServerEnd server(nullptr);
  RawClient raw(server.port());
  raw.send(
      upgradeRequest("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: " +
                     std::string(kKey) + "\r\n"));
  ASSERT_TRUE(raw.readHead().starts_with("HTTP/1.1 101 "));
  auto conn = server.result();
  ASSERT_TRUE(conn) << conn.error().message;
  // "hi" masked with the key 01 02 03 04, then "no" unmasked.
  raw.send(std::string("\x82\x82\x01\x02\x03\x04", 6) + std::string{'h' ^ 1, 'i' ^ 2} +
           std::string("\x82\x02no", 4));
  auto hi = (*conn)->read(65536);
  ASSERT_TRUE(hi) << hi.error().message;
  EXPECT_EQ(text(*hi), "hi");
  auto bad = (*conn)->read(65536);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "websocket read: unmasked frame from the client");
  // The close the server sent: unmasked, code 1002.
  uint8_t close[4] = {};
  size_t got = 0;
  while (got < sizeof close) {
    ssize_t n = ::recv(raw.fd, close + got, sizeof close - got, 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  EXPECT_EQ(std::vector<uint8_t>(close, close + 4), (std::vector<uint8_t>{0x88, 0x02, 0x03, 0xEA}));
}

}  // namespace
}  // namespace vorby::mesh
