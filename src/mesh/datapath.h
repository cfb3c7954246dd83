// One WireGuard datapath per tunnel connection: the user-space TCP/IP stack
// holding the overlay address, the WireGuard device on it whose only peer is
// the hub, reached through the connection's bind, and the overlay relays
// listening in the stack and on loopback. Built when the WebSocket opens and
// torn down with it: nothing of WireGuard's state outlives the connection.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"
#include "mesh/state.h"
#include "mesh/tunnel.h"
#include "netstack/net.h"
#include "netstack/overlay.h"
#include "sys/clock.h"
#include "wstunnel/ws_conn.h"

namespace vorby::mesh {

struct DatapathEnv {
  const OverlayRules& rules;  // read only, for the listeners of each datapath
  Network& host;              // where the relays reach loopback services
  sys::Clock& clock;          // the relays' idle watchdog
};

// Brings the datapath up on conn: the stack, the device configured from the
// state and up, the control proxy on the overlay address at port 7699, then
// each expose and forward rule. Any failure closes what was started and is
// returned; conn stays open (the supervisor keeps it without a datapath).
Result<std::unique_ptr<Datapath>> bringUpWG(std::stop_token stop, const DatapathEnv& env,
                                            const State& s, WsConn& conn);

}  // namespace vorby::mesh
