// The overlay's user-space TCP/IP stack (lwIP): one raw-IP interface holding
// the device's overlay address, whose packets go to and come from the
// WireGuard device as a Tun, and TCP listen and dial inside it as a Network.
// No kernel interface, route or privilege is involved.
#pragma once

#include <memory>

#include "base/error.h"
#include "mesh/net.h"
#include "mesh/wg_config.h"
#include "mesh/wireguard/tun.h"

namespace vorby::mesh {

// The MTU of the overlay interface: WireGuard's usual 1420.
inline constexpr int kOverlayMTU = 1420;

// How often the connections of a stack had to recover from lost segments.
struct LossCounters {
  uint64_t timeouts = 0;            // the retransmission timer fired
  uint64_t partialRetransmits = 0;  // a further loss found by a partial ACK
  uint64_t probes = 0;              // a segment sent again after silence, before the timer
};

class Netstack : public Network, public wg::Tun {
 public:
  // A stack whose interface has `addr` as its one address. One stack lives
  // per tunnel connection; destroying it removes the interface and ends every
  // connection, listener and blocked call on it.
  static Result<std::unique_ptr<Netstack>> create(const OverlayAddr& addr, int mtu = kOverlayMTU);

  // Counted over the stack's life, for every connection while it is ours.
  virtual LossCounters lossCounters() const = 0;
};

}  // namespace vorby::mesh
