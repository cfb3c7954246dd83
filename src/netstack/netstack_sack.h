// Selective acknowledgements for the overlay's lwIP TCP as a receiver.
// Debian's lwIP is built without them (LWIP_TCP_SACK_OUT 0), so a kernel
// sending to it recovers from loss one hole per round trip and falls back on
// its 200 ms timer whenever a retransmission or an ACK is lost. lwIP keeps
// what arrived out of order in pcb->ooseq all the same; the netstack adds
// what lwIP leaves out on the way out: SACK-permitted in the SYN and SYN-ACK
// (the latter only to a peer whose SYN offered it), and in each pure ACK the
// blocks it holds (RFC 2018). Incoming SACK blocks are options lwIP skips.
// Core lock held throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "netstack/netstack_recovery.h"

extern "C" {
#include <lwip/netif.h>
#include <lwip/tcp.h>
}

namespace vorby::mesh::lwipx {

// The SACK blocks of an incoming segment beyond its cumulative ACK. A kernel receiver that takes
// SACKs compresses its duplicate ACKs (one per millisecond or so, not one per segment), too few for
// lwIP to count three, so these bytes are what tells the sender that a segment is lost.
SackBlocks sackBlocks(std::span<const uint8_t> packet);

class SackPeers {
 public:
  // Looks at a packet going into the stack: a SYN says whether its sender
  // takes SACKs; a segment above the next expected byte is remembered as the
  // latest out of order, which the first block reports.
  void incoming(std::span<const uint8_t> packet, const netif* nif);
  // Rewrites a packet the stack sends, in place.
  void outgoing(std::vector<uint8_t>& packet, const netif* nif);

 private:
  struct Peer {
    uint32_t latest = 0;  // sequence number of the latest segment out of order
  };
  std::unordered_map<uint64_t, Peer> peers_;
};

}  // namespace vorby::mesh::lwipx
