/*
 * Sends one HTTP or HTTPS request at a time per call and blocks until an answer, an error, the
 * deadline or a stop request ends it. send() checks the URL, method and headers before any network
 * work, then an exchange runs a coroutine on its own io_context through lookup, connect, optional
 * TLS handshake, write and read. The TLS context and options live in the client and are shared by
 * its exchanges. An abort only cancels the pending operation; the coroutine then notices it and
 * records the reason as the result.
 */
#include "https/beast_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <exception>
#include <optional>
#include <vector>

#include "https/dial.h"

namespace vorby::https {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so every step
// can check for an abort before looking at its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool isControlOrSpace(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and wrongly pass the <= 0x20 test.
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A limit of 8388608 reads "8 MiB"; 1500000 is not a whole number of MiB and reads "1500000
// bytes".
std::string sizeLimitText(size_t limit) {
  return limit % (size_t{1} << 20) == 0 ? fmt::format("{} MiB", limit >> 20)
                                        : fmt::format("{} bytes", limit);
}

}  // namespace

// Splits the URL into the parts the later steps use: host for lookup and the certificate check,
// hostPort for the Host header, target for the request line and display for messages.
Result<HttpURL> parseHttpURL(std::string_view url) {
  // A space or a line break in the URL would split the request line or a
  // header; nothing a hub hands out holds one.
  if (std::ranges::any_of(url, isControlOrSpace)) {
    return failAs(ErrorKind::invalid, "hub url holds a space or a control character");
  }
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return failAs(ErrorKind::invalid, "hub url has no scheme");
  std::string scheme = lower(url.substr(0, sep));
  HttpURL u;
  if (scheme == "https") {
    u.tls = true;
  } else if (scheme != "http") {
    // The scheme is what comes before "://": it cannot reach into the query.
    return failAs(ErrorKind::invalid, "unsupported scheme \"{}\" in hub url", scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  tail = tail.substr(0, tail.find('#'));
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  if (authority.find('@') != std::string_view::npos) {
    return failAs(ErrorKind::invalid, "user info in a hub url is not supported");
  }
  // Kept as written, so the Host header names a port only when the URL did; display has the port
  // in either case.
  u.hostPort = std::string(authority);

  std::string_view portText;
  bool v6 = false;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return failAs(ErrorKind::invalid, "hub url has an unclosed \"[\"");
    }
    // Stored without brackets, as the address parser below needs it; display puts them back.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return failAs(ErrorKind::invalid, "hub url has text after \"]\"");
    }
    if (!after.empty()) portText = after.substr(1);
    error_code ec;
    asio::ip::make_address_v6(u.host, ec);
    if (ec) return failAs(ErrorKind::invalid, "bad IPv6 address \"{}\" in hub url", u.host);
    v6 = true;
  } else {
    // A second colon can only come from an unbracketed IPv6 address, where host and port could not
    // be told apart.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos &&
        authority.find(':', colon + 1) != std::string_view::npos) {
      return failAs(ErrorKind::invalid, "an IPv6 address in a hub url needs brackets");
    }
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return failAs(ErrorKind::invalid, "hub url has no host");
  u.port = u.tls ? 443 : 80;
  // The second test catches "host:", which has a colon but no digits and must not fall back to the
  // default port.
  if (!portText.empty() || authority.ends_with(':')) {
    unsigned port = 0;
    // Parsed into a wider type so that 70000 fails the range check instead of wrapping to 4464.
    // Comparing p with the end rejects trailing text such as "80x".
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc{} || p != portText.data() + portText.size() ||
        port == 0 || port > 65535) {
      return failAs(ErrorKind::invalid, "bad port \"{}\" in hub url", portText);
    }
    u.port = static_cast<uint16_t>(port);
  }
  u.display = v6 ? fmt::format("[{}]:{}", u.host, u.port) : fmt::format("{}:{}", u.host, u.port);
  return u;
}

Result<HttpURL> parseWebSocketURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return failAs(ErrorKind::invalid, "tunnel url has no scheme");
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme != "ws" && scheme != "wss") {
    return failAs(ErrorKind::invalid, "unsupported scheme \"{}\" in tunnel url", scheme);
  }
  return parseHttpURL(fmt::format("{}{}", scheme == "wss" ? "https" : "http", url.substr(sep)));
}

struct BeastHttpsClient::Impl {
  HttpsClientOptions opts;
  ssl::context tls{ssl::context::tls_client};
};

namespace {

enum class Abort { none, deadline, stop };

// One request and its answer, on an io_context of its own.
class Exchange {
 public:
  // Keeps references to the options, URL and request, so they must outlive the exchange; send()
  // holds them until run() returns.
  Exchange(ssl::context& tls, const HttpsClientOptions& opts, const HttpURL& url, http::verb verb,
           const HttpsRequest& req)
      : opts_(opts), url_(url), verb_(verb), req_(req), stream_(ioc_, tls) {}

  Result<HttpsResponse> run(std::stop_token stop) {
    if (stop.stop_requested()) return failed("connect", "stopped");
    deadline_.expires_after(req_.deadline);
    // Cancelling the timer also calls this handler, with an error set, and that must not count as
    // a timeout.
    deadline_.async_wait([this](error_code ec) {
      if (!ec) abort(Abort::deadline);
    });
    // The callback runs on whichever thread requests the stop, so it only posts; abort() then
    // touches the socket on the thread that runs ioc_.
    std::stop_callback onStop(stop, [this] { asio::post(ioc_, [this] { abort(Abort::stop); }); });
    asio::co_spawn(ioc_, exchange(), [this](std::exception_ptr e) {
      // Without this, run() would keep waiting for the timer until the full deadline, even with
      // the answer at hand.
      deadline_.cancel();
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        // Records an exception with the stage that was under way, so it reaches the caller as an
        // ordinary error.
        result_ = failed(stage_, ex.what());
      }
    });
    // Blocks the calling thread until the coroutine has ended and no handler is left.
    ioc_.run();
    return std::move(result_);
  }

 private:
  tcp::socket& socket() { return stream_.next_layer(); }

  // Runs on the io thread: ends whatever operation is pending. The coroutine
  // checks aborted() after every step, so a step that completed just before
  // cannot start the next one.
  void abort(Abort why) {
    // The first reason wins, and an abort that comes after a complete answer is ignored.
    if (abort_ != Abort::none || done_) return;
    abort_ = why;
    // The lookup waits on this timer, while connect, handshake, write and read end when the socket
    // closes.
    wake_.cancel();
    error_code ignored;
    socket().close(ignored);
  }

  // Must be asked before a step's own error is examined: closing the socket makes that step fail
  // with a cancellation error, which would hide the timeout or the stop.
  bool aborted() {
    if (abort_ == Abort::none) return false;
    result_ = failed(stage_, abort_ == Abort::deadline
                                 ? fmt::format("timed out after {}", dial::seconds(req_.deadline))
                                 : std::string("stopped"));
    return true;
  }

  // Builds messages such as "connect h:443: stopped" from the stage, the display name and the
  // reason.
  std::unexpected<Error> failed(std::string_view stage, std::string_view why,
                                ErrorKind kind = ErrorKind::unavailable) {
    return failAs(kind, "{} {}: {}", stage, url_.display, why);
  }

  std::string describe(const error_code& ec) {
    // The same event has three codes: a plain TCP end, a TLS stream cut without its closing
    // message, and Beast's end before a new message.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == http::error::end_of_stream) {
      return stage_ == kRead ? "connection closed without an answer" : "connection closed";
    }
    if (ec == http::error::partial_message) {
      return "connection closed before the answer was complete";
    }
    // The native TLS handle goes along with the code for the error text.
    return dial::errorText(ec, stream_.native_handle());
  }

  asio::awaitable<void> exchange() {
    stage_ = "resolve";
    auto resolved = co_await dial::resolve(wake_, url_.host, url_.port);
    if (aborted()) co_return;
    if (!resolved) {
      result_ = failed(stage_, resolved.error());
      co_return;
    }
    const bool literal = resolved->literal;

    stage_ = "connect";
    auto [connectErr, ep] = co_await dial::connect(socket(), resolved->endpoints);
    if (aborted()) co_return;
    if (connectErr) {
      result_ = failed(stage_, describe(connectErr));
      co_return;
    }

    if (!url_.tls) {
      // Uses the TCP socket beneath the TLS stream directly, so no TLS bytes are sent.
      co_await talk(socket());
      co_return;
    }
    stage_ = "tls handshake with";
    // Without the check any certificate of a trusted CA would pass.
    if (!dial::expectHost(stream_.native_handle(), url_.host, literal)) {
      result_ = failed(stage_, "cannot check the certificate's name", ErrorKind::invalid);
      co_return;
    }
    // OpenSSL verifies the peer during the handshake, so the expected name has to be set before
    // this.
    auto [handshakeErr] = co_await stream_.async_handshake(ssl::stream_base::client, kTuple);
    if (aborted()) co_return;
    if (handshakeErr) {
      result_ = failed(stage_, describe(handshakeErr));
      co_return;
    }
    co_await talk(stream_);
  }

  // One body for both the bare socket and the TLS stream; only the type of s differs.
  template <class Stream>
  asio::awaitable<void> talk(Stream& s) {
    stage_ = "send to";
    // 11 is Beast's notation for HTTP/1.1.
    http::request<http::string_body> r{verb_, url_.target, 11};
    r.set(http::field::host, url_.hostPort);
    if (!opts_.userAgent.empty()) r.set(http::field::user_agent, opts_.userAgent);
    // set() replaces an earlier field, so the caller's headers can override Host and User-Agent,
    // but not Connection, which is set after them.
    for (const auto& [name, value] : req_.headers) r.set(name, value);
    r.set(http::field::connection, "close");
    r.body() = req_.body;
    // Derives Content-Length from the body, so the body must be in place first.
    r.prepare_payload();
    auto [writeErr, written] = co_await http::async_write(s, r, kTuple);
    if (aborted()) co_return;
    if (writeErr) {
      result_ = failed(stage_, describe(writeErr));
      co_return;
    }

    stage_ = kRead;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The parser stops with body_limit once the answer exceeds this, which becomes the tooLarge
    // error below.
    parser.body_limit(req_.maxAnswer);
    auto [readErr, read] = co_await http::async_read(s, buffer, parser, kTuple);
    if (aborted()) co_return;
    if (readErr == http::error::body_limit) {
      result_ = failed(stage_, fmt::format("answer larger than {}", sizeLimitText(req_.maxAnswer)),
                       ErrorKind::tooLarge);
      co_return;
    }
    if (readErr) {
      result_ = failed(stage_, describe(readErr));
      co_return;
    }
    // From here on a late deadline or stop no longer changes anything.
    done_ = true;
    auto& res = parser.get();
    auto location = res.find(http::field::location);
    // Any status counts as a result, and a redirect is not followed: the caller gets the code and
    // the Location value, empty when there is none.
    result_ = HttpsResponse{static_cast<int>(res.result_int()), std::move(res.body()),
                            location == res.end() ? std::string() : std::string(location->value())};
    error_code ignored;
    socket().close(ignored);
  }

  // A named constant because describe() compares the stage with it to choose its wording.
  static constexpr std::string_view kRead = "read answer from";

  const HttpsClientOptions& opts_;
  const HttpURL& url_;
  http::verb verb_;
  const HttpsRequest& req_;
  // Declared before the stream and the timers, which are built on it and must be destroyed before
  // it.
  asio::io_context ioc_;
  ssl::stream<tcp::socket> stream_;
  asio::steady_timer deadline_{ioc_};
  asio::steady_timer wake_{ioc_};  // ends the wait for a name lookup
  Abort abort_ = Abort::none;
  bool done_ = false;
  std::string_view stage_ = "connect";
  Result<HttpsResponse> result_ = std::unexpected(Error{"no answer"});
};

// A header that holds a line break would end the header early and let the
// rest be read as headers of its own; values can come from a hub's answer (a
// poll token), so they are checked here.
Result<void> checkHeaders(const HttpsRequest& req) {
  for (const auto& [name, value] : req.headers) {
    // Values may hold spaces and other text, so only line breaks and NUL are refused; names follow
    // the stricter test below.
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || std::ranges::any_of(name, isControlOrSpace) ||
        name.find(':') != std::string::npos) {
      return failAs(ErrorKind::invalid, "bad header name \"{}\"", name);
    }
    // The error gives the header's name but leaves out its value.
    if (std::ranges::any_of(value, bad)) {
      return failAs(ErrorKind::invalid, "header {} holds a line break", name);
    }
  }
  return {};
}

}  // namespace

BeastHttpsClient::BeastHttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr member needs the full type to
// delete it.
BeastHttpsClient::~BeastHttpsClient() = default;

// Sets up TLS once for all later requests. A configuration failure comes back as an error value,
// and exceptions, such as one from building the context, are turned into one.
Result<std::unique_ptr<BeastHttpsClient>> BeastHttpsClient::create(HttpsClientOptions opts) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(opts);
    if (auto ok = dial::configureTls(impl->tls, impl->opts.caFile); !ok) {
      return std::unexpected(ok.error());
    }
    return std::unique_ptr<BeastHttpsClient>(new BeastHttpsClient(std::move(impl)));
  } catch (const std::exception& e) {
    return fail("tls: {}", e.what());
  }
}

// Blocks the caller for the whole exchange. Each call makes its own connection and io_context, so
// nothing of one request carries over to the next except the shared TLS context and options.
Result<HttpsResponse> BeastHttpsClient::send(const HttpsRequest& req, std::stop_token stop) {
  auto url = parseHttpURL(req.url);
  if (!url) return std::unexpected(url.error());
  http::verb verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown) {
    return failAs(ErrorKind::invalid, "unsupported method \"{}\"", req.method);
  }
  if (auto ok = checkHeaders(req); !ok) return std::unexpected(ok.error());
  // Also covers the construction of the exchange, which can throw while setting up its io_context
  // or TLS stream.
  try {
    Exchange exchange(impl_->tls, impl_->opts, *url, verb, req);
    return exchange.run(stop);
  } catch (const std::exception& e) {
    return fail("{} {}: {}", req.method, url->display, e.what());
  }
}

}  // namespace vorby::https
