// The tunnel WebSocket: asio for the transport (TCP, TLS), Beast for the
// HTTP upgrade, and the frames done here (wstunnel/ws_frame.h).
//
// The datapath sends a small message per IP packet, hundreds of thousands a
// second at full speed, so the connection is built to move many of them per
// wake-up and per system call:
// - Each connection has an io_context and one thread that runs it and owns the
//   stream. A read loop on it reads the socket in large chunks, takes every
//   frame out of what it got and hands the messages over through an inbox;
//   read() takes the next one from there and only sleeps when it is empty. A
//   full inbox holds the loop back: nothing is dropped.
// - Writers frame their message (masked, as a client must) into an outbox
//   under a mutex and return; a flush on the io thread writes everything
//   queued in one write. A full outbox holds writers back until their
//   deadline. A write that misses its deadline closes the connection: a frame
//   half written cannot be taken back, so the stream could not be used again.
// - The hub's pings are answered by the read loop, and its pongs reach the
//   pinger, which is why the pinger needs the read loop running (the first
//   read() starts it).
//
// The dial (name lookup, TCP, TLS, the upgrade) runs on the caller's thread
// under one deadline and the caller's stop token, as the hub's HTTP client
// does, before the connection's thread starts. A server's accept (the
// client's upgrade request read, checked and answered) runs the same way; from
// then on both ends are the same connection, but for the masking of the
// frames each sends.
#include "wstunnel/ws_conn.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>

#include "base/encoding.h"
#include "base/text.h"
#include "base/thread.h"
#include "https/beast_client.h"
#include "https/dial.h"
#include "wstunnel/ws_frame.h"
#include "wstunnel/ws_handshake.h"

namespace vorby::mesh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kClosed = "websocket: connection closed";
// What the read loop reads per system call: many tunnel messages.
constexpr size_t kReadChunk = 256 * 1024;
// Messages read ahead of the reader, and frames queued ahead of the socket.
constexpr size_t kInboxBytes = 1024 * 1024;
constexpr size_t kOutboxBytes = 512 * 1024;
// Replies the read loop queues (pongs, closes) get this long to go out.
constexpr auto kReplyDeadline = std::chrono::seconds(10);

// Close codes.
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseTooBig = 1009;

using PlainStream = tcp::socket;
using TlsStream = ssl::stream<tcp::socket>;

// What outlives the stream: the io_context it runs on, and for wss the TLS
// context it was made from.
struct Io {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
};

template <class Stream>
class AsioWsConn final : public WsConn {
 public:
  explicit AsioWsConn(std::unique_ptr<Io> io) : io_(std::move(io)), stream_(makeStream(*io_)) {}

  ~AsioWsConn() override {
    if (!thread_.joinable()) return;
    // Nobody waits on an operation any more: their handlers are dropped.
    asio::post(io_->ioc, [this] {
      closeOnIo();
      io_->ioc.stop();
    });
    thread_.join();
  }

  // The dial, on the caller's thread: connect, TLS, upgrade.
  Result<void> open(const https::HttpURL& url, std::string_view target, const WsDialOptions& opts,
                    std::stop_token stop) {
    if (stop.stop_requested())
      return failAs(ErrorKind::unavailable, "connect {}: stopped", url.display);
    url_ = &url;
    display_ = url.display;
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
    return startIoThread();
  }

  // A server's side of the opening handshake on an accepted TCP connection,
  // on the caller's thread: the client's upgrade request read, checked by
  // the caller, answered.
  Result<void> accept(int fd, const WsUpgradeCheck& check, const WsAcceptOptions& opts,
                      std::stop_token stop) {
    static_assert(!kTls, "TLS is terminated in front of a server's connection");
    server_ = true;
    stage_ = "websocket upgrade from";
    readChunk_ = std::max<size_t>(opts.readChunk, 4096);
    inboxBytes_ = std::max<size_t>(opts.inboxBytes, 1);
    if (!opts.preread.empty()) {
      auto room = handshakeLeft_.prepare(opts.preread.size());
      asio::buffer_copy(room, asio::buffer(opts.preread));
      handshakeLeft_.commit(opts.preread.size());
    }
    deadline_ = opts.handshakeDeadline;
    error_code ec;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      ::close(fd);
      return failAs(ErrorKind::invalid, "websocket accept: not a socket");
    }
    socket().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail("websocket accept: {}", https::dial::lowerFirst(ec.message()));
    }
    auto remote = socket().remote_endpoint(ec);
    display_ = ec ? std::string("a closed connection")
               : remote.address().is_v6()
                   ? fmt::format("[{}]:{}", remote.address().to_string(), remote.port())
                   : fmt::format("{}:{}", remote.address().to_string(), remote.port());
    socket().set_option(tcp::no_delay(true), ec);
    asio::steady_timer deadline(io_->ioc);
    deadline.expires_after(opts.handshakeDeadline);
    deadline.async_wait([this](error_code e) {
      if (!e) abort(Abort::deadline);
    });
    std::stop_callback onStop(stop,
                              [this] { asio::post(io_->ioc, [this] { abort(Abort::stop); }); });
    Result<void> result = std::unexpected(Error{"no request"});
    asio::co_spawn(io_->ioc, upgrade(check, opts, result), [&](std::exception_ptr e) {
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
    if (!result) return result;
    return startIoThread();
  }

  Result<std::vector<uint8_t>> read(size_t limit) override {
    std::lock_guard one(readMu_);
    std::unique_lock lk(inMu_);
    if (!readStarted_) {
      readStarted_ = true;
      lk.unlock();
      asio::co_spawn(io_->ioc, readLoop(limit), asio::detached);
      lk.lock();
    }
    inCv_.wait(lk, [&] { return closed_ || !inbox_.empty() || readErr_; });
    if (closed_) return closedError();
    if (inbox_.empty()) return std::unexpected(*readErr_);
    std::vector<uint8_t> msg = std::move(inbox_.front());
    inbox_.pop_front();
    inBytes_ -= msg.size();
    if (readPaused_ && inBytes_ <= inboxBytes_ / 2) {
      readPaused_ = false;
      asio::post(io_->ioc, [this] { room_.cancel(); });
    }
    return msg;
  }

  Result<void> writeBinary(std::span<const uint8_t> msg,
                           std::chrono::milliseconds deadline) override {
    return enqueue(wsframe::kBinary, msg, Clock::now() + deadline, deadline, "websocket write",
                   WhenFull::wait);
  }

  Result<void> ping(std::chrono::milliseconds deadline) override {
    auto until = Clock::now() + deadline;
    uint64_t n = 0;
    {
      // The counter and the frame's place in the outbox go together, so the
      // pongs come back in the order of the numbers.
      std::lock_guard one(pingMu_);
      {
        std::lock_guard lock(pongMu_);
        n = ++pingSent_;
      }
      std::string payload = std::to_string(n);
      auto sent =
          enqueue(wsframe::kPing,
                  std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                  until, deadline, "websocket ping", WhenFull::wait);
      if (!sent) return sent;
    }
    std::unique_lock lock(pongMu_);
    pongCv_.wait_until(lock, until, [&] { return pongSeen_ >= n || closed_; });
    if (pongSeen_ >= n) return {};
    if (closed_) {
      std::lock_guard out(outMu_);
      if (writeErr_) return std::unexpected(*writeErr_);
      return closedError();
    }
    return failAs(ErrorKind::unavailable, "websocket ping: no pong within {}",
                  https::dial::seconds(deadline));
  }

  void closeNow() override {
    if (closed_.exchange(true)) return;
    wakeAll();
    asio::post(io_->ioc, [this] { closeOnIo(); });
  }

 private:
  enum class Abort { none, deadline, stop };
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  Result<void> startIoThread() {
    io_->ioc.restart();
    work_.emplace(io_->ioc.get_executor());
    auto t = startThread([this] { io_->ioc.run(); });
    if (!t) return fail("websocket {}: {}", display_, t.error().message);
    thread_ = std::move(*t);
    return {};
  }

  // Who sent what the read loop reads, as messages name it.
  std::string_view peer() const { return server_ ? "the client" : "the hub"; }

  static Stream makeStream(Io& io) {
    if constexpr (kTls) {
      return Stream(io.ioc, io.tls);
    } else {
      return Stream(io.ioc);
    }
  }

  tcp::socket& socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  static std::unexpected<Error> closedError() {
    return std::unexpected(Error{std::string(kClosed), ErrorKind::unavailable});
  }

  std::string describe(const error_code& ec) {
    if constexpr (kTls) {
      return https::dial::errorText(ec, stream_.native_handle());
    } else {
      return https::dial::lowerFirst(ec.message());
    }
  }

  // Every waiter checks closed_ under its own mutex: taking each one here
  // before the notification means none can miss it.
  void wakeAll() {
    { std::lock_guard lock(pongMu_); }
    pongCv_.notify_all();
    { std::lock_guard lock(inMu_); }
    inCv_.notify_all();
    { std::lock_guard lock(outMu_); }
    outCv_.notify_all();
  }

  // On the io thread. Closing the socket ends every operation in flight.
  void closeOnIo() {
    closed_ = true;
    error_code ignored;
    socket().close(ignored);
    room_.cancel();
    writeTimer_.cancel();
    wakeAll();
  }

  uint32_t maskKey() {  // under outMu_
    if (maskAt_ == maskPool_.size()) {
      // OpenSSL's generator draws from the kernel only to reseed.
      if (RAND_bytes(maskPool_.data(), static_cast<int>(maskPool_.size())) != 1) {
        fillFromRandomDevice();
      }
      maskAt_ = 0;
    }
    uint32_t key;
    std::memcpy(&key, maskPool_.data() + maskAt_, 4);
    maskAt_ += 4;
    return key;
  }

  void fillFromRandomDevice() {
    std::random_device rd;
    for (auto& b : maskPool_) b = static_cast<uint8_t>(rd());
  }

  // What a writer does when the outbox is full: a writer waits for room
  // until its deadline; the read loop must never block, so a reply that finds
  // it full closes the connection.
  enum class WhenFull { wait, close };

  // Frames payload into the outbox and makes sure a flush is on its way.
  Result<void> enqueue(wsframe::Opcode op, std::span<const uint8_t> payload,
                       Clock::time_point until, std::chrono::milliseconds budget,
                       std::string_view what, WhenFull whenFull) {
    std::unique_lock lk(outMu_);
    const bool wait = whenFull == WhenFull::wait;
    if (wait) {
      outCv_.wait_until(lk, until,
                        [&] { return closed_ || writeErr_ || pending_.size() < kOutboxBytes; });
    }
    if (writeErr_) return std::unexpected(*writeErr_);
    if (closed_) return closedError();
    // Replies count against the same cap: a hub that pings faster than it
    // reads the pongs ends the connection instead of filling memory.
    if (pending_.size() >= kOutboxBytes) {
      writeErr_ =
          Error{wait ? fmt::format("{}: timed out after {}", what, https::dial::seconds(budget))
                     : fmt::format("{}: {} KiB queued that {} does not read", what,
                                   kOutboxBytes / 1024, peer()),
                ErrorKind::unavailable};
      auto err = *writeErr_;
      lk.unlock();
      closeNow();
      return std::unexpected(err);
    }
    // A client masks every frame it sends, a server none.
    if (server_) {
      wsframe::appendServerFrame(pending_, op, payload);
    } else {
      wsframe::appendFrame(pending_, op, payload, maskKey());
    }
    if (!pendingUntil_ || until < *pendingUntil_) {
      pendingUntil_ = until;
      pendingWhat_ = what;
      pendingBudget_ = budget;
    }
    if (!flushing_) {
      flushing_ = true;
      lk.unlock();
      // Outside the lock: on the io thread the flush starts at once.
      asio::co_spawn(io_->ioc, flushLoop(), asio::detached);
    }
    return {};
  }

  // On the io thread: writes what the outbox holds, one batch per write,
  // until it is empty.
  asio::awaitable<void> flushLoop() {
    for (;;) {
      Clock::time_point until;
      std::string_view what;
      std::chrono::milliseconds budget{0};
      {
        std::lock_guard lk(outMu_);
        if (pending_.empty() || closed_) {
          flushing_ = false;
          co_return;
        }
        writing_.clear();
        std::swap(writing_, pending_);
        until = *pendingUntil_;
        what = pendingWhat_;
        budget = pendingBudget_;
        pendingUntil_.reset();
      }
      outCv_.notify_all();  // room in the outbox
      const uint64_t gen = ++writeGen_;
      writeTimer_.expires_at(until);
      writeTimer_.async_wait([this, gen, what, budget](error_code ec) {
        // A write that completed just as the timer fired has moved gen on.
        if (ec || gen != writeGen_) return;
        {
          std::lock_guard lk(outMu_);
          if (!writeErr_ && !closed_) {
            writeErr_ =
                Error{fmt::format("{}: timed out after {}", what, https::dial::seconds(budget)),
                      ErrorKind::unavailable};
          }
        }
        closeOnIo();
      });
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(writing_), kTuple);
      ++writeGen_;
      writeTimer_.cancel();
      if (ec) {
        {
          std::lock_guard lk(outMu_);
          if (!writeErr_ && !closed_) {
            writeErr_ =
                Error{fmt::format("websocket write: {}", describe(ec)), ErrorKind::unavailable};
          }
          flushing_ = false;
        }
        closeOnIo();
        co_return;
      }
    }
  }

  // The read loop has ended: read() hands out what the inbox holds, then this.
  void endRead(Error err) {
    {
      std::lock_guard lk(inMu_);
      readErr_ = closed_ ? Error{std::string(kClosed), ErrorKind::unavailable} : std::move(err);
    }
    inCv_.notify_all();
  }

  // Queues a control frame from the io thread (a reply, never waiting).
  void reply(wsframe::Opcode op, std::span<const uint8_t> payload) {
    (void)enqueue(op, payload, Clock::now() + kReplyDeadline,
                  std::chrono::duration_cast<std::chrono::milliseconds>(kReplyDeadline),
                  "websocket write", WhenFull::close);
  }

  // What one of the hub's frames asks for; false once reading is over (err).
  bool handle(wsframe::Event& e, Error& err, size_t limit) {
    using Kind = wsframe::Event::Kind;
    switch (e.kind) {
      case Kind::message: {
        std::lock_guard lk(inMu_);
        inBytes_ += e.data.size();
        inbox_.push_back(std::move(e.data));
        return true;
      }
      case Kind::ping:
        reply(wsframe::kPong, e.data);
        return true;
      case Kind::pong:
        onPong(e.data);
        return true;
      case Kind::close:
        // Answered with its own code, as the closing handshake asks.
        reply(wsframe::kClose, e.code ? wsframe::closePayload(*e.code) : std::vector<uint8_t>{});
        err = Error{e.code ? fmt::format("websocket read: closed by {} ({})", peer(), *e.code)
                           : fmt::format("websocket read: closed by {}", peer()),
                    ErrorKind::unavailable};
        return false;
      case Kind::invalid:
        reply(wsframe::kClose, wsframe::closePayload(kCloseProtocolError));
        err = Error{"websocket read: " + e.why, ErrorKind::unavailable};
        return false;
      case Kind::tooBig:
        reply(wsframe::kClose, wsframe::closePayload(kCloseTooBig));
        err = Error{fmt::format("websocket read: message larger than {} bytes", limit),
                    ErrorKind::tooLarge};
        return false;
    }
    return true;
  }

  // On the io thread, from the first read() on: reads the socket in large
  // chunks, answers the hub's control frames and hands its messages of at
  // most `limit` bytes to the inbox.
  asio::awaitable<void> readLoop(size_t limit) {
    // Not zeroed: a page of it costs memory only once a read reaches it, so
    // an idle connection holds little of its chunk.
    const size_t size = std::max(readChunk_, handshakeLeft_.size());
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
    // What the upgrade's read got past the answer's header comes first.
    size_t end = asio::buffer_copy(asio::buffer(buf.get(), size), handshakeLeft_.data());
    handshakeLeft_.clear();
    wsframe::MessageReader frames(limit, server_ ? wsframe::Role::client : wsframe::Role::server);
    std::vector<wsframe::Event> events;
    for (;;) {
      const size_t taken = frames.feed(std::span(buf.get(), end), events);
      // What is left is less than a header or a control frame: to the front.
      std::memmove(buf.get(), buf.get() + taken, end - taken);
      end -= taken;
      Error err;
      bool reading = true, delivered = false;
      for (auto& e : events) {
        delivered |= e.kind == wsframe::Event::Kind::message;
        if (reading) reading = handle(e, err, limit);
      }
      events.clear();
      if (delivered) inCv_.notify_one();
      if (!reading) co_return endRead(std::move(err));

      // A reader that fell behind holds the loop back.
      for (;;) {
        {
          std::lock_guard lk(inMu_);
          if (closed_ || inBytes_ < inboxBytes_) break;
          readPaused_ = true;
        }
        room_.expires_at(asio::steady_timer::time_point::max());
        co_await room_.async_wait(kTuple);
      }
      if (closed_) co_return endRead(Error{std::string(kClosed), ErrorKind::unavailable});

      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(buf.get() + end, size - end), kTuple);
      if (ec) co_return endRead(Error{"websocket read: " + describe(ec), ErrorKind::unavailable});
      end += n;
    }
  }

  void onPong(std::span<const uint8_t> payload) {
    uint64_t n = 0;
    auto first = reinterpret_cast<const char*>(payload.data());
    auto [last, ec] = std::from_chars(first, first + payload.size(), n);
    if (ec != std::errc{} || last != first + payload.size()) return;
    {
      std::lock_guard lock(pongMu_);
      if (n <= pingSent_) pongSeen_ = std::max(pongSeen_, n);
    }
    pongCv_.notify_all();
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
                        ? fmt::format("timed out after {}", https::dial::seconds(deadline_))
                        : std::string("stopped"));
    return true;
  }

  std::unexpected<Error> failed(std::string_view why, ErrorKind kind = ErrorKind::unavailable) {
    return failAs(kind, "{} {}: {}", stage_, display_, why);
  }

  // The server's side: the request's header alone (what follows it is the
  // client's first frames, kept for the read loop), checked for a WebSocket
  // upgrade, then by the caller, then answered.
  asio::awaitable<void> upgrade(const WsUpgradeCheck& check, const WsAcceptOptions& opts,
                                Result<void>& result) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.maxRequestHeader));
    auto [readErr, got] = co_await http::async_read_header(stream_, handshakeLeft_, parser, kTuple);
    if (aborted(result)) co_return;
    if (readErr) {
      result = failed(describe(readErr));
      co_return;
    }
    const auto& req = parser.get();
    WsUpgrade up{.target = std::string(req.target()), .headers = {}};
    for (const auto& f : req) up.headers.emplace_back(f.name_string(), f.value());
    std::optional<WsRefusal> refusal;
    std::string key;
    if (auto k = checkUpgradeRequest(req); !k) {
      refusal = WsRefusal{400, k.error().message};
    } else {
      key = *k;
      refusal = check ? check(up) : std::nullopt;
    }
    http::response<http::string_body> res;
    res.version(11);
    if (refusal) {
      res.result(static_cast<unsigned>(refusal->status));
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = refusal->body + "\n";
      res.prepare_payload();
    } else {
      res.result(http::status::switching_protocols);
      res.set(http::field::upgrade, "websocket");
      res.set(http::field::connection, "Upgrade");
      // A 1xx answer has no body and no Content-Length.
      res.set(http::field::sec_websocket_accept, acceptKey(key));
    }
    auto [writeErr, written] = co_await http::async_write(stream_, res, kTuple);
    if (aborted(result)) co_return;
    if (writeErr) {
      result = failed(describe(writeErr));
      co_return;
    }
    if (refusal) {
      result = failed(fmt::format("refused with HTTP {}: {}", refusal->status, refusal->body),
                      ErrorKind::invalid);
      co_return;
    }
    result = {};
  }

  asio::awaitable<void> dial(std::string target, Result<void>& result) {
    const https::HttpURL& url = *url_;
    stage_ = "resolve";
    auto resolved = co_await https::dial::resolve(wake_, url.host, url.port);
    if (aborted(result)) co_return;
    if (!resolved) {
      result = failed(resolved.error());
      co_return;
    }
    const bool literal = resolved->literal;

    stage_ = "connect";
    auto [connectErr, ep] = co_await https::dial::connect(socket(), resolved->endpoints);
    if (aborted(result)) co_return;
    if (connectErr) {
      result = failed(describe(connectErr));
      co_return;
    }
    error_code ignored;
    // Each flush is one write of everything queued: sent at once, not held
    // for the acknowledgement of the one before.
    socket().set_option(tcp::no_delay(true), ignored);

    if constexpr (kTls) {
      stage_ = "tls handshake with";
      // Without the check any certificate of a trusted CA would pass.
      if (!https::dial::expectHost(stream_.native_handle(), url.host, literal)) {
        result = failed("cannot check the certificate's name", ErrorKind::invalid);
        co_return;
      }
      auto [tlsErr] = co_await stream_.async_handshake(ssl::stream_base::client, kTuple);
      if (aborted(result)) co_return;
      if (tlsErr) {
        result = failed(describe(tlsErr));
        co_return;
      }
    }

    stage_ = "websocket handshake with";
    // Only what the upgrade needs: no sub-protocol, no extension, no extra header.
    std::array<uint8_t, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      result = failed("no random bytes for the key");
      co_return;
    }
    const std::string key = toBase64(nonce);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, url.hostPort);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    auto [writeErr, written] = co_await http::async_write(stream_, req, kTuple);
    if (aborted(result)) co_return;
    if (writeErr) {
      result = failed(describe(writeErr));
      co_return;
    }
    // The header alone: what the hub sends after it is the tunnel's first
    // frames, which stay in handshakeLeft_ for the read loop.
    http::response_parser<http::empty_body> parser;
    parser.skip(false);
    auto [readErr, got] = co_await http::async_read_header(stream_, handshakeLeft_, parser, kTuple);
    if (aborted(result)) co_return;
    if (readErr) {
      result = failed(describe(readErr));
      co_return;
    }
    const auto& res = parser.get();
    if (res.result() != http::status::switching_protocols) {
      result = failed(fmt::format("HTTP {} instead of an upgrade", res.result_int()));
      co_return;
    }
    if (!beast::iequals(res[http::field::upgrade], "websocket") ||
        !headerHasToken(res[http::field::connection], "upgrade")) {
      result = failed("the answer is not a websocket upgrade");
      co_return;
    }
    if (res[http::field::sec_websocket_accept] != acceptKey(key)) {
      result = failed("the answer's Sec-WebSocket-Accept does not match the key");
      co_return;
    }
    if (!res[http::field::sec_websocket_extensions].empty() ||
        !res[http::field::sec_websocket_protocol].empty()) {
      result = failed("the hub chose an extension or a sub-protocol that was not asked for");
      co_return;
    }
    result = {};
  }

  std::unique_ptr<Io> io_;
  Stream stream_;
  // While dialing (the caller's thread runs the io_context).
  const https::HttpURL* url_ = nullptr;
  std::chrono::milliseconds deadline_{0};
  asio::steady_timer wake_{io_->ioc};  // ends the wait for a name lookup
  Abort abort_ = Abort::none;
  bool dialing_ = true;
  std::string_view stage_ = "connect";
  std::string display_;  // the peer's host and port, for messages
  bool server_ = false;  // this end accepted the connection
  size_t readChunk_ = kReadChunk;
  size_t inboxBytes_ = kInboxBytes;
  beast::flat_buffer
      handshakeLeft_;  // read past the upgrade's answer; the read loop's from then on

  // Once open.
  std::atomic<bool> closed_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::jthread thread_;

  // Reading: the loop (io thread) fills the inbox, read() empties it.
  std::mutex readMu_;  // one reader at a time
  std::mutex inMu_;
  std::condition_variable inCv_;
  std::deque<std::vector<uint8_t>> inbox_;  // under inMu_
  size_t inBytes_ = 0;                      // under inMu_
  bool readStarted_ = false;                // under inMu_
  bool readPaused_ = false;                 // under inMu_: the loop waits on room_
  std::optional<Error> readErr_;            // under inMu_: how the loop ended
  asio::steady_timer room_{io_->ioc};       // io thread: cancelled when the inbox has room

  // Writing: writers fill the outbox, the flush (io thread) writes it.
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::vector<uint8_t> pending_;                   // under outMu_: frames not yet written
  std::optional<Clock::time_point> pendingUntil_;  // under outMu_: the earliest deadline in it
  std::string_view pendingWhat_;                   // under outMu_: and whose it is
  std::chrono::milliseconds pendingBudget_{0};     // under outMu_
  bool flushing_ = false;                          // under outMu_
  std::optional<Error> writeErr_;                  // under outMu_: sticky, once a write failed
  std::array<uint8_t, 256> maskPool_{};            // under outMu_
  size_t maskAt_ = maskPool_.size();               // under outMu_
  std::vector<uint8_t> writing_;                   // io thread: the batch being written
  asio::steady_timer writeTimer_{io_->ioc};        // io thread: the batch's deadline
  uint64_t writeGen_ = 0;                          // io thread

  // Pings.
  std::mutex pingMu_;
  std::mutex pongMu_;
  std::condition_variable pongCv_;
  uint64_t pingSent_ = 0, pongSeen_ = 0;  // under pongMu_
};

template <class Stream>
Result<std::unique_ptr<WsConn>> dialAs(std::unique_ptr<Io> io, const https::HttpURL& url,
                                       const WsDialOptions& opts, std::stop_token stop) {
  auto conn = std::make_unique<AsioWsConn<Stream>>(std::move(io));
  if (auto ok = conn->open(url, url.target, opts, stop); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<WsConn>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<WsConn>> acceptWebSocket(int fd, const WsUpgradeCheck& check,
                                                const WsAcceptOptions& opts, std::stop_token stop) {
  try {
    auto conn = std::make_unique<AsioWsConn<PlainStream>>(std::make_unique<Io>());
    if (auto ok = conn->accept(fd, check, opts, stop); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<WsConn>(std::move(conn));
  } catch (const std::exception& e) {
    return fail("websocket accept: {}", e.what());
  }
}

Result<std::unique_ptr<WsConn>> dialWebSocket(std::string_view url, const WsDialOptions& opts,
                                              std::stop_token stop) {
  auto parsed = https::parseWebSocketURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  const bool tls = parsed->tls;
  try {
    auto io = std::make_unique<Io>();
    if (!tls) return dialAs<PlainStream>(std::move(io), *parsed, opts, stop);
    if (auto ok = https::dial::configureTls(io->tls, opts.caFile); !ok) {
      return std::unexpected(ok.error());
    }
    return dialAs<TlsStream>(std::move(io), *parsed, opts, stop);
  } catch (const std::exception& e) {
    return fail("websocket {}: {}", parsed->display, e.what());
  }
}

}  // namespace vorby::mesh
