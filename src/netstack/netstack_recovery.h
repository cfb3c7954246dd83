// Loss recovery for the overlay's lwIP TCP as a sender, around what lwIP
// does by itself. Used by the netstack only, with lwIP's core lock held.
//
// lwIP is built with a 512 KiB window and send buffer, SACK blocks in its own
// ACKs and TCP timers of 25 / 50 ms (third_party/lwip/port/lwipopts.h). What
// options cannot change is its sender, which makes a lost segment cost a
// timeout instead of a round trip:
//  - Reno, not NewReno: the first new ACK after a fast retransmit ends
//    recovery even when it acknowledges only part of what was in flight, so
//    a second loss in the same window waits for the retransmission timer.
//    afterInput() retransmits the next hole on such a partial ACK and stays
//    in recovery until everything sent before it is acknowledged (RFC 6582).
//  - Reno halves the window for every loss, and most losses on this path
//    are not congestion: the window goes down to what the path was seen to
//    hold (Westwood+), by 30 % at most (setThreshold in the .cpp).
//  - With a small congestion window a loss leaves fewer than three
//    segments behind it to cause duplicate ACKs. Limited transmit (RFC
//    3042): each of the first two duplicate ACKs (or ACKs reporting more
//    held) sends one new segment; with fewer than four segments in flight,
//    all but one held starts the fast retransmit (RFC 5827).
//  - Duplicate ACKs count only while the window they carry stays the same;
//    the netstack holds its window while data waits out of order.
//  - lwIP reads no SACK blocks, and a receiver that takes SACKs sends few
//    duplicate ACKs: three MSS held beyond the cumulative ACK (RFC 6675's
//    rule) start the fast retransmit as three duplicates would. While
//    recovering, every segment below the highest block that the receiver
//    does not hold is sent again at once, not one per round trip; and again
//    when data sent after its retransmission arrives before it does (the
//    retransmission was lost: lwIP would wait for its timer, and then send
//    the whole window again from a window of one segment).
//  - When nothing at all comes back, lwIP waits for its retransmission
//    timer (150 ms at least, doubled for each lost retransmission, and then
//    everything in flight goes again from a window of one segment): probe()
//    sends the awaited segment again after a few round trips of silence.
//  - Delayed ACKs wait for the fast timer, even for the segment that fills
//    a hole, which the sender needs at once to go on: a segment arriving
//    while data is queued out of order is acknowledged at once.
#pragma once

#include <chrono>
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
  // What the receiver reported holding beyond the cumulative ACK (merged
  // ranges, sorted), and each segment sent again (its first byte) with snd_nxt at
  // that moment. The receiver holding data beyond that snd_nxt but not the
  // segment means the retransmission was lost too: it goes again at once
  // rather than after the retransmission timer.
  std::vector<std::pair<uint32_t, uint32_t>> scoreboard;
  std::vector<std::pair<uint32_t, uint32_t>> resent;

  // The round-trip time, smoothed, measured on one segment at a time
  // (lwIP's own counts ticks of its 50 ms timer); zero until measured.
  std::chrono::microseconds srtt{0}, minRtt{0};
  // The rate at which the receiver acknowledges data, bytes per second,
  // filtered once per round trip (Westwood+): with the least round trip it
  // is what the path holds without a queue.
  double rate = 0;
  uint64_t rateAcked = 0;
  std::chrono::steady_clock::time_point rateSince;
  bool timing = false;
  uint32_t timedSeq = 0;
  std::chrono::steady_clock::time_point timedAt;
  // What the probe timer saw: ACKs received, since when none came, and the
  // probes sent since the last one.
  uint64_t acks = 0, probedAcks = 0;
  std::chrono::steady_clock::time_point quietSince;
  int probes = 0;
};

// How often the stack looks for connections gone quiet (probe()).
inline constexpr std::chrono::milliseconds kProbeTick{1};

// What afterInput needs to know from before the segment went in.
struct Before {
  uint32_t sndNxt = 0;
  uint32_t cwnd = 0;
  uint32_t lastAck = 0;
  uint8_t dupAcks = 0;
  bool hadHole = false;   // data was queued out of order
  bool timedOut = false;  // the retransmission timer had fired
  SackBlocks sack;
};

Before beforeInput(const tcp_pcb* pcb, const SackBlocks& sack);
// Called every kProbeTick for each connection. When no ACK at all has come
// for a few round trips while data is in flight, the segment lwIP waits for
// (or its retransmission) was lost with everything after it, or the ACKs
// were: the segment goes again now, as a tail loss probe would (RFC 8985),
// instead of at lwIP's timer, which also starts over from a window of one
// segment and doubles each time a retransmission is lost. Returns whether
// the connection is to be looked at again: data in flight, and neither
// lwIP's timer nor two probes without an answer under way.
bool probe(tcp_pcb* pcb, Recovery& r, LossCounters& counts,
           std::chrono::steady_clock::time_point now);
// Runs after the segment was processed, `pcb` still being alive.
void afterInput(tcp_pcb* pcb, const Before& before, Recovery& r, LossCounters& counts);

}  // namespace vorby::mesh::lwipx
