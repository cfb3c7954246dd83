/*
 * Takes a connection from host name to checked TLS peer, in steps that a call's coroutine awaits
 * or calls in turn. resolve turns the host into endpoints, on a helper thread unless it is an
 * address literal, and connect tries them in order. configureTls prepares the shared context once,
 * while expectHost sets the expected name on one session and must run before its handshake. The
 * helper thread and the waiting coroutine meet only in Lookup::Shared, under its mutex, and a
 * cancelled timer is the wake-up signal.
 */
#include "https/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "base/thread.h"

namespace vorby::https::dial {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void runLookup(Lookup::Shared& s, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  std::string error;
  std::vector<tcp::endpoint> eps;
  // EAI_SYSTEM means the real reason is in errno, which has to be read before another call
  // overwrites it.
  if (rc == EAI_SYSTEM) {
    error = std::strerror(errno);
  } else if (rc != 0) {
    error = ::gai_strerror(rc);
  } else {
    for (addrinfo* a = res; a; a = a->ai_next) {
      // An endpoint has room for IPv4 and IPv6 addresses only, so other families must not reach
      // the memcpy.
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      eps.push_back(ep);
    }
    ::freeaddrinfo(res);
    if (eps.empty()) error = "no address";
  }
  // The result is stored before the wake-up is posted, and wake is tested under the same lock that
  // ~Lookup takes to clear it. A lookup that outlasts its call thus finds null and posts nothing
  // to an executor that may be gone.
  std::lock_guard lock(s.mu);
  s.error = std::move(error);
  s.endpoints = std::move(eps);
  // The timer's cancel runs on the call's own thread, through its io_context.
  if (s.wake) asio::post(s.wake->get_executor(), [w = s.wake] { w->cancel(); });
}

}  // namespace

Lookup::Lookup(asio::steady_timer& wake, std::string host, uint16_t port)
    : shared_(std::make_shared<Shared>()) {
  shared_->wake = &wake;
  // getaddrinfo cannot be interrupted, so the thread is detached and may outlive this object. It
  // owns a share of the state and its own copy of the host.
  auto t = startThread([s = shared_, host = std::move(host), port] { runLookup(*s, host, port); });
  if (t) {
    t->detach();
    return;
  }
  // No lookup runs: the caller's wait ends at once with the error.
  shared_->error = t.error().message;
  asio::post(wake.get_executor(), [w = &wake] { w->cancel(); });
}

Lookup::~Lookup() {
  std::lock_guard lock(shared_->mu);
  shared_->wake = nullptr;
}

asio::awaitable<std::expected<Resolved, std::string>> resolve(asio::steady_timer& wake,
                                                              const std::string& host,
                                                              uint16_t port) {
  Resolved out;
  boost::system::error_code notLiteral;
  auto address = asio::ip::make_address(host, notLiteral);
  out.literal = !notLiteral;
  if (out.literal) {
    out.endpoints.emplace_back(address, port);
    co_return out;
  }
  // A timer that never expires works as an event: only a cancel ends the wait, whether from the
  // lookup or from the caller's side. In the second case the lookup may be unfinished, and the
  // result then has neither endpoints nor an error.
  wake.expires_at(asio::steady_timer::time_point::max());
  Lookup lookup(wake, host, port);
  co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  // Declared after lookup, so it is released first; ~Lookup locks the same mutex and would
  // otherwise block for ever.
  std::lock_guard lock(lookup.shared().mu);
  if (!lookup.shared().error.empty()) co_return std::unexpected(lowerFirst(lookup.shared().error));
  out.endpoints = lookup.shared().endpoints;
  co_return out;
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::endpoint>> connect(
    tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  // The answer when the list is empty; otherwise the error of the last endpoint tried is returned.
  boost::system::error_code last = asio::error::not_found;
  for (const auto& ep : endpoints) {
    boost::system::error_code ec;
    socket.close(ec);
    // Opened by hand so that close-on-exec holds from the start; set later, it would leave a gap
    // in which another thread's child could inherit the socket. Until assign succeeds the
    // descriptor is still ours to close.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last.assign(errno, boost::system::system_category());
      continue;
    }
    socket.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [connectErr] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!connectErr) co_return std::tuple{connectErr, ep};
    last = connectErr;
    // Closed under the attempt (a deadline, a stop): no next endpoint.
    if (!socket.is_open() || connectErr == asio::error::operation_aborted) break;
  }
  co_return std::tuple{last, tcp::endpoint{}};
}

Result<void> configureTls(asio::ssl::context& tls, const std::string& caFile) {
  try {
    ::SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) return fail("tls: system CA store: {}", lowerFirst(ec.message()));
    if (!caFile.empty()) {
      tls.load_verify_file(caFile, ec);
      if (ec) {
        // The error value is a packed OpenSSL code, which OpenSSL can put into words; the
        // category's own message is the fallback.
        const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
        return fail("tls: CA file {}: {}", caFile, lowerFirst(reason ? reason : ec.message()));
      }
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    return {};
  } catch (const std::exception& e) {
    return fail("tls: {}", e.what());
  }
}

// False means that the name cannot be checked, and the caller must then give up the handshake.
bool expectHost(SSL* ssl, const std::string& host, bool literal) {
  X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
  if (!literal) {
    // A name: announce it (SNI) and have the certificate match it.
    ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return ::SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           ::X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  }
  // An address literal: no SNI (names only), and the certificate must list
  // the address. OpenSSL cannot match an address with a zone ("fe80::1%eth0").
  return ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
}

std::string lowerFirst(std::string s) {
  // Lowers "Connection refused" but leaves a leading abbreviation such as "CA" alone, since its
  // second letter is a capital.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string errorText(const boost::system::error_code& ec, SSL* ssl) {
  if (ec.category() != asio::error::get_ssl_category()) return lowerFirst(ec.message());
  const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  std::string text = reason ? reason : ec.message();
  // For a failed verification this adds the cause, as in "certificate verify failed (hostname
  // mismatch)".
  long verify = ::SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += fmt::format(" ({})", ::X509_verify_cert_error_string(verify));
  return text;
}

std::string seconds(std::chrono::milliseconds d) {
  // 1000 ms reads "1 s" and 1500 ms "1.5 s", as the g format drops trailing zeros.
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace vorby::https::dial
