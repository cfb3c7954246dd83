// Selective acknowledgements that the overlay's lwIP TCP receives as a
// sender. lwIP sends SACK blocks itself (LWIP_TCP_SACK_OUT) but skips the
// ones it receives: the netstack reads them here for its loss recovery
// (netstack_recovery.h).
#pragma once

#include <cstdint>
#include <span>

#include "netstack/netstack_recovery.h"

namespace vorby::mesh::lwipx {

// The SACK blocks of an incoming segment beyond its cumulative ACK. A kernel receiver that takes
// SACKs compresses its duplicate ACKs (one per millisecond or so, not one per segment), too few for
// lwIP to count three, so these bytes are what tells the sender that a segment is lost.
SackBlocks sackBlocks(std::span<const uint8_t> packet);

}  // namespace vorby::mesh::lwipx
