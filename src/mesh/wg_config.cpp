#include "mesh/wg_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "base/display_safe.h"
#include "base/encoding.h"
#include "base/text.h"

namespace vorby::mesh {

Result<std::string> b64KeyToHex(std::string_view text) {
  std::string_view t = trimSpace(text);
  auto raw = fromBase64(t, Base64Alphabet::standard);
  if (!raw) raw = fromBase64(t, Base64Alphabet::url);
  if (!raw) return std::unexpected(raw.error().wrap("not valid base64"));
  if (raw->size() != 32) {
    size_t n = raw->size();
    sodium_memzero(raw->data(), raw->size());
    return fail("expected 32-byte key, got {}", n);
  }
  std::string hex = toHex(*raw);
  sodium_memzero(raw->data(), raw->size());
  return hex;
}

Result<std::string> buildUAPIConfig(const State& s) {
  auto priv = b64KeyToHex(s.PrivateKey);
  if (!priv) return std::unexpected(priv.error().wrap("mesh: device private key"));
  auto hub = b64KeyToHex(s.CloudPublicKey);
  if (!hub) return std::unexpected(hub.error().wrap("mesh: cloud public key"));
  // WireGuard's keepalive is at most 65535 s; a longer one is the longest.
  int64_t keepalive =
      std::min<int64_t>(s.KeepaliveSec > 0 ? s.KeepaliveSec : kDefaultKeepaliveSec, 65535);
  std::string text = fmt::format(
      "private_key={}\npublic_key={}\nendpoint=ws-cloud\nallowed_ip={}\n"
      "persistent_keepalive_interval={}\n\n",
      *priv, *hub, kOverlayRange, keepalive);
  sodium_memzero(priv->data(), priv->size());
  return text;
}

Result<IpAddr> parseOverlayAddr(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return fail("mesh: empty overlay IP");
  if (t.find('/') == std::string_view::npos) {
    auto a = parseIp(t);
    // A scope names a host's own link; an overlay address has none.
    if (a && !a->zone.empty()) {
      a = failAs(ErrorKind::invalid, "not an IP address: {}", quotedSafe(t));
    }
    if (!a) return std::unexpected(a.error().wrap("mesh: bad overlay IP"));
    return a;
  }
  auto p = parsePrefix(t);
  if (!p) return fail("mesh: bad overlay prefix {}: {}", quotedSafe(t), p.error().message);
  return p->addr;
}

}  // namespace vorby::mesh
