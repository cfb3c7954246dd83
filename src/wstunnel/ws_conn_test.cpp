// The tunnel WebSocket against the test hub, whose end relays every message
// to a UDP peer that the test plays.
#include "wstunnel/ws_conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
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

// One read on a thread of its own, as the tunnel's reader does it. Dropping
// it closes the connection, so a failed assertion cannot leave the read hanging.
class Reader {
 public:
  // The lambda stores into got_ as soon as the thread starts, so got_ is declared before thread_
  // and is already constructed by then. The limit of 65536 bytes then holds for the whole
  // connection, as the first read sets it.
  explicit Reader(WsConn& conn) : conn_(conn), thread_([this] { got_ = conn_.read(65536); }) {}
  ~Reader() {
    // A thread still joinable means get() was not called, so the read may still be blocked.
    // Closing first makes it return; thread_'s own destructor then joins, and would otherwise wait
    // for a message that may not come.
    if (thread_.joinable()) conn_.closeNow();
  }
  Result<std::vector<uint8_t>> get() {
    // The join comes before got_ is touched: it waits for the read to end and makes its result
    // visible here. Call get() once per Reader, as a second join on the same thread throws.
    thread_.join();
    return std::move(*got_);
  }

 private:
  WsConn& conn_;
  std::optional<Result<std::vector<uint8_t>>> got_;
  std::jthread thread_;
};

class WsConnTest : public ::testing::Test {
 protected:
  // One hub serves the whole suite, so a switch that one test flips stays flipped for the next
  // unless TearDown puts it back.
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void TearDown() override {
    // Undoes what the tests change: UnansweredPing turns pongs off, AStuckWrite turns reads off,
    // CarriesMessages sets a peer. This also runs after a failed assertion, so one failure does
    // not spread to later tests.
    hub_->control("POST", "tunnel", {{"pongs", true}, {"reads", true}, {"peer", nullptr}});
    hub_->control("DELETE", "fault");
  }

  // A new device enrolled through `l`: its connectResp.
  static json enrol(Listener l) { return testing::enrolDevice(*hub_, l); }
  static std::string tunnelURL(const json& device) {
    // The token goes into the query as it stands, without escaping, and the first test compares
    // the hub's decoded query with it.
    return device["mesh_url"].get<std::string>() +
           "?token=" + device["mesh_token"].get<std::string>();
  }
  static json tunnelOf(const json& device) {
    json state = hub_->control("GET", "state");
    for (const auto& t : state["tunnels"]) {
      if (t["device"] == device["device_id"]) return t;
    }
    // No tunnel of this device is in the hub's state: the caller gets a JSON null, not an
    // exception.
    return nullptr;
  }
  // The upgrade requests the hub has had so far.
  static size_t meshRequests() {
    size_t n = 0;
    // Each comparison adds 0 or 1, so requests for other paths, such as those made while
    // enrolling, do not count.
    for (const auto& r : hub_->requests()) n += r["path"] == "/mesh";
    return n;
  }

  static TestHub* hub_;
};

TestHub* WsConnTest::hub_ = nullptr;

TEST_F(WsConnTest, CarriesMessagesAndPingsPlainAndTls) {
  for (Listener l : {Listener::http, Listener::https}) {
    SCOPED_TRACE(l == Listener::http ? "ws" : "wss");
    // Each listener gets a device of its own, so the counters read from tunnelOf at the end start
    // from zero for each scheme.
    json device = enrol(l);
    auto conn = dialWebSocket(tunnelURL(device), {.caFile = hub_->caFile()}, {});
    ASSERT_TRUE(conn) << conn.error().message;
    UdpPeer peer;
    hub_->control("POST", "tunnel", {{"peer", peer.address()}});

    // The upgrade asks for nothing beyond the WebSocket itself.
    json upgrade = hub_->requests().back();
    // The control call above came after the dial, yet the last request recorded is expected to be
    // the upgrade.
    EXPECT_EQ(upgrade["path"], "/mesh");
    EXPECT_EQ(upgrade["query"]["token"], device["mesh_token"]);
    EXPECT_FALSE(upgrade["headers"].contains("sec-websocket-protocol"));

    auto out = bytes(1400, 1);
    // This is the one data message sent to the peer, which is what the count of 1 message and 1400
    // bytes below rests on.
    ASSERT_TRUE((*conn)->writeBinary(out, 10s));
    EXPECT_EQ(peer.receive(), text(out));

    // A ping is answered through the read in flight on another thread.
    Reader reader(**conn);
    // The pong is a frame like any other and is seen only while something reads, so the Reader has
    // to exist before this call. The same read must outlive the pong and go on to return the data
    // message sent next.
    auto pinged = (*conn)->ping(10s);
    EXPECT_TRUE(pinged) << pinged.error().message;
    auto in = bytes(2000, 3);
    peer.sendTo(tunnelOf(device)["udp_port"], text(in));
    // Joins the reading thread, which also leaves the connection free for the read further down:
    // there may be only one reader at a time.
    auto got = reader.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, in);

    json tunnel = tunnelOf(device);
    EXPECT_EQ(tunnel["tls"], l == Listener::https);
    // The ping is counted apart and must not show up among the messages relayed to the peer.
    EXPECT_EQ(tunnel["to_peer"], json({{"messages", 1}, {"bytes", 1400}}));
    EXPECT_EQ(tunnel["pings"], 1);

    // The hub's close frame ends the next read, with its code.
    hub_->control("POST", "tunnel", {{"close", true}, {"code", 4001}});
    auto closed = (*conn)->read(65536);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "websocket read: closed by the hub (4001)");
  }
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // sin_port stays 0 in the zeroed address, so bind picks a free port and getsockname tells which.
  // The socket never listens and is closed before the port is returned, so a connect to it is
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(WsConnTest, DialFailuresSayWhyWithoutTheToken) {
  // Part of every URL below. The loop searches each error for it, besides comparing the whole
  // text.
  const std::string token = "mt-secret-never-shown";
  auto url = [&](std::string_view scheme, int port) {
    return fmt::format("{}://127.0.0.1:{}/mesh?token={}", scheme, port, token);
  };
  const int http = hub_->port(Listener::http), https = hub_->port(Listener::https),
            wrongName = hub_->port(Listener::httpsWrongName), refused = closedPort();
  struct Case {
    std::string name;
    std::string url;
    std::string caFile;
    std::function<void()> setUp;
    // Also selects the handshake deadline: 20 s when the stop must end the dial, 300 ms otherwise.
    bool stopLater;
    std::string want;
  };
  // Kept as a function that the loop calls right before its own case dials. Run while the table is
  // built, it would hit the cases that come earlier.
  auto stall = [] { hub_->fault({{"path", "/mesh"}, {"mode", "stall"}, {"count", 1}}); };
  const Case cases[] = {
      {"refused", url("ws", refused), "", nullptr, false,
       fmt::format("connect 127.0.0.1:{}: connection refused", refused)},
      {"bad token", url("ws", http), "", nullptr, false,
       fmt::format("websocket handshake with 127.0.0.1:{}: HTTP 401 instead of an upgrade", http)},
      {"certificate for another name", url("wss", wrongName), hub_->caFile(), nullptr, false,
       fmt::format("tls handshake with 127.0.0.1:{}: certificate verify failed (IP address "
                   "mismatch)",
                   wrongName)},
      {"untrusted CA", url("wss", https), "", nullptr, false,
       fmt::format("tls handshake with 127.0.0.1:{}: certificate verify failed (unable to get "
                   "local issuer certificate)",
                   https)},
      {"upgrade never answered", url("ws", http), "", stall, false,
       fmt::format("websocket handshake with 127.0.0.1:{}: timed out after 0.3 s", http)},
      {"stopped while waiting", url("ws", http), "", stall, true,
       fmt::format("websocket handshake with 127.0.0.1:{}: stopped", http)},
      {"not a websocket url", url("https", https), "", nullptr, false,
       "unsupported scheme \"https\" in tunnel url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setUp) c.setUp();
    std::stop_source stop;
    // Declared after stop, so it is joined before the stop source it uses is destroyed, also when
    // an assertion leaves the loop early.
    std::jthread stopper;
    if (c.stopLater) {
      // Once the hub has the upgrade request, the dial waits for its answer.
      const size_t upgrades = meshRequests();
      // upgrades is captured by value because it goes out of scope while the thread runs. It was
      // counted before the dial, so only this case's request can raise the number.
      stopper = std::jthread([&, upgrades] {
        sys::testing::eventually([&] { return meshRequests() > upgrades; });
        stop.request_stop();
      });
    }
    auto started = std::chrono::steady_clock::now();
    // With 300 ms the stalled upgrade gives the "0.3 s" in the expected text. The stopped case
    // gets 20 s, so that its error can only come from the stop.
    auto conn = dialWebSocket(
        c.url, {.caFile = c.caFile, .handshakeDeadline = c.stopLater ? 20000ms : 300ms},
        stop.get_token());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, c.want);
    EXPECT_EQ(conn.error().message.find(token), std::string::npos);
    // Half of the 20 s deadline: a dial that ignored the stop until its handshake timed out would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST_F(WsConnTest, UnansweredPingFailsAndCloseNowWakesTheReader) {
  json device = enrol(Listener::http);
  auto conn = dialWebSocket(tunnelURL(device), {}, {});
  ASSERT_TRUE(conn) << conn.error().message;
  // Started before the ping, so the missing pong is the hub's doing and not the lack of a read
  // that would see it.
  Reader reader(**conn);

  // The hub keeps the connection open but leaves pings unanswered, so the ping can end only by its
  // own deadline.
  hub_->control("POST", "tunnel", {{"pongs", false}});
  auto pinged = (*conn)->ping(300ms);
  ASSERT_FALSE(pinged);
  EXPECT_EQ(pinged.error().message, "websocket ping: no pong within 0.3 s");

  // The reader is still waiting for a message; a close from this thread ends it.
  (*conn)->closeNow();
  // The failed ping did not close the connection: the read ends with the error of closeNow, not
  // with the ping's.
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "websocket: connection closed");
  (*conn)->closeNow();
  // By now closeNow has run twice. The write fails with the same error as the read did.
  auto late = (*conn)->writeBinary(bytes(10, 0), 10s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "websocket: connection closed");
}

// A one-connection server of its own, for what the test hub never does: the
// first frames in the same write as the upgrade's answer, and a wrong
// Sec-WebSocket-Accept. `serve` gets the accepted socket and the request's key.
class RawServer {
 public:
  // The socket is bound to a port of the kernel's choice and already listens before the thread
  // starts, so url() is valid and a dial can connect as soon as the constructor returns, even if
  // accept has not been reached yet.
  explicit RawServer(std::function<void(int fd, const std::string& key)> serve) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, serve = std::move(serve)] {
      // Fails when the destructor shuts the listening socket down before a client came; serve is
      // then not called.
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      // Read byte by byte up to the blank line, so nothing the client sends after its request is
      // swallowed here and serve finds it on the socket.
      std::string req;
      char c;
      while (!req.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) req += c;
      std::string key;
      if (auto at = req.find("Sec-WebSocket-Key: "); at != std::string::npos) {
        // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
        // line. Without that header key stays empty.
        key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
      }
      serve(fd, key);
      ::close(fd);
    });
  }
  ~RawServer() {
    ::shutdown(listen_, SHUT_RDWR);
    // Assigning an empty thread joins the old one. The shutdown before it wakes a blocked accept,
    // and the close waits until after it, so the thread does not use a descriptor that is already
    // closed.
    thread_ = {};
    ::close(listen_);
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/mesh?token=t", port_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// The answer RFC 6455 asks for: the SHA-1 of the key followed by the protocol's fixed GUID, in
// base64.
std::string acceptOf(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr);
  std::string out(64, '\0');
  // A 20-byte digest becomes 28 characters, and EVP_EncodeBlock also writes a terminating zero, so
  // 64 leaves room. It returns the length without that zero, to which the string is cut.
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, int(n))));
  return out;
}

std::string upgradeAnswer(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

TEST(WsConnRawTest, FramesSentWithTheUpgradeAreReadAndPingsAnswered) {
  // Declared before the server, whose destructor joins the thread that sets it, so the promise
  // outlives its use.
  std::promise<std::string> pong;  // what the server got back, unmasked
  auto pongSeen = pong.get_future();
  RawServer server([&](int fd, const std::string& key) {
    // After the answer come two unmasked frames in the same buffer: 82 02 is a final binary frame
    // of two bytes, "hi", and 89 01 a final ping of one byte, "p".
    std::string out = upgradeAnswer(acceptOf(key)) + std::string("\x82\x02hi\x89\x01p", 7);
    ::send(fd, out.data(), out.size(), 0);
    // A client that never answers the ping makes recv fail after 10 s; the promise then gets
    // "nothing" and the test fails instead of hanging.
    timeval wait{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t frame[7];  // a masked pong of one byte
    size_t got = 0;
    while (got < sizeof frame) {
      ssize_t n = ::recv(fd, frame + got, sizeof frame - got, 0);
      if (n <= 0) return pong.set_value("nothing");
      got += size_t(n);
    }
    // Two header bytes, four key bytes and one payload byte. The payload byte at 6 is unmasked
    // with the first key byte, at 2. 8a is a final pong, and 81 the mask bit with length 1.
    pong.set_value(fmt::format("{:02x} {:02x} {}", frame[0], frame[1], char(frame[6] ^ frame[2])));
  });
  auto conn = dialWebSocket(server.url(), {}, {});
  ASSERT_TRUE(conn) << conn.error().message;
  auto hi = (*conn)->read(65536);
  ASSERT_TRUE(hi) << hi.error().message;
  EXPECT_EQ(text(*hi), "hi");
  auto end = (*conn)->read(65536);  // the server hangs up after the pong
  ASSERT_FALSE(end);
  EXPECT_EQ(pongSeen.get(), "8a 81 p");
}

TEST(WsConnRawTest, AnUpgradeAnsweredForAnotherKeyIsRefused) {
  RawServer server([](int fd, const std::string&) {
    // Well formed, but computed from a key the client did not send, so only the comparison with
    // its own key can refuse it.
    std::string out = upgradeAnswer(acceptOf("another key"));
    ::send(fd, out.data(), out.size(), 0);
  });
  auto conn = dialWebSocket(server.url(), {}, {});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message.ends_with(": the answer's Sec-WebSocket-Accept does not match the key"))
      << conn.error().message;
}

// Writes into a hub that stopped reading, until one fails (the socket buffers
// hold a few MiB); gives up after 256 MiB.
Result<void> writeUntilStuck(WsConn& conn, std::chrono::milliseconds deadline) {
  // 4096 chunks of 65536 bytes make the 256 MiB. If none fails the result is a success, which the
  // callers' ASSERT_FALSE reports. The deadline applies to each write, not to the whole loop.
  auto chunk = bytes(65536, 4);
  for (int i = 0; i < 4096; ++i) {
    if (auto ok = conn.writeBinary(chunk, deadline); !ok) return ok;
  }
  return {};
}

TEST_F(WsConnTest, AStuckWriteEndsAtItsDeadlineOrAClose) {
  hub_->control("POST", "tunnel", {{"reads", false}});
  {
    SCOPED_TRACE("deadline");
    auto conn = dialWebSocket(tunnelURL(enrol(Listener::http)), {}, {});
    ASSERT_TRUE(conn) << conn.error().message;
    auto stuck = writeUntilStuck(**conn, 300ms);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().message, "websocket write: timed out after 0.3 s");
    // A frame was cut short: the connection is closed.
    auto after = (*conn)->read(65536);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "websocket: connection closed");
  }
  {
    SCOPED_TRACE("close from another thread");
    auto conn = dialWebSocket(tunnelURL(enrol(Listener::https)), {.caFile = hub_->caFile()}, {});
    ASSERT_TRUE(conn) << conn.error().message;
    // Written by the writer thread and read only after its join below. It and the watcher are
    // declared before the thread, so they are still there if the test leaves early.
    std::optional<Result<void>> stuck;
    sys::testing::WatchedThread w;
    std::jthread writer([&] {
      w.enter();
      // A deadline of 60 s keeps the timeout out of play, so the error checked below has to come
      // from the close.
      stuck = writeUntilStuck(**conn, 60s);
    });
    // The close must find the writer stuck; coming earlier, it would only show that a write on a
    // closed connection fails.
    EXPECT_TRUE(w.blocked());
    (*conn)->closeNow();
    writer.join();
    ASSERT_FALSE(*stuck);
    EXPECT_EQ(stuck->error().message, "websocket: connection closed");
  }
}

}  // namespace
}  // namespace vorby::mesh
