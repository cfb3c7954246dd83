// The test hub's tunnel WebSocket, driven by Boost.Beast's WebSocket client as
// a device will drive it: one binary message per WireGuard datagram, relayed
// to and from a UDP peer that the test plays.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "https/beast_client.h"
#include "mesh/testing/enrol_device.h"
#include "mesh/testing/test_hub.h"
#include "mesh/testing/udp_peer.h"
#include "sys/testing/eventually.h"

namespace vorby::mesh {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using testing::TestHub;
using testing::UdpPeer;
using Listener = TestHub::Listener;
using json = nlohmann::json;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Bytes of every value, zeros included, so nothing is taken for text.
std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

class HubTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub_ = new TestHub(); }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }
  void SetUp() override {
    tls_.load_verify_file(hub_->caFile());
    tls_.set_verify_mode(net::ssl::verify_peer);
  }

  // Enrols a device through the hub's /connect; returns its connectResp.
  static json enrol(Listener l) { return testing::enrolDevice(*hub_, l); }

  // Opens the tunnel of `device` (its mesh_url + "?token=" + `token`): the
  // TCP connection, TLS for wss, then the WebSocket handshake, whose answer
  // lands in `res`.
  template <class Ws>
  beast::error_code open(Ws& ws, const json& device, const std::string& token,
                         websocket::response_type& res) {
    std::string url = device["mesh_url"];
    size_t hostAt = url.find("://") + 3, pathAt = url.find('/', hostAt);
    std::string hostPort = url.substr(hostAt, pathAt - hostAt);
    auto port = static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
    auto& tcp = beast::get_lowest_layer(ws);
    beast::error_code ec;
    tcp.socket().connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    timeval tv{10, 0};  // a hub that goes silent fails the test instead of hanging it
    ::setsockopt(tcp.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ws.next_layer().handshake(net::ssl::stream_base::client, ec);
      if (ec) return ec;
    }
    ws.handshake(res, hostPort, url.substr(pathAt) + "?token=" + token, ec);
    return ec;
  }

  static json tunnelOf(const json& device) {
    json state = hub_->control("GET", "state");
    for (const auto& t : state["tunnels"]) {
      if (t["device"] == device["device_id"]) return t;
    }
    return nullptr;
  }

  template <class Ws>
  void relaysBothWays(Ws& ws, Listener l) {
    json device = enrol(l);
    EXPECT_EQ(device["mesh_url"].get<std::string>().rfind(l == Listener::http ? "ws:" : "wss:", 0),
              0u);
    websocket::response_type res;
    ASSERT_FALSE(open(ws, device, device["mesh_token"], res));
    EXPECT_EQ(res.result_int(), 101);
    // The peer set on an open tunnel applies to it.
    UdpPeer peer;
    hub_->control("POST", "tunnel", {{"peer", "127.0.0.1:" + std::to_string(peer.port())}});
    std::vector<std::string> pongs;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    ws.binary(true);

    // One message, then one in three frames with a ping between them: each
    // arrives as one datagram, byte for byte.
    std::string first = bytes(1400, 1), second = bytes(3000, 7);
    ws.write(net::buffer(first));
    ws.write_some(false, net::buffer(second.data(), 1000));
    ws.ping("are you there");
    ws.write_some(false, net::buffer(second.data() + 1000, 1000));
    ws.write_some(true, net::buffer(second.data() + 2000, 1000));
    EXPECT_EQ(peer.receive(), first);
    EXPECT_EQ(peer.receive(), second);

    // A datagram from the peer arrives as one binary message, after the pong.
    json tunnel = tunnelOf(device);
    ASSERT_TRUE(tunnel.is_object());
    std::string reply = bytes(2000, 3);
    peer.sendTo(tunnel["udp_port"], reply);
    beast::flat_buffer in;
    ws.read(in);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(in.data()), reply);
    EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});

    // The hub counts a message to the device once it has sent it, so the device
    // may have read it before the count is there.
    EXPECT_TRUE(sys::testing::eventually([&] {
      tunnel = tunnelOf(device);
      return tunnel["to_device"]["messages"] != 0;
    }));
    EXPECT_EQ(tunnel["tls"], l != Listener::http);
    EXPECT_EQ(tunnel["to_peer"], json({{"messages", 2}, {"bytes", 4400}}));
    EXPECT_EQ(tunnel["to_device"], json({{"messages", 1}, {"bytes", 2000}}));
    EXPECT_EQ(tunnel["pings"], 1);
    EXPECT_EQ(tunnel["dropped"], 0);

    ws.close(websocket::close_code::normal);
    EXPECT_EQ(hub_->closedTunnel(tunnel["id"])["end"], "closed by the device (1000)");
    EXPECT_TRUE(tunnelOf(device).is_null());
  }

  static TestHub* hub_;
  net::io_context ioc_;
  net::ssl::context tls_{net::ssl::context::tls_client};
};

TestHub* HubTunnelTest::hub_ = nullptr;

TEST_F(HubTunnelTest, RelaysBothWaysPlainAndTls) {
  {
    SCOPED_TRACE("ws");
    PlainWs ws(ioc_);
    relaysBothWays(ws, Listener::http);
  }
  {
    SCOPED_TRACE("wss");
    TlsWs ws(ioc_, tls_);
    relaysBothWays(ws, Listener::https);
  }
}

TEST_F(HubTunnelTest, RefusesAndEnds) {
  json device = enrol(Listener::http);
  std::string token = device["mesh_token"];

  // A token no device holds: refused before the upgrade.
  {
    PlainWs ws(ioc_);
    websocket::response_type res;
    EXPECT_EQ(open(ws, device, "mt-nobody", res), websocket::error::upgrade_declined);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), R"({"error": "bad token"})");
  }
  // Without an upgrade the path is not an API call.
  {
    auto c = https::BeastHttpsClient::create({});
    auto r = (*c)->send({.method = "GET", .url = hub_->url("/mesh?token=" + token)}, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 404);
  }

  // How an open tunnel ends: the hub's close frame (with a code), its
  // connection dropped without one, a message above 65536 bytes (in one frame
  // or in many), or a frame that breaks the protocol.
  auto control = [](json call) {
    return [call](PlainWs&) { hub_->control("POST", "tunnel", call); };
  };
  auto tooBig = [](bool fragment) {
    return [fragment](PlainWs& ws) {
      ws.binary(true);
      ws.auto_fragment(fragment);
      ws.write_buffer_bytes(4096);
      ws.write(net::buffer(bytes(65537, 0)));
    };
  };
  struct Case {
    std::string name;
    std::function<void(PlainWs&)> act;
    std::optional<beast::error_code> error;  // what the device's next read gets (none: any failure)
    int closeCode;                           // and the close code it carries
    std::string end;                         // how the hub says it ended
  };
  const Case cases[] = {
      {"close", control({{"close", true}}), websocket::error::closed, 1000,
       "closed by the hub (1000)"},
      {"close with a code", control({{"close", true}, {"code", 4001}}), websocket::error::closed,
       4001, "closed by the hub (4001)"},
      {"drop", control({{"drop", true}}), net::error::eof, 0, "dropped by the hub"},
      {"too big", tooBig(false), websocket::error::closed, 1009, "message too big (1009)"},
      {"too big in fragments", tooBig(true), websocket::error::closed, 1009,
       "message too big (1009)"},
      {"unmasked frame",
       [](PlainWs& ws) { net::write(ws.next_layer(), net::buffer(std::string("\x82\x01x"))); },
       std::nullopt, 1002, "protocol error 1002: client frame not masked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainWs ws(ioc_);
    websocket::response_type res;
    ASSERT_FALSE(open(ws, device, token, res));
    json tunnel = tunnelOf(device);
    ASSERT_TRUE(tunnel.is_object());
    c.act(ws);
    beast::flat_buffer in;
    beast::error_code ec;
    ws.read(in, ec);
    if (c.error) {
      EXPECT_EQ(ec, *c.error) << ec.message();
    } else {
      EXPECT_TRUE(ec);
    }
    EXPECT_EQ(ws.reason().code, c.closeCode);
    EXPECT_EQ(hub_->closedTunnel(tunnel["id"])["end"], c.end);
    EXPECT_TRUE(tunnelOf(device).is_null());
  }
}

}  // namespace
}  // namespace vorby::mesh
