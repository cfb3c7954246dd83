// The netstack library, and its main type.
//
// Owns: byte streams and listeners wherever they live (net.h); the overlay's
// user-space TCP/IP stack on lwIP (this header, with its loss recovery in
// netstack_recovery.h and netstack_sack.h); loopback TCP on the host
// (host_net.h); and the relays between the two, with their rules (overlay.h).
// A server's stack and a device's are the same.
//
// May call: wireguard (the Tun the stack is), base, sys, lwIP. Never the
// tunnel's WebSocket, HTTP, nor anything of the device's side (mesh,
// transcript, sessions, api).
//
// The stack: one raw-IP interface holding the overlay address, whose packets
// go to and come from the WireGuard device as a Tun, and TCP listen and dial
// inside it as a Network. No kernel interface, route or privilege is involved.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/ip.h"
#include "netstack/net.h"
#include "wireguard/tun.h"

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
  static Result<std::unique_ptr<Netstack>> create(const IpAddr& addr, int mtu = kOverlayMTU);

  // Counted over the stack's life, for every connection while it is ours.
  virtual LossCounters lossCounters() const = 0;
};

}  // namespace vorby::mesh
