#include "hub/public_url.h"

#include "base/ip.h"
#include "base/text.h"
#include "https/beast_client.h"

namespace vorby::hub {

bool isLoopbackHost(std::string_view host) {
  if (toLowerASCII(host) == "localhost") return true;
  auto ip = parseIp(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static const std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return ip->zone.empty() && ip->bytes == kV6Loopback;
}

Result<PublicUrl> parsePublicUrl(std::string_view url) {
  // The parser drops a fragment and keeps a query in the target; both are
  // refused here first, since neither can be part of a base that paths are
  // appended to.
  if (url.find('?') != std::string_view::npos) {
    return failAs(ErrorKind::invalid, "--url {}: a base URL has no query (\"?…\")",
                  url.substr(0, url.find('?')));
  }
  if (url.find('#') != std::string_view::npos) {
    return failAs(ErrorKind::invalid, "--url {}: a base URL has no fragment (\"#…\")",
                  url.substr(0, url.find('#')));
  }
  auto parsed = https::parseHttpURL(url);
  if (!parsed) return std::unexpected(parsed.error().wrap("--url " + std::string(url)));
  if (parsed->target != "/") {
    return failAs(ErrorKind::invalid,
                  "--url {}: give the hub's root, without a path (devices call it at {}://{}/)",
                  url, parsed->tls ? "https" : "http", parsed->hostPort);
  }
  PublicUrl u;
  u.tls = parsed->tls;
  u.host = toLowerASCII(parsed->host);
  u.loopback = isLoopbackHost(u.host);
  // The authority as written, but in lower case: the links and the Origin
  // the hub compares against read the same whichever case the operator used.
  u.hostPort = toLowerASCII(parsed->hostPort);
  if (!u.tls && !u.loopback) {
    return failAs(ErrorKind::invalid,
                  "--url {}: plain http is only for a hub on this machine (a device will not "
                  "send its token over plain http to a remote hub); use https://{}, with "
                  "--tls-cert and --tls-key or behind a reverse proxy that terminates TLS",
                  url, u.hostPort);
  }
  u.base = (u.tls ? "https://" : "http://") + u.hostPort;
  u.meshUrl = (u.tls ? "wss://" : "ws://") + u.hostPort + "/mesh";
  return u;
}

}  // namespace vorby::hub
