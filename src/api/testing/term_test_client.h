// A browser-like client of GET /term for tests and benchmarks: a blocking
// Beast WebSocket that offers the "tty" subprotocol and speaks the terminal's
// one-byte command framing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <string>

namespace vorby::api::testing {

struct TermClient {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
  boost::beast::websocket::response_type res;

  // Connects to 127.0.0.1:port and upgrades `target` (path and query).
  void open(int port, const std::string& target);
  void sendText(const std::string& m);
  void sendBinary(const std::string& m);
  // Types bytes into the terminal (a "0" message).
  void type(const std::string& bytes) { sendBinary("0" + bytes); }
  // Reads messages until pred holds for one; each message's payload (after
  // its command byte) is appended to *all when given. False when the
  // connection ends first.
  bool readUntil(const std::function<bool(const std::string&)>& pred, std::string* all = nullptr);
  // Drops the TCP connection without a closing handshake, as a closed tab does.
  void drop();
};

}  // namespace vorby::api::testing
