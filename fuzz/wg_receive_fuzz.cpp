// The datagrams the hub relays, as the WireGuard machine receives them: the
// first byte sets up the machine (under load, with its own handshake
// pending), then datagrams follow, each after a two-byte little-endian
// length (an empty one lets the timers run). The seeds are the real
// handshake, data and cookie messages of a peer (wg_receive_seeds writes
// them), so mutations reach past the MACs. Whatever arrives, the machine
// answers only its peer, and hands on only packets that peer may send.
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "fuzz/wg_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vorby::fuzz::WgPair pair(data[0]);
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const size_t len = std::min<size_t>(rest[0] | size_t(rest[1]) << 8, rest.size() - 2);
    const auto datagram = rest.subspan(2, len);
    rest = rest.subspan(2 + len);
    const auto out = pair.deliver(datagram);
    for (const auto& d : out.datagrams) {
      FUZZ_CHECK(d.to.text == "them", "datagrams go to the peer's endpoint only");
      FUZZ_CHECK(!d.bytes.empty() && d.bytes[0] >= 1 && d.bytes[0] <= 4,
                 "only WireGuard messages are sent");
    }
    for (const auto& p : out.packets) {
      FUZZ_CHECK(p.size() >= 20 && p.size() + 32 <= datagram.size(),
                 "a packet came out of a transport message");
      FUZZ_CHECK(p[12] == 10 && p[13] == 0 && p[14] == 0 && p[15] == 2,
                 "a packet's source is the peer's allowed IP");
    }
  }
  return 0;
}
