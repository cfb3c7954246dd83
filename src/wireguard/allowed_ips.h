// Cryptokey routing: which peer an IP address belongs to, by the longest
// matching prefix among the peers' allowed IPs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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

// A small table, scanned linearly: a device has a handful of prefixes.
template <class PeerId>
class AllowedIps {
 public:
  // A prefix belongs to one peer; inserting it again moves it.
  void insert(const Prefix& p, PeerId peer) {
    for (auto& e : entries_) {
      if (e.prefix == p) {
        e.peer = peer;
        return;
      }
    }
    entries_.push_back({p, peer});
  }
  void removePeer(PeerId peer) {
    std::erase_if(entries_, [&](auto& e) { return e.peer == peer; });
  }
  // `address` is 4 bytes (IPv4) or 16 (IPv6).
  std::optional<PeerId> lookup(std::span<const uint8_t> address) const {
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
      if (e.prefix.contains(address) && (!best || e.prefix.bits > best->prefix.bits)) best = &e;
    }
    if (!best) return std::nullopt;
    return best->peer;
  }

 private:
  struct Entry {
    Prefix prefix;
    PeerId peer;
  };
  std::vector<Entry> entries_;
};

}  // namespace vorby::mesh::wg
