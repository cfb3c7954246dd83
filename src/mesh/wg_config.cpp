#include "mesh/wg_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "base/display_safe.h"
#include "base/text.h"

namespace vorby::mesh {
namespace {

// Decodes padded base64 of one alphabet; on failure, the offset of the first
// byte that could not be read (Go's "illegal base64 data at input byte N").
Result<std::string> decodeBase64(std::string_view text, int variant) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    sodium_memzero(out.data(), out.size());
    return fail("illegal base64 data at input byte {}", at);
  }
  out.resize(len);
  return out;
}

Result<OverlayAddr> parseAddr(std::string_view text) {
  OverlayAddr a;
  std::string s(text);
  a.text = s;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return fail("not an IP address: {}", quotedSafe(text));
}

}  // namespace

Result<std::string> b64KeyToHex(std::string_view text) {
  std::string_view t = trimSpace(text);
  auto raw = decodeBase64(t, sodium_base64_VARIANT_ORIGINAL);
  if (!raw) raw = decodeBase64(t, sodium_base64_VARIANT_URLSAFE);
  if (!raw) return std::unexpected(raw.error().wrap("not valid base64"));
  if (raw->size() != 32) {
    size_t n = raw->size();
    sodium_memzero(raw->data(), raw->size());
    return fail("expected 32-byte key, got {}", n);
  }
  std::string hex(64 + 1, '\0');  // sodium writes a terminating NUL
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw->data()),
                 raw->size());
  hex.pop_back();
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

Result<OverlayAddr> parseOverlayAddr(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return fail("mesh: empty overlay IP");
  auto slash = t.find('/');
  if (slash == std::string_view::npos) {
    auto a = parseAddr(t);
    if (!a) return std::unexpected(a.error().wrap("mesh: bad overlay IP"));
    return a;
  }
  auto bad = [&](std::string why) {
    return fail("mesh: bad overlay prefix {}: {}", quotedSafe(t), why);
  };
  auto a = parseAddr(t.substr(0, slash));
  if (!a) return bad(a.error().message);
  std::string_view bits = t.substr(slash + 1);
  int64_t n = -1;
  if (!parseInt64(bits, &n) || bits.empty() || bits.size() > 3 || bits[0] == '+' ||
      bits[0] == '-' || (bits.size() > 1 && bits[0] == '0') || n < 0 || n > (a->v6 ? 128 : 32))
    return bad(fmt::format("bad prefix length {}", goQuote(bits)));
  return a;
}

}  // namespace vorby::mesh
