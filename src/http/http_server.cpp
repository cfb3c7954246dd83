#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/url.h"

namespace vorby::http {

struct Server::Shared {
  Handler handler;
  ServerOptions opts;
  int shutdownFd = -1;
  HangupWatch hangups;
  std::stop_source stopSource;
  // Set before the eventfd is written, so a thread woken by the eventfd already finds the flag
  // true.
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  int open = 0;

  // The connection threads, owned by the accept loop. `done` is the thread's
  // very last write, so a thread whose flag is set can be joined at once.
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Thread> threads;

  // Joins the threads that have ended; with `all`, waits for every one.
  void joinThreads(bool all) {
    // erase() returns the next element, so the iterator advances in one branch or the other but
    // not in both.
    for (auto it = threads.begin(); it != threads.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }

  ~Shared() {
    if (shutdownFd >= 0) ::close(shutdownFd);
  }
  void connOpened() {
    std::lock_guard lock(mu);
    ++open;
  }
  void connClosed() {
    std::lock_guard lock(mu);
    --open;
    // Wakes serve(), which waits on `cv` for `open` to reach zero during shutdown.
    cv.notify_all();
  }
};

namespace {

std::string httpDate() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  // The reentrant form is needed because connection threads build dates at the same time.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Chunks up to this size are framed in one buffer (one send); larger ones in place.
constexpr size_t kCopyChunkBytes = 64 * 1024;

// Loops because write_some may take just part of the data: if 4 of 10 bytes go out, the next round
// sends the remaining 6. On false, an unknown part of the data may already have been sent, so the
// connection cannot carry another message.
bool writeAll(PollStream& s, std::string_view data) {
  boost::beast::error_code ec;
  while (!data.empty()) {
    size_t n = s.write_some(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec) return false;
    data.remove_prefix(n);
  }
  return true;
}

// A plain-text answer that the frame writes itself on a connection it is about
// to close; `extra` holds further header lines, each ending in CRLF.
std::string rawAnswer(int status, std::string_view reason, std::string_view body,
                      std::string_view extra = {}) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Security-Policy: {}\r\nX-Content-Type-Options: nosniff\r\n{}"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, reason, kSandboxPolicy, extra, body.size(), body);
}

void writeRawError(PollStream& s, int status, std::string_view reason, std::string_view body) {
  writeAll(s, rawAnswer(status, reason, body));
}

// Connections refused for being over the limit: each was answered at once
// and is closed once its client has sent what it had to send (closing with
// unread data would reset the connection and lose the answer), at the latest
// after a moment. The accept loop polls them beside the listener, so a
// refusal never blocks it and a silent client delays no one.
class RefusedConnections {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kLinger = std::chrono::seconds(1);
  static constexpr size_t kMax = 128;            // beyond, the oldest is closed at once
  static constexpr size_t kMaxDrain = 64 << 10;  // a client that keeps sending is cut off

  ~RefusedConnections() {
    for (const auto& c : conns_) ::close(c.fd);
  }

  // Reads what the client has sent, writes the 503 if the socket takes it at
  // once, ends the sending side and keeps the connection until it is done.
  void refuse(int fd) {
    char buf[16384];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    std::string res =
        rawAnswer(503, "Service Unavailable", "503 Service Unavailable: too many connections",
                  "Retry-After: 1\r\n");
    [[maybe_unused]] auto n = ::send(fd, res.data(), res.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    if (conns_.size() >= kMax) closeOldest();
    conns_.push_back({fd, Clock::now() + kLinger, 0});
  }
  void closeOldest() {
    ::close(conns_.front().fd);
    conns_.erase(conns_.begin());
  }

  // Appends one pollfd per connection.
  void addTo(std::vector<pollfd>& fds) const {
    for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
  }
  // The poll time-out until the next connection is due; -1 for none.
  int timeoutMs() const {
    if (conns_.empty()) return -1;
    auto left = conns_.front().until - Clock::now();
    return static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 0, 1000));
  }
  // Drains the connections poll marked (polled[i] belongs to the i-th) and
  // closes those that are done, failed or due.
  void service(const pollfd* polled, size_t n) {
    const auto now = Clock::now();
    std::vector<Conn> keep;
    keep.reserve(conns_.size());
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn c = conns_[i];
      bool done = now >= c.until;
      if (!done && i < n && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[16384];
        while (true) {
          ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (r > 0) {
            c.drained += static_cast<size_t>(r);
            if (c.drained <= kMaxDrain) continue;
          } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
          }
          done = true;  // the client's end, an error, or too much
          break;
        }
      }
      if (done) {
        ::close(c.fd);
      } else {
        keep.push_back(c);
      }
    }
    conns_ = std::move(keep);
  }
  size_t size() const { return conns_.size(); }

 private:
  struct Conn {
    int fd;
    Clock::time_point until;
    size_t drained;
  };
  std::vector<Conn> conns_;  // oldest first, so the first is due first
};

}  // namespace

// ---- Exchange -------------------------------------------------------------

Exchange::Exchange(PollStream& stream, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::empty_body>& parser, int shutdownFd,
                   std::stop_token stop, HangupWatch* hangups)
    : stream_(stream),
      buffer_(buffer),
      parser_(parser),
      req_(parser.get()),
      shutdownFd_(shutdownFd),
      stop_(stop),
      hangups_(hangups) {
  keepAlive_ = req_.keep_alive();
}

Exchange::~Exchange() {
  // The watch first: it may fire the source while it is being let go.
  hangupWatch_.reset();
}

std::stop_token Exchange::untilHangup() {
  if (!hangup_) {
    hangup_.emplace();
    hangupOnStop_.emplace(stop_, [s = *hangup_]() mutable { s.request_stop(); });
    if (hangups_ && !detached_) hangupWatch_ = hangups_->watch(stream_.fd(), *hangup_);
  }
  return hangup_->get_token();
}

void Exchange::setDefaultHeader(std::string name, std::string value) {
  // Adding the same name twice keeps the first value, since addDefaultHeaders() skips a name the
  // response already has.
  defaultHeaders_.emplace_back(std::move(name), std::move(value));
}

template <class Fields>
void Exchange::addDefaultHeaders(Fields& res) const {
  for (const auto& [name, value] : defaultHeaders_)
    if (res.find(name) == res.end()) res.set(name, value);
  if (res.find(kCSPHeader) == res.end()) res.set(kCSPHeader, kSandboxPolicy);
  // Every answer is what its Content-Type says: a browser must not read a
  // JSON answer or a transcript's text as a script or a style sheet.
  res.set("X-Content-Type-Options", "nosniff");
}

// Splits at the first "?": "/a?b=1?c" gives the path "/a" and the raw query "b=1?c". Both views
// point into `req_` and must not outlive the Exchange.
std::string_view Exchange::path() const {
  std::string_view t(req().target().data(), req().target().size());
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string_view Exchange::rawQuery() const {
  std::string_view t(req().target().data(), req().target().size());
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string Exchange::query(std::string_view name) const {
  // An absent parameter becomes an empty string here; use hasQuery() where the difference matters.
  return queryValue(rawQuery(), name).value_or("");
}

bool Exchange::hasQuery(std::string_view name) const {
  return queryValue(rawQuery(), name).has_value();
}

std::string Exchange::header(std::string_view name) const {
  auto it = req().find(boost::beast::string_view(name.data(), name.size()));
  return it == req().end() ? std::string() : std::string(it->value());
}

// A client that sent "Expect: 100-continue" may hold its body back until it sees this interim
// line, so it has to go out before the first body read. The flag is set first, so the header is
// examined once per exchange. HTTP/1.0 clients do not get the line because they do not know
// interim answers.
void Exchange::ensureContinue() {
  if (sentContinue_) return;
  sentContinue_ = true;
  auto it = req().find(http::field::expect);
  if (it != req().end() && boost::beast::iequals(it->value(), "100-continue") &&
      req().version() >= 11) {
    writeAll(stream_, "HTTP/1.1 100 Continue\r\n\r\n");
  }
}

bool Exchange::bodyDone() const {
  // Once the body parser exists, `parser_` has been moved from and its state means nothing.
  if (bodyParser_) return bodyParser_->is_done();
  return parser_.is_done();
}

// Switches lazily from the header-only parser to one that writes into the caller's buffer. Each
// call blocks until `buf` is full, the body ends or the read fails. A failure is sticky: later
// calls fail at once, because the position in the stream is no longer known. A call with n == 0
// also returns 0, so that alone does not prove the end of the body; bodyDone() does.
Result<size_t> Exchange::readBodySome(char* buf, size_t n) {
  if (bodyFailed_) return fail("body read failed");
  if (!bodyParser_) {
    if (parser_.is_done()) return 0;
    ensureContinue();
    // Beast allows this change of body type after the header has been parsed but before any body
    // has been.
    bodyParser_.emplace(std::move(parser_));
    bodyParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  if (bodyParser_->is_done() || n == 0) return 0;
  auto& body = bodyParser_->get().body();
  body.data = buf;
  body.size = n;
  boost::beast::error_code ec;
  http::read(stream_, buffer_, *bodyParser_, ec);
  // need_buffer just means that `buf` is full while more body may follow, which is the normal
  // result of a partial read.
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    bodyFailed_ = true;
    keepAlive_ = false;
    return fail("read body: {}", ec.message());
  }
  // Beast lowers body.size by what it stored, so it now holds the unused room: with n = 65536 and
  // 1000 bytes received, 64536 is left and 1000 is returned.
  return n - body.size;
}

Result<void> Exchange::checkDeclaredBody(uint64_t limit) {
  // The parser has read the header, so a declared length is a valid number.
  auto declared = bodyParser_ ? bodyParser_->content_length() : parser_.content_length();
  if (declared && *declared > limit) {
    keepAlive_ = false;
    return failAs(ErrorKind::tooLarge, "request body too large");
  }
  return {};
}

Result<std::string> Exchange::readBody(size_t limit) {
  if (auto ok = checkDeclaredBody(limit); !ok) return std::unexpected(ok.error());
  std::string out;
  char buf[65536];
  while (true) {
    auto n = readBodySome(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0 && bodyDone()) break;
    out.append(buf, *n);
    if (out.size() > limit) {
      keepAlive_ = false;
      return failAs(ErrorKind::tooLarge, "request body too large");
    }
  }
  return out;
}

void Exchange::send(Response&& res) {
  // A second response, or one after detach(), is dropped silently.
  if (responded_ || detached_) return;
  responded_ = true;
  res.version(req().version() >= 11 ? 11 : 10);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
  addDefaultHeaders(res);
  // Comes after version(), because whether a Connection field is needed depends on the version:
  // HTTP/1.1 keeps alive by default and HTTP/1.0 does not.
  res.keep_alive(keepAlive_);
  // Sets Content-Length from the body, which a HEAD answer also carries although its body is not
  // written.
  res.prepare_payload();
  boost::beast::error_code ec;
  if (req().method() == http::verb::head) {
    http::response_serializer<http::string_body> sr(res);
    http::write_header(stream_, sr, ec);
  } else {
    http::write(stream_, res, ec);
  }
  if (ec) keepAlive_ = false;
}

// Returning false means that no body may be written, which is not always a failure: for HEAD the
// headers were sent and the exchange counts as answered. Callers should stop without sending
// another response.
bool Exchange::startStream(http::response<http::empty_body>&& head) {
  if (responded_ || detached_) return false;
  responded_ = true;
  streaming_ = true;
  const bool v11 = req().version() >= 11;
  head.version(v11 ? 11 : 10);
  if (head.find(http::field::date) == head.end()) head.set(http::field::date, httpDate());
  addDefaultHeaders(head);
  if (v11) {
    head.chunked(true);
  } else {
    keepAlive_ = false;  // an HTTP/1.0 stream ends when the connection does
  }
  head.keep_alive(keepAlive_);
  boost::beast::error_code ec;
  http::response_serializer<http::empty_body> sr(head);
  http::write_header(stream_, sr, ec);
  if (ec) {
    keepAlive_ = false;
    streaming_ = false;
    return false;
  }
  if (req().method() == http::verb::head) {
    streaming_ = false;
    return false;
  }
  return true;
}

bool Exchange::writeChunk(std::string_view data) {
  if (!streaming_) return false;
  if (data.empty()) return true;
  bool ok;
  if (req().version() >= 11) {
    std::string frame = fmt::format("{:x}\r\n", data.size());
    // A large piece (a transcript line of many megabytes) is written from
    // where it is rather than copied once more into the frame.
    if (data.size() <= kCopyChunkBytes) {
      frame.append(data);
      frame.append("\r\n");
      ok = writeAll(stream_, frame);
    } else {
      ok = writeAll(stream_, frame) && writeAll(stream_, data) && writeAll(stream_, "\r\n");
    }
  } else {
    ok = writeAll(stream_, data);
  }
  if (!ok) {
    streaming_ = false;
    keepAlive_ = false;
  }
  return ok;
}

void Exchange::finishStream() {
  if (!streaming_) return;
  streaming_ = false;
  // The zero-length chunk ends the body so that the connection can be reused. If a write failed
  // earlier, `streaming_` is already false and nothing is sent.
  if (req().version() >= 11 && !writeAll(stream_, "0\r\n\r\n")) keepAlive_ = false;
}

int Exchange::detach() {
  hangupWatch_.reset();  // the fd is the handler's now
  detached_ = true;
  responded_ = true;
  return stream_.fd();
}

// ---- Connection -----------------------------------------------------------

class Connection {
 public:
  // Takes ownership of `fd`; run() closes it unless a handler detached it.
  Connection(std::shared_ptr<Server::Shared> shared, int fd)
      : shared_(std::move(shared)), fd_(fd) {}

  void run() {
    bool detached = false;
    // Nothing thrown while serving one connection may end the process: the
    // connection ends instead.
    try {
      detached = serveRequests();
    } catch (const std::exception& e) {
      logf(kLogControl, "connection ended by an error: {}", e.what());
    } catch (...) {
      logf(kLogControl, "connection ended by an unknown error");
    }
    if (!detached) lingeringClose();
    shared_->connClosed();
  }

  // Ends the sending side, then reads and drops what the client still sends, for a moment, before
  // closing. A close with unread bytes in the socket makes the kernel reset the connection, and a
  // reset can destroy the answer still on its way: a client sending a body too large for its
  // route would never read the 413 that refused it.
  void lingeringClose() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t dropped = 0;
    char buf[16384];
    while (dropped < (64u << 20)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{fd_, POLLIN, 0}, {shared_->shutdownFd, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (p[1].revents & POLLIN)) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;  // the client's end (0) or a reset
      dropped += static_cast<size_t>(n);
    }
    ::close(fd_);
  }

 private:
  using Parser = http::request_parser<http::empty_body>;
  static constexpr auto kNever = PollStream::Clock::time_point::max();

  // What one request leaves of the connection.
  enum class After { next, close, detached };

  // Returns true when the connection was handed to a handler (upgrade).
  bool serveRequests() {
    PollStream stream(fd_, shared_->shutdownFd);
    stream.setWriteStall(shared_->opts.writeStall);
    boost::beast::flat_buffer buffer;
    const auto accepted = PollStream::Clock::now();
    for (bool first = true;; first = false) {
      if (shared_->stopping.load()) return false;
      if (!awaitRequest(stream, buffer, first, accepted)) return false;
      Parser parser;
      if (!readHeader(stream, buffer, parser)) return false;
      switch (serveOne(stream, buffer, parser)) {
        case After::next:
          break;
        case After::close:
          return false;
        case After::detached:
          return true;
      }
    }
  }

  // Idle: waits for the first byte of the next request, then sets the
  // header's deadline. A shutdown closes the connection here. The first
  // request's header deadline runs from accept; later ones get theirs from
  // their first byte. False when the connection is to end.
  bool awaitRequest(PollStream& stream, boost::beast::flat_buffer& buffer, bool first,
                    PollStream::Clock::time_point accepted) {
    const auto timeout = shared_->opts.headerTimeout;
    const auto idle = shared_->opts.idleTimeout;
    if (buffer.size() == 0) {
      stream.setInterruptible(true);
      if (first) {
        stream.setDeadline(timeout.count() > 0 ? accepted + timeout : kNever);
      } else {
        stream.setDeadline(idle.count() > 0 ? PollStream::Clock::now() + idle : kNever);
      }
      boost::beast::error_code ec;
      size_t n = stream.read_some(buffer.prepare(8192), ec);
      if (ec || n == 0) return false;
      buffer.commit(n);
    }
    stream.setInterruptible(false);
    if (timeout.count() > 0) {
      stream.setDeadline(first ? accepted + timeout : PollStream::Clock::now() + timeout);
    }
    return true;
  }

  // Reads and checks the header; a header that cannot be served is answered
  // here (431, 400) and ends the connection: false then.
  bool readHeader(PollStream& stream, boost::beast::flat_buffer& buffer, Parser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(shared_->opts.maxHeaderBytes));
    // The parser would refuse a declared Content-Length over its default
    // 1 MiB already here; each handler sets its own limit when it reads.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    try {
      http::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // Beast throws for a single field name or value over 65,535 bytes.
      ec = http::error::header_limit;
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        writeRawError(stream, 431, "Request Header Fields Too Large",
                      "431 Request Header Fields Too Large");
      } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
                 ec != boost::asio::error::timed_out &&
                 ec != boost::asio::error::connection_reset) {
        writeRawError(stream, 400, "Bad Request", "400 Bad Request");
      }
      return false;
    }
    stream.setDeadline(kNever);
    const auto& req = parser.get();
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
      writeRawError(stream, 400, "Bad Request", "400 Bad Request: missing required Host header");
      return false;
    }
    return true;
  }

  // Runs the handler on one request and completes its answer.
  After serveOne(PollStream& stream, boost::beast::flat_buffer& buffer, Parser& parser) {
    Exchange ex(stream, buffer, parser, shared_->shutdownFd, shared_->stopSource.get_token(),
                &shared_->hangups);
    try {
      shared_->handler(ex);
    } catch (...) {
      answerPanic(ex, std::current_exception());
    }
    if (ex.detached_) return After::detached;
    if (ex.streaming_) ex.finishStream();
    if (!ex.responded_) {
      Response res{http::status::ok, 11};
      ex.send(std::move(res));
    }
    if (!ex.keepAlive_) return After::close;
    return drainUnreadBody(stream, ex) ? After::next : After::close;
  }

  // Whatever a handler throws ends its request with a 500 (when nothing was
  // sent yet) and its connection, never the process.
  static void answerPanic(Exchange& ex, std::exception_ptr thrown) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // The path only: a query may carry a credential (a device's mesh token).
    logf(kLogControl, "panic serving {}: {}", std::string(ex.path()), what);
    ex.keepAlive_ = false;
    if (!ex.responded_) {
      Response res{http::status::internal_server_error, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "500 Internal Server Error";
      ex.send(std::move(res));
    }
  }

  // Drains a body the handler did not read, up to a bound; beyond it the
  // connection is not worth keeping (false).
  static bool drainUnreadBody(PollStream& stream, Exchange& ex) {
    if (ex.bodyDone()) return true;
    size_t drained = 0;
    char buf[16384];
    stream.setDeadline(PollStream::Clock::now() + std::chrono::seconds(5));
    while (!ex.bodyDone()) {
      auto n = ex.readBodySome(buf, sizeof buf);
      if (!n) return false;
      drained += *n;
      if (drained > 256 * 1024) return false;
    }
    stream.setDeadline(kNever);
    return true;
  }

  std::shared_ptr<Server::Shared> shared_;
  int fd_;
};

// ---- Server ---------------------------------------------------------------

bool splitHostPort(std::string_view a, std::string* host, std::string* port) {
  if (a.empty()) return false;
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':')
      return false;
    *host = std::string(a.substr(1, close - 1));
    *port = std::string(a.substr(close + 2));
    return port->find(':') == std::string::npos;
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (a.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  *host = std::string(a.substr(0, colon));
  *port = std::string(a.substr(colon + 1));
  return true;
}

Server::Server(Handler handler, ServerOptions opts) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->opts = opts;
  // Non-blocking, so the write in the stop callback cannot stall the thread that requests the
  // stop.
  shared_->shutdownFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  if (listenFd_ >= 0) ::close(listenFd_);
  // Threads still serving keep the shared state alive through their own
  // reference; they are let go rather than waited for.
  shared_->joinThreads(false);
  // Destroying a std::thread that is still joinable would terminate the process, so the rest are
  // detached before the list is cleared.
  for (auto& t : shared_->threads) t.thread.detach();
  shared_->threads.clear();
}

int Server::openConnections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->open;
}

Result<void> Server::listen(const std::string& address) {
  std::string host, port;
  if (!splitHostPort(address, &host, &port))
    return fail("listen tcp {}: address {}: missing port in address", address, address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard address.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return fail("listen tcp {}: lookup {}: {}", address, host, ::gai_strerror(gai));
  // Prefer IPv4 for names (as "localhost" means 127.0.0.1 to most clients);
  // an empty host binds the dual-stack wildcard.
  addrinfo* pick = nullptr;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // Covers hosts without an address of the preferred family, such as "[::1]:80", which has no IPv4
  // result.
  if (!pick) pick = res;
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return fail("listen tcp {}: socket: {}", address, std::strerror(errno));
  }
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && host.empty())
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    // Saved first because the cleanup calls may overwrite errno.
    int e = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return fail("listen tcp {}: bind: {}", address, std::strerror(e));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, 512) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen tcp {}: {}", address, std::strerror(e));
  }
  // Asks the kernel for the bound address, since port 0 lets it pick a free port and port() must
  // report the real one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listenFd_ = fd;
  return {};
}

Result<void> Server::serve(std::stop_token stop) {
  if (listenFd_ < 0) return fail("serve: not listening");
  auto shared = shared_;
  std::stop_callback onStop(stop, [shared] {
    shared->stopping.store(true);
    shared->stopSource.request_stop();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared->shutdownFd, &one, sizeof one);
  });
  Result<void> result;
  RefusedConnections refused;
  std::vector<pollfd> fds;
  while (!shared->stopping.load()) {
    fds.assign({{listenFd_, POLLIN, 0}, {shared->shutdownFd, POLLIN, 0}});
    refused.addTo(fds);
    int n = ::poll(fds.data(), fds.size(), refused.timeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail("accept: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) break;
    refused.service(fds.data() + 2, fds.size() - 2);
    if (!(fds[0].revents & POLLIN)) continue;
    int cfd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: refused connections give theirs back first;
        // without any, back off briefly rather than spin.
        if (refused.size() > 0) {
          refused.closeOldest();
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        continue;
      }
      result = fail("accept: {}", std::strerror(errno));
      break;
    }
    shared->joinThreads(false);
    if (openConnections() >= shared->opts.maxConnections) {
      refused.refuse(cfd);
      continue;
    }
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    shared->connOpened();
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([shared, cfd, done] {
        Connection(shared, cfd).run();
        done->store(true);
      });
      shared->threads.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error& e) {
      ::close(cfd);
      shared->connClosed();
      logf(kLogControl, "cannot start connection thread: {}", e.what());
    }
  }
  ::close(listenFd_);
  listenFd_ = -1;
  if (!result) return result;
  // Graceful part: idle connections close themselves on the shutdown signal;
  // requests in progress get the grace period.
  bool drained;
  {
    std::unique_lock lock(shared->mu);
    drained =
        shared->cv.wait_for(lock, shared->opts.shutdownGrace, [&] { return shared->open == 0; });
  }
  // Every thread has left its connection: each is at most a return away.
  shared->joinThreads(drained);
  return {};
}

}  // namespace vorby::http
