#include "base/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/display_safe.h"
#include "base/text.h"

namespace vorby {

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone.empty()) s += "%" + zone;
  return s;
}

std::string IpPrefix::str() const { return fmt::format("{}/{}", addr.str(), bits); }

IpPrefix IpPrefix::masked() const {
  IpPrefix p = *this;
  for (int i = bits; i < 128; ++i) p.addr.bytes[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return p;
}

bool IpPrefix::contains(const IpAddr& a) const {
  if (!a.zone.empty() || a.v6 != addr.v6) return false;
  return contains(a.octets());
}

bool IpPrefix::contains(std::span<const uint8_t> octets) const {
  if (octets.size() != (addr.v6 ? 16u : 4u)) return false;
  int whole = bits / 8, rest = bits % 8;
  for (int i = 0; i < whole; ++i)
    if (octets[i] != addr.bytes[i]) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (octets[whole] & mask) == (addr.bytes[whole] & mask);
}

Result<IpAddr> parseIp(std::string_view text) {
  IpAddr a;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1)
      return failAs(ErrorKind::invalid, "not an IP address: {}", quotedSafe(text));
    return a;
  }
  a.v6 = true;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    a.zone = s.substr(pct + 1);
    if (a.zone.empty()) return failAs(ErrorKind::invalid, "IPv6 zone must not be empty");
    s.resize(pct);
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1)
    return failAs(ErrorKind::invalid, "not an IP address: {}", quotedSafe(text));
  return a;
}

std::optional<int> parsePrefixLength(std::string_view text, int maxBits) {
  int64_t n = -1;
  bool digits = !text.empty() && text.size() <= 3 &&
                text.find_first_not_of("0123456789") == std::string_view::npos &&
                !(text.size() > 1 && text[0] == '0');
  if (!digits || !parseInt64(text, &n) || n > maxBits) return std::nullopt;
  return static_cast<int>(n);
}

Result<IpPrefix> parsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return failAs(ErrorKind::invalid, "no '/'");
  auto addr = parseIp(text.substr(0, slash));
  if (!addr) return std::unexpected(addr.error());
  if (!addr->zone.empty())
    return failAs(ErrorKind::invalid, "IPv6 zones cannot be present in a prefix");
  std::string_view bits = text.substr(slash + 1);
  auto n = parsePrefixLength(bits, addr->bitLen());
  if (!n) return failAs(ErrorKind::invalid, "bad prefix length {}", goQuote(bits));
  return IpPrefix{*addr, *n};
}

}  // namespace vorby
