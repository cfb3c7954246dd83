#include "api/testing/term_test_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>

namespace vorby::api::testing {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

void TermClient::open(int port, const std::string& target) {
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(boost::beast::http::field::sec_websocket_protocol, "tty");
  }));
  ws.handshake(res, "127.0.0.1", target);
}

void TermClient::sendText(const std::string& m) {
  ws.text(true);
  ws.write(net::buffer(m));
}

void TermClient::sendBinary(const std::string& m) {
  ws.binary(true);
  ws.write(net::buffer(m));
}

bool TermClient::readUntil(const std::function<bool(const std::string&)>& pred, std::string* all) {
  while (true) {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    if (ec) return false;
    std::string m = boost::beast::buffers_to_string(b.data());
    if (all && !m.empty()) all->append(m, 1);
    if (pred(m)) return true;
  }
}

void TermClient::drop() {
  boost::system::error_code ec;
  ws.next_layer().close(ec);
}

}  // namespace vorby::api::testing
