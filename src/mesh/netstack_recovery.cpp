#include "mesh/netstack_recovery.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <lwip/priv/tcp_priv.h>
}

namespace vorby::mesh::lwipx {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Puts every segment that the receiver's SACK blocks show missing, below
// the highest of them and not yet sent again in this recovery, back at the
// head of the unsent queue, as far as the window lets tcp_output send them
// at once (so that they go back to the unacked queue in order).
void resendHoles(tcp_pcb* pcb, const SackBlocks& sack, Recovery& r) {
  const uint32_t base = pcb->lastack;
  auto off = [base](uint32_t x) { return x - base; };
  for (int i = 0; i < sack.n; ++i) r.scoreboard.emplace_back(sack.left[i], sack.right[i]);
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
  r.scoreboard = std::move(merged);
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
    if (off(s) < off(r.resentUpTo) || seg->p->ref != 1) continue;
    const bool held = std::any_of(r.scoreboard.begin(), r.scoreboard.end(), [&](const auto& b) {
      return off(b.first) <= off(s) && off(e) <= off(b.second);
    });
    if (!held) holes.push_back(seg);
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
    r.resentUpTo = s + TCP_TCPLEN(seg);
  }
  if (!holes.empty()) pcb->rttest = 0;  // no round-trip sample from a resent segment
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
                .lastAck = pcb->lastack,
                .dupAcks = pcb->dupacks,
                .hadHole = pcb->ooseq != nullptr,
                .timedOut = (pcb->flags & TF_RTO) != 0,
                .sack = sack};
}

void afterInput(tcp_pcb* pcb, const Before& before, Recovery& r, LossCounters& counts) {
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
    r.active = false;  // the timer fired: everything in flight goes again anyway
    return;
  }
  if (!r.active && (pcb->flags & TF_INFR) == 0 && pcb->unacked != nullptr &&
      pcb->lastack == before.lastAck && before.sack.total() >= 3u * pcb->mss) {
    tcp_rexmit_fast(pcb);
    tcp_output(pcb);
  }
  if (!r.active) {
    if ((pcb->flags & TF_INFR) != 0) {
      r.active = true;
      r.recover = before.sndNxt;
      r.lent = 0;  // lwIP set the window afresh
      r.scoreboard.clear();
      r.resentUpTo = pcb->lastack + 1;  // lwIP has just sent the first again
      resendHoles(pcb, before.sack, r);
      return;
    }
    if (r.lent > 0 && pcb->lastack != before.lastAck) {
      // New data was acknowledged: no loss after all; the loan ends.
      pcb->cwnd = pcb->cwnd > r.lent + pcb->mss ? pcb->cwnd - r.lent : pcb->mss;
      r.lent = 0;
    }
    if (pcb->dupacks > before.dupAcks && pcb->dupacks <= 2 && pcb->unsent != nullptr) {
      pcb->cwnd = static_cast<tcpwnd_size_t>(pcb->cwnd + pcb->mss);
      r.lent += pcb->mss;
      tcp_output(pcb);
    }
    return;
  }
  if (TCP_SEQ_GEQ(pcb->lastack, r.recover) || pcb->unacked == nullptr) {
    r.active = false;
    r.scoreboard.clear();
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
    const uint32_t end = first + TCP_TCPLEN(head);
    if (TCP_SEQ_GEQ(first, r.resentUpTo)) {
      if (tcp_rexmit(pcb) != ERR_OK) {
        r.active = false;
        return;
      }
      ++counts.partialRetransmits;
      r.resentUpTo = end;
    }
    tcp_set_flags(pcb, TF_INFR);
  }
  resendHoles(pcb, before.sack, r);
  tcp_output(pcb);
}

}  // namespace vorby::mesh::lwipx
