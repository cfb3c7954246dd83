// Cryptokey routing: which peer an IP address belongs to, by the longest
// matching prefix among the peers' allowed IPs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace vorby::mesh::wg {

// An allowed IP: a prefix with its host bits cleared.
struct Prefix : IpPrefix {
  // "10.0.0.0/8", "fd00::/64", or an address alone (a host prefix).
  static Result<Prefix> parse(std::string_view text);
  bool operator==(const Prefix&) const = default;
};

// The routing table, sized for a server with thousands of peers: per family
// and prefix length, a hash map from the masked address to its peer. A lookup
// tries the lengths in use, longest first, so it costs one probe per distinct
// length rather than one comparison per prefix.
template <class PeerId>
class AllowedIps {
 public:
  // A prefix belongs to one peer; inserting it again moves it.
  void insert(const Prefix& p, PeerId peer) {
    const IpPrefix m = p.masked();
    Family& f = family(m.addr.v6);
    auto& byAddr = f.byLength[m.bits];
    if (byAddr.empty()) f.addLength(m.bits);
    byAddr.insert_or_assign(m.addr.bytes, peer);
  }
  void removePeer(PeerId peer) {
    for (Family* f : {&v4_, &v6_}) {
      for (int bits : std::vector<int>(f->lengths)) {
        auto& byAddr = f->byLength[bits];
        std::erase_if(byAddr, [&](const auto& e) { return e.second == peer; });
        if (byAddr.empty()) std::erase(f->lengths, bits);
      }
    }
  }
  // `address` is 4 bytes (IPv4) or 16 (IPv6).
  std::optional<PeerId> lookup(std::span<const uint8_t> address) const {
    if (address.size() != 4 && address.size() != 16) return std::nullopt;
    const Family& f = address.size() == 16 ? v6_ : v4_;
    for (int bits : f.lengths) {
      Bytes16 key{};
      std::copy(address.begin(), address.end(), key.begin());
      mask(key, bits);
      const auto& byAddr = f.byLength[bits];
      if (auto it = byAddr.find(key); it != byAddr.end()) return it->second;
    }
    return std::nullopt;
  }

 private:
  using Bytes16 = std::array<uint8_t, 16>;
  struct Hash {
    size_t operator()(const Bytes16& b) const {
      // FNV-1a over the bytes: addresses differ in few bytes, all of which count.
      uint64_t h = 1469598103934665603ull;
      for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  struct Family {
    std::array<std::unordered_map<Bytes16, PeerId, Hash>, 129> byLength;
    std::vector<int> lengths;  // those in use, longest first
    void addLength(int bits) {
      lengths.insert(std::upper_bound(lengths.begin(), lengths.end(), bits, std::greater<>()),
                     bits);
    }
  };

  static void mask(Bytes16& b, int bits) {
    for (int i = bits; i < 128; ++i) b[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  }
  Family& family(bool v6) { return v6 ? v6_ : v4_; }

  Family v4_, v6_;
};

}  // namespace vorby::mesh::wg
