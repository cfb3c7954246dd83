// The real HttpsClient: HTTP/1.1 over TCP or TLS on Boost.Beast, one connection
// per call.
//
// Each call runs its own io_context on the caller's thread, so calls share
// nothing but the TLS context (read-only after construction) and may run on
// several threads at once. One steady timer bounds the whole exchange, from
// the name lookup to the last byte of the answer; when it fires, or when the
// caller's stop token is triggered, the socket is closed and the pending
// operation ends at once, so a server that trickles its answer a byte at a time
// cannot hold a call past its deadline.
//
// TLS trusts the system's CA store (plus an optional extra CA file), sends SNI
// for host names, and checks the certificate chain and the host name, or the
// IP address for an address literal, inside OpenSSL's own verification, so a
// failure reads as OpenSSL's reason ("hostname mismatch"). TLS 1.2 is the
// oldest version offered.
//
// Error texts name the stage and the host and port, never the path's query,
// which carries tokens: "connect 127.0.0.1:4431: connection refused".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "https/client.h"

namespace vorby::https {

// The parts of a URL a request needs.
struct HttpURL {
  bool tls = false;      // "https" (else "http")
  std::string host;      // name or address, IPv6 without brackets
  uint16_t port = 0;     // explicit, or 80 / 443
  std::string hostPort;  // host[:port] as the Host header carries it
  std::string target;    // path and query, "/" at least; no fragment
  std::string display;   // "host:port" for messages (IPv6 in brackets)
};

// Splits scheme "://" host [":" port] [path] ["?" query]. The scheme is "http"
// or "https" (any case); an IPv6 address is written in brackets. Errors (kind
// invalid) never quote the query.
Result<HttpURL> parseHttpURL(std::string_view url);

// A WebSocket URL: "ws" or "wss" (any case) where an HTTP URL has "http"
// or "https", read as parseHttpURL reads the rest, so both agree on hosts, ports
// and what errors may quote.
Result<HttpURL> parseWebSocketURL(std::string_view url);

struct HttpsClientOptions {
  // A PEM file of CA certificates trusted besides the system store; empty for none.
  std::string caFile;
  // The User-Agent header; empty sends none.
  std::string userAgent;
};

class BeastHttpsClient : public HttpsClient {
 public:
  // Builds the TLS context once: the system store, then caFile. Fails when
  // the CA file cannot be read or holds no certificate.
  static Result<std::unique_ptr<BeastHttpsClient>> create(HttpsClientOptions opts);
  ~BeastHttpsClient() override;

  Result<HttpsResponse> send(const HttpsRequest& req, std::stop_token stop) override;

 private:
  struct Impl;
  explicit BeastHttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorby::https
