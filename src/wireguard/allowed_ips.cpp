/*
 * Reads the text form of an allowed IP, refusing addresses with a zone.
 */
#include "wireguard/allowed_ips.h"

namespace vorby::mesh::wg {

Result<Prefix> Prefix::parse(std::string_view text) {
  const size_t slash = text.find('/');
  auto addr = parseIp(text.substr(0, slash));
  if (!addr || !addr->zone.empty())
    return failAs(ErrorKind::invalid, "bad address {:?}", text.substr(0, slash));
  int bits = addr->bitLen();
  if (slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    auto n = parsePrefixLength(len, bits);
    if (!n) return failAs(ErrorKind::invalid, "bad prefix length {:?}", len);
    bits = *n;
  }
  return Prefix{IpPrefix{*addr, bits}.masked()};
}

}  // namespace vorby::mesh::wg
