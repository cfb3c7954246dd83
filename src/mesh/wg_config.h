// The device's WireGuard configuration in WireGuard's cross-platform text form
// (one key=value per line, keys in hex), built from the enrolled state: one
// peer, the hub, reached through the WebSocket bind's single endpoint and
// carrying the whole overlay range. The text holds the private key: it is
// handed to the device and never logged or shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "mesh/state.h"

namespace vorby::mesh {

// The overlay range every peer address lies in; all of it is routed to the hub.
inline constexpr std::string_view kOverlayRange = "100.64.0.0/16";
// The keepalive when the hub names none.
inline constexpr int64_t kDefaultKeepaliveSec = 25;

// A 32-byte key in standard base64 (or, failing that, URL-alphabet base64,
// both padded), surrounding white space ignored, as 64 lower-case hex digits.
// Errors: "not valid base64: illegal base64 data at input byte N", "expected
// 32-byte key, got N"; they never repeat the key.
Result<std::string> b64KeyToHex(std::string_view text);

// The configuration text: private_key, public_key (the hub's),
// endpoint=ws-cloud, allowed_ip=100.64.0.0/16 and
// persistent_keepalive_interval (KeepaliveSec, or 25 when not above 0), each
// line ended by "\n", then an empty line. Errors: "mesh: device private key:
// ...", "mesh: cloud public key: ...".
Result<std::string> buildUAPIConfig(const State& s);

// The device's overlay address from OverlayIP: an address, or a prefix whose
// length is checked and then ignored ("100.64.0.7/16"). Errors: "mesh: empty
// overlay IP", "mesh: bad overlay IP \"…\": …", "mesh: bad overlay prefix
// \"…\": …".
Result<IpAddr> parseOverlayAddr(std::string_view text);

}  // namespace vorby::mesh
