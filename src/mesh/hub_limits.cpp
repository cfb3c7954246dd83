#include "mesh/hub_limits.h"

#include <algorithm>

#include "base/text.h"
#include "mesh/wg_config.h"

namespace vorby::mesh {

int64_t clampHubSeconds(int64_t sec) {
  if (sec <= 0) return 0;
  return std::clamp(sec, kMinHubSeconds, kMaxHubSeconds);
}

Result<void> checkLength(std::string_view key, std::string_view value, size_t max) {
  if (value.size() > max)
    return failAs(ErrorKind::tooLarge, "{} is {} bytes, more than {}", key, value.size(), max);
  return {};
}

Result<void> checkProxyPort(int64_t port) {
  if (port < 0 || port > 65535)
    return failAs(ErrorKind::invalid, "proxy_port {} is outside 0..65535", port);
  return {};
}

Result<void> checkOverlayIP(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  if (auto len = checkLength(key, value, kMaxHubText); !len) return len;
  auto a = parseOverlayAddr(value);
  // 100.64.0.0/10: the first byte 100, the top two bits of the second 01.
  if (!a || a->v6 || a->bytes[0] != 100 || (a->bytes[1] & 0xC0) != 0x40)
    return failAs(ErrorKind::invalid, "{} {} is outside the overlay range {}", key, goQuote(value),
                  kOverlayNet);
  return {};
}

}  // namespace vorby::mesh
