#include "wireguard/allowed_ips.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace vorby::mesh::wg {

Result<Prefix> Prefix::parse(std::string_view text) {
  Prefix p;
  const size_t slash = text.find('/');
  const std::string addr(text.substr(0, slash));
  if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
    p.bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) == 1) {
    p.bits = 128;
    p.v6 = true;
  } else {
    return failAs(ErrorKind::invalid, "bad address {:?}", addr);
  }
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > p.bits) {
      return failAs(ErrorKind::invalid, "bad prefix length {:?}", len);
    }
    p.bits = bits;
  }
  for (int i = 0; i < 128; ++i) {
    if (i >= p.bits) p.addr[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  }
  return p;
}

bool Prefix::contains(std::span<const uint8_t> address) const {
  if (address.size() != (v6 ? 16u : 4u)) return false;
  for (int i = 0; i < bits; ++i) {
    const uint8_t m = uint8_t(0x80 >> (i % 8));
    if ((address[i / 8] & m) != (addr[i / 8] & m)) return false;
  }
  return true;
}

}  // namespace vorby::mesh::wg
