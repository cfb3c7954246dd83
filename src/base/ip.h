// IP addresses and prefixes in their binary form, with the one parser every
// layer uses: the tunnel's allowed IPs, the overlay address the hub assigns,
// the relays' allow lists and forward targets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::string zone;                 // an IPv6 scope ("eth0"), or empty

  int bitLen() const { return v6 ? 128 : 32; }
  // The address's 4 or 16 bytes.
  std::span<const uint8_t> octets() const { return std::span(bytes).first(v6 ? 16 : 4); }
  // inet_ntop's form, then "%zone" when there is one.
  std::string str() const;
  bool operator==(const IpAddr&) const = default;
};

struct IpPrefix {
  IpAddr addr;  // as written, unless masked()
  int bits = 0;

  // "address/length".
  std::string str() const;
  // The same prefix with the bits past its length cleared.
  IpPrefix masked() const;
  // Whether a lies inside. A zoned address, or one of the other family, never
  // does (an IPv4-mapped IPv6 address is IPv6 here).
  bool contains(const IpAddr& a) const;
  // The same for an address's 4 or 16 bytes (as a packet carries them).
  bool contains(std::span<const uint8_t> octets) const;
  bool operator==(const IpPrefix&) const = default;
};

// A textual IPv4 or IPv6 address, an IPv6 one optionally with "%zone"; IPv4
// in dotted decimal only (no leading zeros, no shorthand forms). Errors (kind
// invalid): "not an IP address", "IPv6 zone must not be empty".
Result<IpAddr> parseIp(std::string_view text);

// A prefix length for an address of maxBits: 1 to 3 decimal digits, no sign,
// no leading zero, at most maxBits.
std::optional<int> parsePrefixLength(std::string_view text, int maxBits);

// "address/length", the address kept as written. Errors: those of parseIp,
// "no '/'", "IPv6 zones cannot be present in a prefix", "bad prefix length
// \"…\"".
Result<IpPrefix> parsePrefix(std::string_view text);

}  // namespace vorby
