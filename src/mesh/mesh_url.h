// Where the mesh token may go. The token is the device's credential at the
// hub: it rides in the query of every device-config and sync call and of the
// tunnel WebSocket's URL (`mesh_url`), which the hub hands out. So the device
// speaks to a hub only over TLS unless the hub is on this machine, and dials
// a tunnel URL only when it names the hub's own host (any port) with wss://,
// or ws:// to a loopback hub. Refusals say why and name hosts, never the
// token; they hold no control characters (the URL parser refuses those).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::mesh {

// Plain "http" to a host that is not loopback is refused; every other scheme
// passes here (the HTTP client refuses those it cannot speak).
Result<void> checkHubScheme(std::string_view scheme, std::string_view host);

// meshURL as the hub reached at hubHost (host[:port], as the user named it)
// handed it out: ws:// or wss:// to the same host name (compared without
// case), and wss:// unless hubHost is loopback.
Result<void> checkMeshURL(std::string_view meshURL, std::string_view hubHost);

// The URL to dial: meshURL without a fragment, with "token=" and the
// query-escaped token added to its query ("?" or "&" as it needs).
std::string meshURLWithToken(std::string_view meshURL, std::string_view token);

}  // namespace vorby::mesh
