// Loss recovery for the overlay's lwIP TCP, around what Debian's prebuilt
// lwIP (2.1.3) does by itself. Used by the netstack only, with lwIP's core
// lock held.
//
// Why lwIP collapses under loss, and what is done here. The build's options
// are fixed in the shared library: a 64 KB window, no SACK
// (LWIP_TCP_SACK_OUT 0, and 2.1.3 reads no SACK blocks at all), no
// timestamps; out-of-order queueing is on. These make a lost segment cost a
// timeout instead of a round trip (netstack_sack.h adds the SACKs):
//  - Reno, not NewReno: the first new ACK after a fast retransmit ends
//    recovery even when it acknowledges only part of what was in flight, so
//    a second loss in the same window waits for the retransmission timer.
//    afterInput() retransmits the next hole on such a partial ACK and stays
//    in recovery until everything sent before it is acknowledged (RFC 6582).
//  - The retransmission timer counts slow-timer ticks of 500 ms and never
//    goes below three ticks: 1.5 s for a path of a millisecond. The timers
//    are ours to run more often (driveTimers), which makes every tick-based
//    time shorter alike, about elevenfold (lwIP's own 500 ms tick goes on
//    besides ours): the RTO floor becomes three ticks, about 140 ms (a
//    kernel's is 200 ms), TIME_WAIT and LAST_ACK about 11 s, the SYN_RCVD
//    and FIN_WAIT_2 timeouts about 1.8 s, and a connection whose peer stays
//    silent is given up after twelve backed-off retransmissions, about
//    2.3 min (enough to ride out a redial of the tunnel).
//  - With a small congestion window a loss leaves fewer than three
//    segments behind it to cause duplicate ACKs. Limited transmit (RFC
//    3042): each of the first two duplicate ACKs sends one new segment.
//  - Duplicate ACKs count only while the window they carry stays the same;
//    the netstack holds its window while data waits out of order.
//  - A receiver that takes SACKs sends few duplicate ACKs: three MSS held
//    beyond the cumulative ACK (RFC 6675's rule) start the fast
//    retransmit as three duplicates would. While recovering, every segment
//    below the highest block that the receiver does not hold is sent again
//    at once (once), not one per round trip.
//  - Delayed ACKs wait for the fast timer (250 ms), even for the segment
//    that fills a hole, which the sender needs at once to go on (a kernel
//    sender's own timer, 200 ms, fires first and halves its rate). The fast
//    timer runs every kFastTickMs, and a segment arriving while data is
//    queued out of order is acknowledged at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "netstack/netstack.h"

extern "C" {
#include <lwip/netif.h>
#include <lwip/tcp.h>
}

namespace vorby::mesh::lwipx {

inline constexpr int kFastTickMs = 10;
inline constexpr int kSlowTickMs = 50;

// Starts running lwIP's TCP timers every kFastTickMs / kSlowTickMs on its
// own thread (in addition to its own 250 ms timer), once per process. Call
// after tcpip_init, without the core lock.
void driveTimers();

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
