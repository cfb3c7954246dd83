#include "netstack/netstack_sack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <lwip/priv/tcp_priv.h>
}

namespace vorby::mesh::lwipx {
namespace {

// Connections remembered at most; beyond it new ones go without SACK.
constexpr size_t kMaxPeers = 4096;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

uint32_t sum(const uint8_t* p, size_t n, uint32_t acc) {
  for (; n > 1; p += 2, n -= 2) acc += get16(p);
  if (n == 1) acc += uint32_t{p[0]} << 8;
  return acc;
}
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// A TCP segment in an IPv4 packet, when it is a whole one.
struct Seg {
  size_t ihl = 0, doff = 0;
  uint8_t flags = 0;
  bool ok = false;
};
Seg parse(std::span<const uint8_t> p) {
  Seg s;
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != IP_PROTO_TCP) return s;
  if ((get16(p.data() + 6) & 0x3FFF) != 0) return s;  // a fragment
  s.ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (s.ihl < 20 || get16(p.data() + 2) != p.size() || p.size() < s.ihl + 20) return s;
  s.doff = static_cast<size_t>(p[s.ihl + 12] >> 4) * 4;
  if (s.doff < 20 || p.size() < s.ihl + s.doff) return s;
  s.flags = p[s.ihl + 13];
  s.ok = true;
  return s;
}

// Remote address, remote port, local port.
uint64_t key(uint32_t remoteIp, uint16_t remotePort, uint16_t localPort) {
  return uint64_t{remoteIp} << 32 | uint64_t{remotePort} << 16 | localPort;
}

bool offersSack(std::span<const uint8_t> p, const Seg& s) {
  const uint8_t* o = p.data() + s.ihl + 20;
  const uint8_t* end = p.data() + s.ihl + s.doff;
  while (o < end) {
    if (*o == 0) return false;
    if (*o == 1) {
      ++o;
      continue;
    }
    if (end - o < 2 || o[1] < 2 || end - o < o[1]) return false;
    if (o[0] == 4) return true;
    o += o[1];
  }
  return false;
}

tcp_pcb* findPcb(uint32_t remoteIpNet, uint16_t remotePort, uint16_t localPort, const netif* nif) {
  const u8_t idx = netif_get_index(nif);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->local_port == localPort && pcb->remote_port == remotePort && pcb->netif_idx == idx &&
        ip_addr_get_ip4_u32(&pcb->remote_ip) == remoteIpNet) {
      return pcb;
    }
  }
  return nullptr;
}

// Appends TCP options (a multiple of four bytes) to the segment and fixes
// the lengths and both checksums. False when they do not fit.
bool appendOptions(std::vector<uint8_t>& p, const Seg& s, std::span<const uint8_t> opts) {
  if (s.doff + opts.size() > 60) return false;
  const size_t at = s.ihl + s.doff;
  p.insert(p.begin() + static_cast<ptrdiff_t>(at), opts.begin(), opts.end());
  uint8_t* ip = p.data();
  uint8_t* tcp = ip + s.ihl;
  tcp[12] = static_cast<uint8_t>(((s.doff + opts.size()) / 4) << 4 | (tcp[12] & 0x0F));
  put16(ip + 2, static_cast<uint16_t>(p.size()));
  put16(ip + 10, 0);
  put16(ip + 10, fold(sum(ip, s.ihl, 0)));
  const size_t tcpLen = p.size() - s.ihl;
  put16(tcp + 16, 0);
  uint32_t acc = sum(ip + 12, 8, 0) + IP_PROTO_TCP + static_cast<uint32_t>(tcpLen);
  put16(tcp + 16, fold(sum(tcp, tcpLen, acc)));
  return true;
}

}  // namespace

SackBlocks sackBlocks(std::span<const uint8_t> p) {
  SackBlocks out;
  const Seg s = parse(p);
  if (!s.ok || (s.flags & (kAck | kSyn | kRst)) != kAck) return out;
  const uint32_t ack = get32(p.data() + s.ihl + 8);
  const uint8_t* o = p.data() + s.ihl + 20;
  const uint8_t* end = p.data() + s.ihl + s.doff;
  while (o < end) {
    if (*o == 0) return out;
    if (*o == 1) {
      ++o;
      continue;
    }
    if (end - o < 2 || o[1] < 2 || end - o < o[1]) return out;
    if (o[0] == 5) {
      for (int i = 2; i + 8 <= o[1] && out.n < 4; i += 8) {
        const uint32_t left = get32(o + i), right = get32(o + i + 4);
        if (TCP_SEQ_GT(left, ack) && TCP_SEQ_GT(right, left)) {
          out.left[out.n] = left;
          out.right[out.n] = right;
          ++out.n;
        }
      }
      return out;
    }
    o += o[1];
  }
  return out;
}

void SackPeers::incoming(std::span<const uint8_t> p, const netif* nif) {
  const Seg s = parse(p);
  if (!s.ok) return;
  uint32_t remote;
  std::memcpy(&remote, p.data() + 12, 4);
  const uint16_t rport = get16(p.data() + s.ihl), lport = get16(p.data() + s.ihl + 2);
  const uint64_t k = key(remote, rport, lport);
  if ((s.flags & kSyn) != 0) {
    if (!offersSack(p, s)) {
      peers_.erase(k);
      return;
    }
    if (peers_.size() >= kMaxPeers) {
      // Forget connections that are gone.
      std::erase_if(peers_, [&](const auto& e) {
        return findPcb(static_cast<uint32_t>(e.first >> 32), static_cast<uint16_t>(e.first >> 16),
                       static_cast<uint16_t>(e.first), nif) == nullptr;
      });
    }
    if (peers_.size() < kMaxPeers) peers_[k] = Peer{};
    return;
  }
  const size_t len = p.size() - s.ihl - s.doff;
  if (len == 0) return;
  auto it = peers_.find(k);
  if (it == peers_.end()) return;
  tcp_pcb* pcb = findPcb(remote, rport, lport, nif);
  const uint32_t seq = get32(p.data() + s.ihl + 4);
  if (pcb != nullptr && TCP_SEQ_GT(seq, pcb->rcv_nxt)) it->second.latest = seq;
}

void SackPeers::outgoing(std::vector<uint8_t>& p, const netif* nif) {
  const Seg s = parse(p);
  if (!s.ok || (s.flags & kRst) != 0) return;
  uint32_t remote;
  std::memcpy(&remote, p.data() + 16, 4);
  const uint16_t lport = get16(p.data() + s.ihl), rport = get16(p.data() + s.ihl + 2);
  const uint64_t k = key(remote, rport, lport);
  if ((s.flags & kSyn) != 0) {
    // Our SYN always offers; our SYN-ACK answers an offer.
    if ((s.flags & kAck) == 0 || peers_.contains(k)) {
      static constexpr uint8_t perm[] = {1, 1, 4, 2};
      appendOptions(p, s, perm);
    }
    return;
  }
  if ((s.flags & (kAck | kFin)) != kAck || p.size() != s.ihl + s.doff) return;
  auto it = peers_.find(k);
  if (it == peers_.end()) return;
  tcp_pcb* pcb = findPcb(remote, rport, lport, nif);
  if (pcb == nullptr || pcb->ooseq == nullptr) return;

  struct Block {
    uint32_t left, right;
  };
  std::vector<Block> blocks;
  for (const tcp_seg* seg = pcb->ooseq; seg != nullptr; seg = seg->next) {
    const uint32_t left = seg->tcphdr->seqno, right = left + TCP_TCPLEN(seg);
    if (!blocks.empty() && TCP_SEQ_GEQ(blocks.back().right, left)) {
      if (TCP_SEQ_GT(right, blocks.back().right)) blocks.back().right = right;
    } else {
      blocks.push_back({left, right});
    }
  }
  // The block holding the latest arrival goes first, then the lowest ones.
  const uint32_t latest = it->second.latest;
  auto first = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) {
    return TCP_SEQ_GEQ(latest, b.left) && TCP_SEQ_LT(latest, b.right);
  });
  if (first != blocks.end()) std::rotate(blocks.begin(), first, first + 1);
  const size_t room = (60 - s.doff - 4) / 8;
  const size_t n = std::min({blocks.size(), room, size_t{4}});
  if (n == 0) return;
  std::vector<uint8_t> opts(4 + 8 * n);
  opts[0] = 1;
  opts[1] = 1;
  opts[2] = 5;
  opts[3] = static_cast<uint8_t>(2 + 8 * n);
  for (size_t i = 0; i < n; ++i) {
    put32(opts.data() + 4 + 8 * i, blocks[i].left);
    put32(opts.data() + 8 + 8 * i, blocks[i].right);
  }
  appendOptions(p, s, opts);
}

}  // namespace vorby::mesh::lwipx
