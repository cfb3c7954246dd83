// The http folder owns the HTTP frame that every route runs in and that knows
// no route: this server, the router with its host and origin guard
// (router.h, host_guard.h), the answers and error bodies (answer.h), request
// bodies and multipart uploads (exchange_body.h, multipart.h, temp_file.h),
// and the static files of the embedded UI (static_ui.h, file_server.h,
// ui_tree.h). Its test clients are in http/testing/. It calls only base/ and
// sys/ (and Boost.Beast); the routes live above it, in api/.
//
// The HTTP/1.1 server under the control service: one thread per connection,
// synchronous Beast I/O on it, keep-alive, a deadline for reading a request's
// header, and a graceful shutdown (stop accepting, close idle connections, give
// requests in progress a grace period).
//
// A handler gets an Exchange: the parsed request header, the body on demand
// (whole or streamed), and either one complete response or a streamed one
// (Server-Sent Events) whose writes go out at once. Long-lived handlers poll
// clientFd() for the peer's hang-up and shutdownFd() for the server's end.
#pragma once

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/hangup_watch.h"
#include "http/poll_stream.h"

namespace vorby::http {

// Beast's HTTP names (http::status, http::verb, ...) are reached through this
// namespace, so that the routes above say http:: for both.
using namespace boost::beast::http;

using RequestHeader = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

class Exchange {
 public:
  Exchange(PollStream& stream, boost::beast::flat_buffer& buffer,
           http::request_parser<http::empty_body>& parser, int shutdownFd, std::stop_token stop,
           HangupWatch* hangups = nullptr);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const RequestHeader& req() const { return req_; }
  http::verb method() const { return req().method(); }
  // The request path, undecoded, without the query.
  std::string_view path() const;
  // The raw query string (after "?"), without the "?".
  std::string_view rawQuery() const;
  // The first value of a query parameter, percent-decoded; empty when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  std::string header(std::string_view name) const;

  // Reads the whole body. Bodies longer than `limit` are an error of kind
  // tooLarge (answer 413); a torn connection is an error too.
  Result<std::string> readBody(size_t limit);
  // Refuses, before a byte of it is read, a body whose Content-Length passes
  // limit: an error of kind tooLarge, and the connection is not kept (the
  // body stays unread).
  Result<void> checkDeclaredBody(uint64_t limit);
  // Streams the body: up to n bytes into buf; 0 once the body has ended.
  Result<size_t> readBodySome(char* buf, size_t n);
  bool bodyDone() const;
  // Sets a deadline for the remaining body reads.
  void setReadDeadline(PollStream::Clock::time_point deadline) { stream_.setDeadline(deadline); }

  // A header every response of this exchange carries unless the response sets
  // it itself (the static UI sets its own Content-Security-Policy this way).
  void setDefaultHeader(std::string name, std::string value);

  // Sends a complete response. Content-Length is set from the body; for HEAD
  // the body is not sent. Only one response per exchange. A response without
  // a Content-Security-Policy gets kSandboxPolicy; every response gets
  // X-Content-Type-Options: nosniff.
  void send(Response&& res);
  // Sends a response's status line and headers, then lets writeChunk() send the
  // body piece by piece (chunked transfer coding), each piece flushed at once.
  bool startStream(http::response<http::empty_body>&& head);
  // False once the client is gone.
  bool writeChunk(std::string_view data);
  bool responded() const { return responded_; }

  // For upgrades (WebSocket): takes the connection away from the server, which
  // will neither read nor write it again nor close it. Returns the socket fd.
  int detach();
  // Bytes already read from the connection past the header (for upgrades).
  boost::beast::flat_buffer& buffer() { return buffer_; }

  int clientFd() const { return stream_.fd(); }
  int shutdownFd() const { return shutdownFd_; }
  // Fires when the server shuts down. Actions (typing into a pane, starting a
  // session) take this one: a client that leaves does not cut them short.
  std::stop_token stop() const { return stop_; }
  // Fires when the server shuts down or the client hangs up (closes or resets
  // its side of the connection): what reads and streams work under, so that
  // nothing is read for a client that has left. Watching begins at the first
  // call.
  std::stop_token untilHangup();

  // Whether the connection may carry another request after this one.
  bool keepAlive() const { return keepAlive_; }

 private:
  void finishStream();
  void ensureContinue();
  template <class Fields>
  void addDefaultHeaders(Fields& res) const;

  PollStream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& parser_;
  RequestHeader req_;
  std::optional<http::request_parser<http::buffer_body>> bodyParser_;
  int shutdownFd_;
  std::stop_token stop_;
  HangupWatch* hangups_;
  std::optional<std::stop_source> hangup_;
  std::optional<std::stop_callback<std::function<void()>>> hangupOnStop_;
  HangupWatch::Registration hangupWatch_;
  bool responded_ = false;
  bool streaming_ = false;
  bool detached_ = false;
  bool keepAlive_ = true;
  bool sentContinue_ = false;
  bool bodyFailed_ = false;
  std::vector<std::pair<std::string, std::string>> defaultHeaders_;
  friend class Connection;
};

using Handler = std::function<void(Exchange&)>;

// The policy of every answer that is not the web UI: nothing in it may run,
// load anything or act as a page of the service's origin, even when a browser
// is led to open it directly (an image or a transcript line opened as a page).
inline constexpr std::string_view kSandboxPolicy = "default-src 'none'; sandbox";
inline constexpr std::string_view kCSPHeader = "Content-Security-Policy";

// Connections served at once; beyond it a new connection is answered 503. A
// browser keeps about six per host plus its event streams; this leaves room
// for many tabs and scripts while bounding the threads one client can make.
inline constexpr int kMaxConnections = 512;

struct ServerOptions {
  // Time allowed for a request's header to arrive; zero for none.
  std::chrono::milliseconds headerTimeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // How long a write may wait for the client to take a byte; a client that
  // does not read for this long (an event stream left unread) is closed.
  std::chrono::milliseconds writeStall{30000};
  // Connections served at once.
  int maxConnections = kMaxConnections;
  // How long a graceful shutdown waits for requests in progress.
  std::chrono::milliseconds shutdownGrace{3000};
  // Requests with longer headers are refused with 431.
  size_t maxHeaderBytes = 1 << 20;
};

// A listening server. listen() binds; serve() runs the accept loop until the
// stop token fires, then shuts down gracefully and returns. Thread-safe
// between serve() and the stop request. Every connection has its own thread;
// serve() joins each one that has ended. A connection still running after the
// grace period is left to the caller: openConnections() tells, and a process
// that then ends must end without running static destructors under it.
class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("[v6]:port"; an empty host binds every interface).
  Result<void> listen(const std::string& address);
  // The bound port (after listen).
  int port() const { return port_; }
  // Accepts until stop is requested, then: stops accepting, closes idle
  // connections, waits up to the grace period for requests in progress.
  Result<void> serve(std::stop_token stop);
  // Number of connections currently open.
  int openConnections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  int listenFd_ = -1;
  int port_ = 0;
};

// Splits "host:port" / "[host]:port" into host and port; false when it does not split.
bool splitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace vorby::http
