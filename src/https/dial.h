// What the HTTP client and the tunnel WebSocket share in reaching a server:
// a name lookup that a deadline can abandon, the TLS client context, the
// certificate name check, and error texts. For this library and wstunnel only.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"

namespace vorby::https::dial {

// A name lookup on a thread of its own: getaddrinfo cannot be interrupted, and
// a lookup that hangs on an unreachable name server must not hold the call
// past its deadline. When the lookup ends it cancels `wake` (through the
// timer's own executor); the thread outlives an abandoned call and then drops
// its result instead of touching a timer that is gone.
class Lookup {
 public:
  struct Shared {
    std::mutex mu;
    boost::asio::steady_timer* wake = nullptr;  // null once the call is over
    std::string error;                          // "" on success
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  };

  Lookup(boost::asio::steady_timer& wake, std::string host, uint16_t port);
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  // Read under its mu once `wake` was cancelled.
  Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// Where host:port is. An address literal answers at once; a name is looked
// up on a Lookup's thread while `wake` waits, so cancelling `wake` (a deadline
// or a stop) abandons the lookup and answers with no endpoints: the caller
// checks for that first. A failed lookup answers its error text, lower case.
struct Resolved {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  bool literal = false;  // host was an address, not a name
};
boost::asio::awaitable<std::expected<Resolved, std::string>> resolve(boost::asio::steady_timer& wake,
                                                                     const std::string& host,
                                                                     uint16_t port);

// Connects socket to the first of endpoints that answers, as
// asio::async_connect does, with every socket opened close-on-exec: Asio
// opens its own without, and a child started meanwhile (a tmux server, the
// browser) would hold the connection open for as long as it lives. Closing
// the socket while a connect is pending ends the whole attempt
// (operation_aborted). Answers the endpoint connected to, or the last error.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::endpoint>>
connect(boost::asio::ip::tcp::socket& socket,
        const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

// A TLS client context that trusts the system's CA store and caFile (when not
// empty), verifies the peer and offers TLS 1.2 at the oldest.
Result<void> configureTls(boost::asio::ssl::context& tls, const std::string& caFile);

// Has the handshake on `ssl` check the certificate against host: for a name,
// with SNI and OpenSSL's host-name check; for an address literal, its IP
// address entry. False when the check cannot be set up (then any certificate
// of a trusted CA would pass, so the caller must not go on).
bool expectHost(SSL* ssl, const std::string& host, bool literal);

// OS and library texts start with a capital ("Connection refused"); ours are
// all lower case, and they are read after a colon.
std::string lowerFirst(std::string s);

// An error of the TLS layer as OpenSSL's reason, with the certificate
// verification's own reason when that failed ("certificate verify failed
// (hostname mismatch)"); any other error as lowerFirst of its message.
std::string errorText(const boost::system::error_code& ec, SSL* ssl);

// "0.3 s", "20 s".
std::string seconds(std::chrono::milliseconds d);

}  // namespace vorby::https::dial
