// The tunnel WebSocket on Boost.Beast.
//
// A Beast stream is not thread-safe, while a WsConn is used from several
// threads at once (the reader, the WireGuard device's senders, the pinger, a
// close from anywhere). So each connection has an io_context and one thread
// that runs it and owns the stream: every call posts its operation to that
// thread and waits for the completion on a promise. Beast allows one read and
// one write in flight together; writes (messages and pings) are serialised by
// a mutex before they are posted, and the pongs Beast sends for the hub's
// pings interleave with them inside Beast.
//
// A write that misses its deadline closes the connection: a frame half
// written cannot be taken back, so the stream could not be used again anyway.
// A ping is answered through the read in flight (Beast's control callback),
// which is why the pinger needs a concurrent reader.
//
// The dial (name lookup, TCP, TLS, the upgrade) runs on the caller's thread
// under one deadline and the caller's stop token, as the hub's HTTP client
// does, before the connection's thread starts.
#include "mesh/ws_conn.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "mesh/hub_client.h"
#include "mesh/hub_dial.h"

namespace vorby::mesh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kClosed = "websocket: connection closed";
// How long a closing handshake that the hub starts (its close frame, or ours
// after a message over the limit) may take before the socket is just closed.
constexpr auto kClosingHandshake = std::chrono::seconds(5);

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// What outlives the stream: the io_context it runs on, and for wss the TLS
// context it was made from.
struct Io {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
};

template <class Ws>
class BeastWsConn final : public WsConn {
 public:
  explicit BeastWsConn(std::unique_ptr<Io> io) : io_(std::move(io)), ws_(makeStream(*io_)) {}

  ~BeastWsConn() override {
    if (!thread_.joinable()) return;
    // Nobody waits on an operation any more: their handlers are dropped.
    asio::post(io_->ioc, [this] {
      closeOnIo();
      io_->ioc.stop();
    });
    thread_.join();
  }

  // The dial, on the caller's thread: connect, TLS, upgrade.
  Result<void> open(const HubURL& url, std::string_view target, const WsDialOptions& opts,
                    std::stop_token stop) {
    if (stop.stop_requested())
      return failAs(ErrorKind::unavailable, "connect {}: stopped", url.display);
    url_ = &url;
    deadline_ = opts.handshakeDeadline;
    asio::steady_timer deadline(io_->ioc);
    deadline.expires_after(opts.handshakeDeadline);
    deadline.async_wait([this](error_code ec) {
      if (!ec) abort(Abort::deadline);
    });
    std::stop_callback onStop(stop,
                              [this] { asio::post(io_->ioc, [this] { abort(Abort::stop); }); });
    Result<void> result = std::unexpected(Error{"no answer"});
    asio::co_spawn(io_->ioc, dial(std::string(target), result), [&](std::exception_ptr e) {
      dialing_ = false;
      deadline.cancel();
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        result = failed(ex.what());
      }
    });
    io_->ioc.run();
    url_ = nullptr;
    if (!result) return result;
    io_->ioc.restart();
    work_.emplace(io_->ioc.get_executor());
    thread_ = std::thread([this] { io_->ioc.run(); });
    return {};
  }

  Result<std::vector<uint8_t>> read(size_t limit) override {
    std::lock_guard one(readMu_);
    if (closed_) return closedError();
    beast::flat_buffer buf;
    std::string why;
    std::promise<error_code> done;
    auto future = done.get_future();
    asio::co_spawn(io_->ioc, readMessage(buf, limit, why),
                   [&](std::exception_ptr e, error_code ec) {
                     done.set_value(e ? error_code(asio::error::fault) : ec);
                   });
    error_code ec = future.get();
    if (ec) {
      if (closed_) return closedError();
      if (ec == websocket::error::message_too_big) {
        return failAs(ErrorKind::tooLarge, "websocket read: message larger than {} bytes", limit);
      }
      return failAs(ErrorKind::unavailable, "websocket read: {}", why.empty() ? describe(ec) : why);
    }
    std::vector<uint8_t> msg(buf.size());
    asio::buffer_copy(asio::buffer(msg), buf.data());
    return msg;
  }

  Result<void> writeBinary(std::span<const uint8_t> msg,
                           std::chrono::milliseconds deadline) override {
    std::lock_guard one(writeMu_);
    return write("websocket write", deadline, [msg](Ws& ws, auto handler) {
      ws.binary(true);
      ws.async_write(asio::buffer(msg.data(), msg.size()), std::move(handler));
    });
  }

  Result<void> ping(std::chrono::milliseconds deadline) override {
    auto until = std::chrono::steady_clock::now() + deadline;
    uint64_t n = 0;
    {
      std::lock_guard one(writeMu_);
      {
        std::lock_guard lock(pongMu_);
        n = ++pingSent_;
      }
      auto payload = std::make_shared<std::string>(std::to_string(n));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      auto sent = write("websocket ping", std::max(left, std::chrono::milliseconds(0)),
                        [payload](Ws& ws, auto handler) {
                          ws.async_ping(websocket::ping_data(*payload), std::move(handler));
                        });
      if (!sent) return sent;
    }
    std::unique_lock lock(pongMu_);
    pongCv_.wait_until(lock, until, [&] { return pongSeen_ >= n || closed_; });
    if (pongSeen_ >= n) return {};
    if (closed_) return closedError();
    return failAs(ErrorKind::unavailable, "websocket ping: no pong within {}",
                  hubdial::seconds(deadline));
  }

  void closeNow() override {
    if (closed_.exchange(true)) return;
    wakePingers();
    asio::post(io_->ioc, [this] { closeOnIo(); });
  }

 private:
  enum class Abort { none, deadline, stop };

  static Ws makeStream(Io& io) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return Ws(io.ioc, io.tls);
    } else {
      return Ws(io.ioc);
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  static std::unexpected<Error> closedError() {
    return std::unexpected(Error{std::string(kClosed), ErrorKind::unavailable});
  }

  std::string describe(const error_code& ec) {
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      return hubdial::errorText(ec, ws_.next_layer().native_handle());
    } else {
      return hubdial::lowerFirst(ec.message());
    }
  }

  void wakePingers() {
    { std::lock_guard lock(pongMu_); }
    pongCv_.notify_all();
  }

  // On the io thread. Closing the socket ends every operation in flight.
  void closeOnIo() {
    closed_ = true;
    error_code ignored;
    socket().close(ignored);
    wakePingers();
  }

  // Posts one write `start(ws, handler)` under `deadline` and waits for it.
  // The caller holds writeMu_.
  template <class Start>
  Result<void> write(std::string_view what, std::chrono::milliseconds deadline, Start start) {
    if (closed_) return closedError();
    struct Op {
      explicit Op(asio::io_context& ioc) : timer(ioc) {}
      asio::steady_timer timer;
      std::promise<error_code> done;
      bool timedOut = false;  // written on the io thread before `done` is set
    };
    auto op = std::make_shared<Op>(io_->ioc);
    auto future = op->done.get_future();
    asio::post(io_->ioc, [this, op, deadline, start = std::move(start)]() mutable {
      op->timer.expires_after(deadline);
      op->timer.async_wait([this, op](error_code ec) {
        if (ec) return;
        op->timedOut = true;
        closeOnIo();
      });
      start(ws_, [op](error_code ec, auto&&...) {
        op->timer.cancel();
        op->done.set_value(ec);
      });
    });
    error_code ec = future.get();
    if (!ec) return {};
    if (op->timedOut) {
      return failAs(ErrorKind::unavailable, "{}: timed out after {}", what,
                    hubdial::seconds(deadline));
    }
    if (closed_) return closedError();
    return failAs(ErrorKind::unavailable, "{}: {}", what, describe(ec));
  }

  // On the io thread: one message into buf, at most `limit` bytes. The limit
  // is checked here rather than by Beast: Beast's own check ends a TLS
  // connection with the error of its teardown instead of the size, and drops
  // a plain one before the hub has seen the close frame.
  asio::awaitable<error_code> readMessage(beast::flat_buffer& buf, size_t limit, std::string& why) {
    do {
      auto [ec, n] = co_await ws_.async_read_some(buf, limit + 1 - buf.size(), kTuple);
      if (ec == websocket::error::closed) {
        why = ws_.reason().code == websocket::close_code::none
                  ? std::string("closed by the hub")
                  : fmt::format("closed by the hub ({})", ws_.reason().code);
      }
      if (ec) co_return ec;
      if (buf.size() > limit) {
        // The closing handshake reads past the rest of the message.
        co_await ws_.async_close(websocket::close_code::too_big, kTuple);
        co_return websocket::error::message_too_big;
      }
    } while (!ws_.is_message_done());
    co_return error_code{};
  }

  // On the io thread, while dialing: ends whatever step is pending. The dial
  // checks aborted() after every step, so a step that completed just before
  // cannot start the next one.
  void abort(Abort why) {
    if (abort_ != Abort::none || !dialing_) return;
    abort_ = why;
    wake_.cancel();
    error_code ignored;
    socket().close(ignored);
  }

  bool aborted(Result<void>& result) {
    if (abort_ == Abort::none) return false;
    result = failed(abort_ == Abort::deadline
                        ? fmt::format("timed out after {}", hubdial::seconds(deadline_))
                        : std::string("stopped"));
    return true;
  }

  std::unexpected<Error> failed(std::string_view why, ErrorKind kind = ErrorKind::unavailable) {
    return failAs(kind, "{} {}: {}", stage_, url_->display, why);
  }

  asio::awaitable<void> dial(std::string target, Result<void>& result) {
    const HubURL& url = *url_;
    stage_ = "resolve";
    std::vector<tcp::endpoint> endpoints;
    error_code notLiteral;
    auto address = asio::ip::make_address(url.host, notLiteral);
    const bool literal = !notLiteral;
    if (literal) {
      endpoints.emplace_back(address, url.port);
    } else {
      wake_.expires_at(asio::steady_timer::time_point::max());
      hubdial::Lookup lookup(wake_, url.host, url.port);
      co_await wake_.async_wait(kTuple);
      if (aborted(result)) co_return;
      std::lock_guard lock(lookup.shared().mu);
      if (!lookup.shared().error.empty()) {
        result = failed(hubdial::lowerFirst(lookup.shared().error));
        co_return;
      }
      endpoints = lookup.shared().endpoints;
    }

    stage_ = "connect";
    auto [connectErr, ep] = co_await asio::async_connect(socket(), endpoints, kTuple);
    if (aborted(result)) co_return;
    if (connectErr) {
      result = failed(describe(connectErr));
      co_return;
    }
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (std::is_same_v<Ws, TlsWs>) {
      stage_ = "tls handshake with";
      // Without the check any certificate of a trusted CA would pass.
      if (!hubdial::expectHost(ws_.next_layer().native_handle(), url.host, literal)) {
        result = failed("cannot check the certificate's name", ErrorKind::invalid);
        co_return;
      }
      auto [tlsErr] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (aborted(result)) co_return;
      if (tlsErr) {
        result = failed(describe(tlsErr));
        co_return;
      }
    }

    stage_ = "websocket handshake with";
    // Only what the upgrade needs: no sub-protocol, no extra header.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    websocket::response_type res;
    auto [wsErr] = co_await ws_.async_handshake(res, url.hostPort, target, kTuple);
    if (aborted(result)) co_return;
    if (wsErr == websocket::error::upgrade_declined) {
      result = failed(fmt::format("HTTP {} instead of an upgrade", res.result_int()));
      co_return;
    }
    if (wsErr) {
      result = failed(describe(wsErr));
      co_return;
    }

    // Every message is one frame; the size of what is read is checked by
    // readMessage; the hub's pongs reach the pinger.
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kClosingHandshake;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), n);
      if (ec != std::errc{} || end != payload.data() + payload.size()) return;
      {
        std::lock_guard lock(pongMu_);
        if (n <= pingSent_) pongSeen_ = std::max(pongSeen_, n);
      }
      pongCv_.notify_all();
    });
    result = {};
  }

  std::unique_ptr<Io> io_;
  Ws ws_;
  // While dialing (the caller's thread runs the io_context).
  const HubURL* url_ = nullptr;
  std::chrono::milliseconds deadline_{0};
  asio::steady_timer wake_{io_->ioc};  // ends the wait for a name lookup
  Abort abort_ = Abort::none;
  bool dialing_ = true;
  std::string_view stage_ = "connect";
  // Once open.
  std::mutex readMu_, writeMu_;
  std::atomic<bool> closed_{false};
  std::mutex pongMu_;
  std::condition_variable pongCv_;
  uint64_t pingSent_ = 0, pongSeen_ = 0;  // under pongMu_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

template <class Ws>
Result<std::unique_ptr<WsConn>> dialAs(std::unique_ptr<Io> io, const HubURL& url,
                                       const WsDialOptions& opts, std::stop_token stop) {
  auto conn = std::make_unique<BeastWsConn<Ws>>(std::move(io));
  if (auto ok = conn->open(url, url.target, opts, stop); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<WsConn>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<WsConn>> dialWebSocket(std::string_view url, const WsDialOptions& opts,
                                              std::stop_token stop) {
  // The URL goes through the hub URL parser under the HTTP scheme of the same
  // security, so both agree on hosts, ports and what errors may quote.
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return failAs(ErrorKind::invalid, "tunnel url has no scheme");
  }
  std::string scheme(url.substr(0, sep));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "ws" && scheme != "wss") {
    return failAs(ErrorKind::invalid, "unsupported scheme \"{}\" in tunnel url", scheme);
  }
  const bool tls = scheme == "wss";
  auto parsed = parseHubURL(fmt::format("{}{}", tls ? "https" : "http", url.substr(sep)));
  if (!parsed) return std::unexpected(parsed.error());
  try {
    auto io = std::make_unique<Io>();
    if (!tls) return dialAs<PlainWs>(std::move(io), *parsed, opts, stop);
    if (auto ok = hubdial::configureTls(io->tls, opts.caFile); !ok) {
      return std::unexpected(ok.error());
    }
    return dialAs<TlsWs>(std::move(io), *parsed, opts, stop);
  } catch (const std::exception& e) {
    return fail("websocket {}: {}", parsed->display, e.what());
  }
}

}  // namespace vorby::mesh
