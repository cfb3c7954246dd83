#include "wireguard/uapi.h"

#include <sodium.h>

#include <charconv>

namespace vorby::mesh::wg {
namespace {

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Key> parseHexKey(std::string_view hex) {
  Key k{};
  size_t len = 0;
  if (hex.size() != 64 ||
      sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != k.size()) {
    return std::nullopt;
  }
  return k;
}

Result<DeviceSettings> applyConfig(Machine& m, std::string_view text, Time now, Bind& bind,
                                   Output& out) {
  DeviceSettings settings;
  std::optional<Key> peer;  // the peer section being read, if any
  bool skipPeer = false;    // lines of a peer that is not (or no longer) there
  bool peerIsNew = false;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return failAs(ErrorKind::invalid, "wg config: line {}: no '='", lineNo);
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    auto bad = [&] {
      return failAs(ErrorKind::invalid, "wg config: line {}: invalid {}", lineNo, key);
    };

    if (key == "public_key") {
      peer = parseHexKey(value);
      if (!peer) return bad();
      skipPeer = false;
      // Our own key is not a peer; its lines are read and ignored.
      if (m.publicKey() == *peer) skipPeer = true;
      peerIsNew = !m.hasPeer(*peer);
      if (!skipPeer) m.addPeer(*peer);
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        auto k = parseHexKey(value);
        if (!k) return bad();
        m.setPrivateKey(sodium_is_zero(k->data(), k->size()) ? std::nullopt : k);
      } else if (key == "listen_port") {
        auto v = parseNumber<uint16_t>(value);
        if (!v) return bad();
        settings.listenPort = *v;
      } else if (key == "fwmark") {
        auto v = parseNumber<uint32_t>(value);
        if (!v) return bad();
        settings.fwmark = *v;
      } else if (key == "replace_peers") {
        if (value != "true") return bad();
        m.removeAllPeers();
      } else {
        return failAs(ErrorKind::invalid, "wg config: line {}: unknown key {}", lineNo, key);
      }
      continue;
    }
    if (key == "update_only") {
      if (value != "true") return bad();
      // The peer was added on its public_key line; one that did not exist
      // before is taken back.
      if (peerIsNew && !skipPeer) {
        m.removePeer(*peer);
        skipPeer = true;
      }
      continue;
    }
    if (skipPeer) continue;
    if (key == "remove") {
      if (value != "true") return bad();
      m.removePeer(*peer);
      skipPeer = true;
    } else if (key == "preshared_key") {
      auto k = parseHexKey(value);
      if (!k) return bad();
      m.setPresharedKey(*peer, *k);
    } else if (key == "endpoint") {
      auto ep = bind.parseEndpoint(value);
      if (!ep) return bad();
      m.setEndpoint(*peer, *ep);
    } else if (key == "persistent_keepalive_interval") {
      auto v = parseNumber<uint16_t>(value);
      if (!v) return bad();
      m.setPersistentKeepalive(now, *peer, std::chrono::seconds(*v), out);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad();
      m.clearAllowedIps(*peer);
    } else if (key == "allowed_ip") {
      auto p = Prefix::parse(value);
      if (!p) return bad();
      m.addAllowedIp(*peer, *p);
    } else if (key == "protocol_version") {
      if (value != "1") return bad();
    } else {
      return failAs(ErrorKind::invalid, "wg config: line {}: unknown key {}", lineNo, key);
    }
  }
  return settings;
}

}  // namespace vorby::mesh::wg
