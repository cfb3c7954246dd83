// The WireGuard device's datagram bind over the tunnel WebSocket: every
// datagram sent is one binary message, every message received is one
// datagram. There is no UDP socket; the other end of the WebSocket is the only
// peer and "ws-cloud" its only endpoint. The same bind serves either end: a
// device over the WebSocket it dialed, a server over one it accepted.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"
#include "wireguard/bind.h"
#include "wstunnel/ws_conn.h"

namespace vorby::mesh {

// The largest message the pump accepts; a longer one ends the connection.
inline constexpr size_t kMaxTunnelMessage = 65536;
// Datagrams queued between the WebSocket reader and the device.
inline constexpr size_t kBindQueue = 256;

class clientWSBind : public wg::Bind {
 public:
  // Reads messages into the queue until a read fails (returned), stop is
  // requested (its error), or the bind is closed (closedConnError()). A full
  // queue holds the reader back: no datagram is dropped.
  virtual Result<void> pump(std::stop_token stop) = 0;
  // Forgets conn when it is the attached connection: later sends are dropped.
  virtual void detach(const WsConn* conn) = 0;
};

// The hub's only endpoint: text "ws-cloud", and "cloud" as the bytes that
// cookie MACs cover.
wg::Endpoint wsCloudEndpoint();

// A bind attached to conn, which must outlive it or be detached first.
std::unique_ptr<clientWSBind> newClientWSBind(WsConn& conn);

}  // namespace vorby::mesh
