// The hub's public base URL (`vorby hub --url`): what people open, what the
// links the hub prints start with, and where devices send their mesh token.
// Devices call the hub at its host's root (`vorby connect <host>/<code>`
// names no path), so the URL names a host and nothing below it.
//
// A device sends its token in the clear over plain http, so plain http is
// taken only for a loopback host, or for a hub whose --url is https:// while
// it listens for plain HTTP itself: a TLS-terminating reverse proxy in front.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::hub {

struct PublicUrl {
  std::string base;      // scheme "://" host [":" port], no trailing "/"
  std::string meshUrl;   // ws:// or wss:// on the same host and port, path "/mesh"
  std::string host;      // IPv6 without brackets, lower case
  std::string hostPort;  // host[:port] as a Host header carries it
  bool tls = false;
  bool loopback = false;
};

// Reads and checks `--url`: http or https, a host, an optional port, at
// most "/" as the path, no query, fragment or user info. Errors (kind
// invalid) say what to write instead.
Result<PublicUrl> parsePublicUrl(std::string_view url);

// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace vorby::hub
