#include "netstack/netstack_recovery.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <lwip/priv/tcp_priv.h>
}

namespace vorby::mesh::lwipx {
namespace {

// Ranges of the scoreboard at most: far more holes than a window of
// TCP_WND has at any loss rate that TCP survives.
constexpr size_t kMaxSackRanges = 64;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Whether the segment starting at `seq` is to be sent (again) now, the
// receiver's highest SACK block ending at `highSacked`: not yet sent again in
// the current or the last recovery and still unacknowledged, or sent again
// before data that has arrived since.
bool dueForResend(const Recovery& r, uint32_t seq, uint32_t highSacked) {
  auto it =
      std::find_if(r.resent.begin(), r.resent.end(), [&](const auto& e) { return e.first == seq; });
  return it == r.resent.end() || TCP_SEQ_GT(highSacked, it->second);
}

// Whether the receiver reported holding all of [start, end).
bool held(const Recovery& r, uint32_t start, uint32_t end) {
  return std::any_of(r.scoreboard.begin(), r.scoreboard.end(), [&](const auto& b) {
    return TCP_SEQ_LEQ(b.first, start) && TCP_SEQ_LEQ(end, b.second);
  });
}

// The end of the highest block the receiver reported holding, or `lastAck`.
uint32_t highestSacked(const Recovery& r, const SackBlocks& sack, uint32_t lastAck) {
  uint32_t high = lastAck;
  for (const auto& b : r.scoreboard) {
    if (TCP_SEQ_GT(b.second, high)) high = b.second;
  }
  for (int i = 0; i < sack.n; ++i) {
    if (TCP_SEQ_GT(sack.right[i], high)) high = sack.right[i];
  }
  return high;
}

void noteResent(Recovery& r, uint32_t seq, uint32_t sndNxt) {
  auto it =
      std::find_if(r.resent.begin(), r.resent.end(), [&](const auto& e) { return e.first == seq; });
  if (it != r.resent.end()) {
    it->second = sndNxt;
  } else {
    r.resent.emplace_back(seq, sndNxt);
  }
}

// Adds an ACK's SACK blocks to what the receiver is known to hold, and
// forgets what the cumulative ACK has passed. Kept across recoveries: a
// receiver reports only its latest few blocks in each ACK, so the blocks of
// one ACK alone would make held segments look lost.
// Blocks beyond what was sent are the peer's invention and are ignored; the
// ranges kept are bounded (the highest are dropped), so that a peer sending
// ever new blocks costs neither memory nor time.
void updateScoreboard(Recovery& r, const SackBlocks& sack, uint32_t lastAck, uint32_t sndNxt) {
  const uint32_t base = lastAck;
  auto off = [base](uint32_t x) { return x - base; };
  std::erase_if(r.resent, [&](const auto& e) { return TCP_SEQ_LT(e.first, lastAck); });
  for (int i = 0; i < sack.n; ++i) {
    if (TCP_SEQ_LEQ(sack.right[i], sndNxt)) r.scoreboard.emplace_back(sack.left[i], sack.right[i]);
  }
  std::erase_if(r.scoreboard,
                [&](const auto& b) { return static_cast<int32_t>(off(b.second)) <= 0; });
  if (r.scoreboard.empty()) return;
  std::sort(r.scoreboard.begin(), r.scoreboard.end(),
            [&](const auto& a, const auto& b) { return off(a.first) < off(b.first); });
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& b : r.scoreboard) {
    if (!merged.empty() && off(b.first) <= off(merged.back().second)) {
      if (off(b.second) > off(merged.back().second)) merged.back().second = b.second;
    } else {
      merged.push_back(b);
    }
  }
  if (merged.size() > kMaxSackRanges) merged.resize(kMaxSackRanges);
  r.scoreboard = std::move(merged);
}

// Puts every segment that the receiver's SACK blocks show missing, below
// the highest of them and due for sending again (dueForResend), back at the
// head of the unsent queue, as far as the window lets tcp_output send them
// at once (so that they go back to the unacked queue in order).
void resendHoles(tcp_pcb* pcb, Recovery& r) {
  const uint32_t base = pcb->lastack;
  auto off = [base](uint32_t x) { return x - base; };
  if (r.scoreboard.empty()) return;
  const uint32_t high = off(r.scoreboard.back().second);
  // What the receiver holds has left the network: the window covers it on
  // top of ssthresh, as the inflation by duplicate ACKs would, which a
  // receiver that compresses its SACKs sends too few of (RFC 6675's pipe).
  uint32_t holding = 0;
  for (const auto& b : r.scoreboard) holding += b.second - b.first;
  const uint32_t inflated = std::min<uint32_t>(pcb->ssthresh + holding, 0x7FFFFFFF);
  if (pcb->cwnd < inflated) pcb->cwnd = static_cast<tcpwnd_size_t>(inflated);
  const uint32_t wnd = std::min<uint32_t>(pcb->snd_wnd, pcb->cwnd);

  std::vector<tcp_seg*> holes;
  for (tcp_seg* seg = pcb->unacked; seg != nullptr; seg = seg->next) {
    const uint32_t s = lwip_ntohl(seg->tcphdr->seqno), e = s + TCP_TCPLEN(seg);
    if (off(e) > high || off(s) + seg->len > wnd) break;
    if (!dueForResend(r, s, base + high) || seg->p->ref != 1) continue;
    if (!held(r, s, e)) holes.push_back(seg);
  }
  for (tcp_seg* seg : holes) {
    tcp_seg** at = &pcb->unacked;
    while (*at != seg) at = &(*at)->next;
    *at = seg->next;
    const uint32_t s = lwip_ntohl(seg->tcphdr->seqno);
    tcp_seg** into = &pcb->unsent;
    while (*into != nullptr && TCP_SEQ_LT(lwip_ntohl((*into)->tcphdr->seqno), s)) {
      into = &(*into)->next;
    }
    seg->next = *into;
    *into = seg;
    if (seg->next == nullptr) pcb->unsent_oversize = 0;
    noteResent(r, s, pcb->snd_nxt);
  }
  if (!holes.empty()) pcb->rttest = 0;  // no round-trip sample from a resent segment
}

// The window to go on with after a loss. lwIP halves it, taking every loss
// for congestion; a loss on a path without a queue is not (Westwood+): the
// window goes down to what the acknowledged rate over the least round trip
// says the path holds, and by 30 % at most (CUBIC's reduction, RFC 9438,
// also taken when nothing is measured yet).
void setThreshold(tcp_pcb* pcb, const Before& before, const Recovery& r) {
  const uint32_t was = std::min<uint32_t>(before.cwnd, pcb->snd_wnd);
  uint32_t keep = was / 10 * 7;
  if (r.rate > 0 && r.minRtt.count() > 0) {
    const double path = r.rate * std::chrono::duration<double>(r.minRtt).count();
    keep = static_cast<uint32_t>(std::clamp<double>(path, was / 10 * 7, was));
  }
  pcb->ssthresh = static_cast<tcpwnd_size_t>(std::max<uint32_t>(keep, 2u * pcb->mss));
  if (pcb->cwnd < pcb->ssthresh) pcb->cwnd = pcb->ssthresh;
}

}  // namespace

tcp_pcb* pcbFor(std::span<const uint8_t> packet, const netif* nif) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != IP_PROTO_TCP) return nullptr;
  // Only a first fragment carries the ports.
  if ((be16(packet.data() + 6) & 0x1FFF) != 0) return nullptr;
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (ihl < 20 || packet.size() < ihl + 20) return nullptr;
  u32_t src;
  std::memcpy(&src, packet.data() + 12, 4);
  const uint16_t srcPort = be16(packet.data() + ihl), dstPort = be16(packet.data() + ihl + 2);
  const u8_t idx = netif_get_index(nif);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->local_port == dstPort && pcb->remote_port == srcPort && pcb->netif_idx == idx &&
        ip_addr_get_ip4_u32(&pcb->remote_ip) == src) {
      return pcb;
    }
  }
  return nullptr;
}

Before beforeInput(const tcp_pcb* pcb, const SackBlocks& sack) {
  return Before{.sndNxt = pcb->snd_nxt,
                .cwnd = pcb->cwnd,
                .lastAck = pcb->lastack,
                .dupAcks = pcb->dupacks,
                .hadHole = pcb->ooseq != nullptr,
                .timedOut = (pcb->flags & TF_RTO) != 0,
                .sack = sack};
}

void afterInput(tcp_pcb* pcb, const Before& before, Recovery& r, LossCounters& counts) {
  ++r.acks;
  updateScoreboard(r, before.sack, pcb->lastack, pcb->snd_nxt);
  // A segment put back to be sent again waits in the unsent queue while the
  // window is closed, and new data can leave before it: it has been sent
  // again only once it leaves, so only data sent after that can tell it was
  // lost again.
  for (const tcp_seg* seg = pcb->unsent;
       seg != nullptr && TCP_SEQ_LT(lwip_ntohl(seg->tcphdr->seqno), pcb->snd_nxt);
       seg = seg->next) {
    const uint32_t seq = lwip_ntohl(seg->tcphdr->seqno);
    for (auto& e : r.resent) {
      if (e.first == seq) e.second = pcb->snd_nxt;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  if (r.timing && TCP_SEQ_GEQ(pcb->lastack, r.timedSeq)) {
    const auto sample = std::chrono::duration_cast<std::chrono::microseconds>(now - r.timedAt);
    r.srtt = r.srtt.count() == 0 ? sample : (7 * r.srtt + sample) / 8;
    if (r.minRtt.count() == 0 || sample < r.minRtt) r.minRtt = sample;
    r.timing = false;
  }
  if (TCP_SEQ_GT(pcb->lastack, before.lastAck)) {
    if (r.rateSince == decltype(now){}) r.rateSince = now;
    r.rateAcked += pcb->lastack - before.lastAck;
    const auto span = std::chrono::duration<double>(now - r.rateSince).count();
    if (r.srtt.count() > 0 && span >= std::chrono::duration<double>(r.srtt).count()) {
      const double sample = static_cast<double>(r.rateAcked) / span;
      r.rate = r.rate == 0 ? sample : (7 * r.rate + sample) / 8;
      r.rateAcked = 0;
      r.rateSince = now;
    }
  }
  // Times the new data this ACK let out, unless it is being recovered
  // (a sample across a retransmission could be either one's).
  if (!r.timing && !r.active && (pcb->flags & (TF_INFR | TF_RTO)) == 0 &&
      TCP_SEQ_GT(pcb->snd_nxt, before.sndNxt)) {
    r.timing = true;
    r.timedSeq = pcb->snd_nxt;
    r.timedAt = now;
  }
  // Receiving: the segment that fills (part of) a hole, and every one while
  // a hole is open, is acknowledged now rather than at the next fast tick.
  if ((before.hadHole || pcb->ooseq != nullptr) && (pcb->flags & TF_ACK_DELAY) != 0) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }

  // Sending: NewReno on top of lwIP's Reno.
  // A timeout is counted at the first segment after it (which may already
  // end it).
  if (before.timedOut && !r.inTimeout) ++counts.timeouts;
  r.inTimeout = (pcb->flags & TF_RTO) != 0;
  if (before.timedOut || r.inTimeout) {
    r.timing = false;
    r.active = false;  // the timer fired: everything in flight goes again anyway
    return;
  }
  // With fewer than four segments in flight, three cannot follow a lost one:
  // all but one being held is enough (early retransmit, RFC 5827).
  const uint32_t inFlight = before.sndNxt - before.lastAck;
  const uint32_t lostAfter =
      inFlight >= 4u * pcb->mss ? 3u * pcb->mss : std::max<uint32_t>(pcb->mss, inFlight - pcb->mss);
  if (!r.active && (pcb->flags & TF_INFR) == 0 && pcb->unacked != nullptr &&
      pcb->lastack == before.lastAck && before.sack.total() >= lostAfter) {
    tcp_rexmit_fast(pcb);
    tcp_output(pcb);
  }
  if (!r.active) {
    if ((pcb->flags & TF_INFR) != 0) {
      r.active = true;
      r.timing = false;
      r.recover = before.sndNxt;
      r.lent = 0;  // lwIP set the window afresh
      setThreshold(pcb, before, r);
      noteResent(r, pcb->lastack, pcb->snd_nxt);  // lwIP has just sent the first again
      resendHoles(pcb, r);
      return;
    }
    if (r.lent > 0 && pcb->lastack != before.lastAck) {
      // New data was acknowledged: no loss after all; the loan ends.
      pcb->cwnd = pcb->cwnd > r.lent + pcb->mss ? pcb->cwnd - r.lent : pcb->mss;
      r.lent = 0;
    }
    // A duplicate ACK, or one that reports more held beyond a hole (a
    // receiver whose window moves sends no duplicates lwIP counts).
    const bool dup =
        pcb->dupacks > before.dupAcks || (pcb->lastack == before.lastAck && before.sack.n > 0);
    if (dup && r.lent < 2u * pcb->mss && pcb->unsent != nullptr) {
      pcb->cwnd = static_cast<tcpwnd_size_t>(pcb->cwnd + pcb->mss);
      r.lent += pcb->mss;
      tcp_output(pcb);
    }
    return;
  }
  if (TCP_SEQ_GEQ(pcb->lastack, r.recover) || pcb->unacked == nullptr) {
    r.active = false;
    return;
  }
  if ((pcb->flags & TF_INFR) == 0) {
    // lwIP left recovery on a partial ACK: the segment it now waits for was
    // lost too. Send it at once (unless the SACK blocks already had it sent
    // again) and stay in recovery, which also keeps lwIP from starting a
    // second fast retransmit (and halving again) on the duplicate ACKs still
    // to come for this window.
    const tcp_seg* head = pcb->unacked;
    const uint32_t first = lwip_ntohl(head->tcphdr->seqno);
    // When the awaited segment is not the head of the unacked queue, it is
    // already queued to go again, and the head is one sent after it. A peer
    // that sends SACK blocks shows a lost segment by holding data above it:
    // without any, the segment may still be on its way (and a probe follows
    // if it is not).
    const uint32_t highSacked = highestSacked(r, before.sack, pcb->lastack);
    const bool missing = (pcb->flags & TF_SACK) == 0 || TCP_SEQ_LT(first, highSacked);
    if (first == pcb->lastack && missing && !held(r, first, first + TCP_TCPLEN(head)) &&
        dueForResend(r, first, highSacked)) {
      if (tcp_rexmit(pcb) != ERR_OK) {
        r.active = false;
        return;
      }
      ++counts.partialRetransmits;
      noteResent(r, first, pcb->snd_nxt);
    }
    tcp_set_flags(pcb, TF_INFR);
  }
  resendHoles(pcb, r);
  tcp_output(pcb);
}

bool probe(tcp_pcb* pcb, Recovery& r, LossCounters& counts,
           std::chrono::steady_clock::time_point now) {
  using namespace std::chrono_literals;
  if (pcb->unacked == nullptr || pcb->state == SYN_SENT || pcb->state == SYN_RCVD) {
    // Idle (or still connecting, which is the timer's): the next data
    // starts its own quiet time.
    r.probes = 0;
    r.quietSince = {};
    return pcb->unacked != nullptr;
  }
  if (r.quietSince == decltype(now){} || r.acks != r.probedAcks) {
    r.probedAcks = r.acks;
    r.quietSince = now;
    r.probes = 0;
    return true;
  }
  // lwIP's own timer has fired: its go-back-N is under way. After two probes
  // without an answer the path itself is down, which is the timer's to find;
  // the next ACK starts the probe timer again.
  if ((pcb->flags & TF_RTO) != 0 || r.probes >= 2) return false;
  // Two round trips, and room for a delayed ACK; 10 ms at least, so that a
  // machine busy for a moment does not make a segment go twice.
  const auto srtt = r.srtt.count() > 0 ? r.srtt : std::chrono::microseconds(10ms);
  const auto wait = std::max<std::chrono::microseconds>(2 * srtt + 1ms, 3ms) * (1 << r.probes);
  if (now - r.quietSince < wait) return true;
  const uint32_t head = lwip_ntohl(pcb->unacked->tcphdr->seqno);
  // The awaited segment is queued to go again already: let it out.
  if (head != pcb->lastack) {
    tcp_output(pcb);
    return true;
  }
  if (tcp_rexmit(pcb) != ERR_OK) return true;
  if (r.active) noteResent(r, head, pcb->snd_nxt);
  r.timing = false;
  ++r.probes;
  r.quietSince = now;
  ++counts.probes;
  tcp_output(pcb);
  return true;
}

}  // namespace vorby::mesh::lwipx
