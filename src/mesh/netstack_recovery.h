// Loss recovery for the overlay's lwIP TCP as a sender, around what lwIP
// does by itself. Used by the netstack only, with lwIP's core lock held.
//
// lwIP is built with a 1 MiB window and send buffer, SACK blocks in its own
// ACKs and TCP timers of 25 / 50 ms (third_party/lwip/port/lwipopts.h). What
// options cannot change is its sender, which makes a lost segment cost a
// timeout instead of a round trip:
//  - Reno, not NewReno: the first new ACK after a fast retransmit ends
//    recovery even when it acknowledges only part of what was in flight, so
//    a second loss in the same window waits for the retransmission timer.
//    afterInput() retransmits the next hole on such a partial ACK and stays
//    in recovery until everything sent before it is acknowledged (RFC 6582).
//  - With a small congestion window a loss leaves fewer than three
//    segments behind it to cause duplicate ACKs. Limited transmit (RFC
//    3042): each of the first two duplicate ACKs sends one new segment.
//  - Duplicate ACKs count only while the window they carry stays the same;
//    the netstack holds its window while data waits out of order.
//  - lwIP reads no SACK blocks, and a receiver that takes SACKs sends few
//    duplicate ACKs: three MSS held beyond the cumulative ACK (RFC 6675's
//    rule) start the fast retransmit as three duplicates would. While
//    recovering, every segment below the highest block that the receiver
//    does not hold is sent again at once (once), not one per round trip.
//  - Delayed ACKs wait for the fast timer, even for the segment that fills
//    a hole, which the sender needs at once to go on: a segment arriving
//    while data is queued out of order is acknowledged at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "mesh/netstack.h"

extern "C" {
#include <lwip/netif.h>
#include <lwip/tcp.h>
}

namespace vorby::mesh::lwipx {

// The pcb of `nif` that an incoming IPv4 packet belongs to, or null.
tcp_pcb* pcbFor(std::span<const uint8_t> packet, const netif* nif);

// The SACK blocks of an incoming ACK that lie beyond its cumulative ACK.
struct SackBlocks {
  int n = 0;
  uint32_t left[4] = {}, right[4] = {};
  uint32_t total() const {
    uint32_t t = 0;
    for (int i = 0; i < n; ++i) t += right[i] - left[i];
    return t;
  }
};

// NewReno state of one connection.
struct Recovery {
  bool active = false;
  uint32_t recover = 0;    // snd_nxt when the fast retransmit started
  bool inTimeout = false;  // the retransmission timer fired and is not over
  uint32_t lent = 0;       // cwnd bytes lent to limited transmit
  // While recovering: what the receiver reported holding (merged ranges,
  // sorted), and where the segments already sent again end.
  std::vector<std::pair<uint32_t, uint32_t>> scoreboard;
  uint32_t resentUpTo = 0;
};

// What afterInput needs to know from before the segment went in.
struct Before {
  uint32_t sndNxt = 0;
  uint32_t lastAck = 0;
  uint8_t dupAcks = 0;
  bool hadHole = false;   // data was queued out of order
  bool timedOut = false;  // the retransmission timer had fired
  SackBlocks sack;
};

Before beforeInput(const tcp_pcb* pcb, const SackBlocks& sack);
// Runs after the segment was processed, `pcb` still being alive.
void afterInput(tcp_pcb* pcb, const Before& before, Recovery& r, LossCounters& counts);

}  // namespace vorby::mesh::lwipx
