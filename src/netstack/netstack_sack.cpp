/*
 * Extracts the SACK blocks from a raw IPv4 packet. parse() checks the header lengths first, which
 * keeps sackBlocks() within the packet as it walks the TCP options; a packet failing a check
 * yields no blocks.
 */
#include "netstack/netstack_sack.h"

#include <cstddef>

extern "C" {
#include <lwip/priv/tcp_priv.h>
}

namespace vorby::mesh::lwipx {
namespace {

constexpr uint8_t kSyn = 0x02, kRst = 0x04, kAck = 0x10;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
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
  // The mask includes the more-fragments bit, so a first fragment is refused too; don't-fragment
  // (0x4000) passes.
  if ((get16(p.data() + 6) & 0x3FFF) != 0) return s;  // a fragment
  s.ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (s.ihl < 20 || get16(p.data() + 2) != p.size() || p.size() < s.ihl + 20) return s;
  s.doff = static_cast<size_t>(p[s.ihl + 12] >> 4) * 4;
  if (s.doff < 20 || p.size() < s.ihl + s.doff) return s;
  s.flags = p[s.ihl + 13];
  s.ok = true;
  return s;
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
    // An option length of 0 would otherwise keep the loop here for ever.
    if (end - o < 2 || o[1] < 2 || end - o < o[1]) return out;
    if (o[0] == 5) {
      // Length 26 gives three blocks, at offsets 2, 10 and 18.
      for (int i = 2; i + 8 <= o[1] && out.n < 4; i += 8) {
        const uint32_t left = get32(o + i), right = get32(o + i + 4);
        // Compared modulo 2^32, so sequence wrap is harmless; a block starting at or below the
        // ACK, such as a duplicate report, is dropped.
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

}  // namespace vorby::mesh::lwipx
