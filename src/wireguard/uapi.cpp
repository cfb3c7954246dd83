/*
 * Turns configuration text into changes to a Machine in two phases. parseConfig() splits the text
 * into lines and hands each to the device parser or, once a public_key line has opened a section,
 * to the peer parser, collecting everything in a Config. applyConfig() then resolves all endpoints
 * through the bind, and only after that sets the private key, drops old peers if asked, and runs
 * applyPeer() for each section in order. Listen port and fwmark are not applied here but returned
 * to the caller.
 */
#include "wireguard/uapi.h"

#include <sodium.h>

#include <charconv>

namespace vorby::mesh::wg {
namespace {

// The whole string has to be the number: "12x" stops early and fails, as do an empty value, a
// leading space and an overflow such as 65536 for uint16_t. For unsigned types "-1" fails too.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes no value on purpose, since the value may be a private or preshared key that would end up
// in a log.
std::unexpected<Error> invalidLine(int lineNo, std::string_view key) {
  return failAs(ErrorKind::invalid, "wg config: line {}: invalid {}", lineNo, key);
}

std::unexpected<Error> unknownKey(int lineNo, std::string_view key) {
  return failAs(ErrorKind::invalid, "wg config: line {}: unknown key {}", lineNo, key);
}

Result<void> parseDeviceLine(Config& c, std::string_view key, std::string_view value, int lineNo) {
  if (key == "private_key") {
    auto k = parseHexKey(value);
    if (!k) return invalidLine(lineNo, key);
    // The conditional yields an optional key, which fills the outer optional either way. Zeros
    // leave the inner one empty, so applyConfig still calls setPrivateKey, with nothing in it;
    // without the line the outer one stays empty and the call is skipped.
    c.privateKey = sodium_is_zero(k->data(), k->size()) ? std::nullopt : k;
  } else if (key == "listen_port") {
    auto v = parseNumber<uint16_t>(value);
    if (!v) return invalidLine(lineNo, key);
    c.device.listenPort = *v;
  } else if (key == "fwmark") {
    auto v = parseNumber<uint32_t>(value);
    if (!v) return invalidLine(lineNo, key);
    c.device.fwmark = *v;
  } else if (key == "replace_peers") {
    // Flags can only be switched on: "false" is an error, not a way to say no.
    if (value != "true") return invalidLine(lineNo, key);
    c.replacePeers = true;
  } else {
    return unknownKey(lineNo, key);
  }
  return {};
}

Result<void> parsePeerLine(PeerConfig& p, std::string_view key, std::string_view value,
                           int lineNo) {
  auto bad = [&] { return invalidLine(lineNo, key); };
  if (key == "update_only") {
    if (value != "true") return bad();
    p.updateOnly = true;
  } else if (key == "remove") {
    if (value != "true") return bad();
    p.remove = true;
  } else if (key == "preshared_key") {
    auto k = parseHexKey(value);
    if (!k) return bad();
    p.presharedKey = *k;
  } else if (key == "endpoint") {
    // Copied into a string because value only points into the caller's text.
    p.endpoints.push_back({std::string(value), lineNo});
  } else if (key == "persistent_keepalive_interval") {
    auto v = parseNumber<uint16_t>(value);
    if (!v) return bad();
    p.persistentKeepaliveSeconds = *v;
  } else if (key == "replace_allowed_ips") {
    if (value != "true") return bad();
    p.replaceAllowedIps = true;
    // Drops the section's earlier prefixes, while the flag makes applyPeer clear those the machine
    // holds. Lines A, replace, B thus leave just B.
    p.allowedIps.clear();
  } else if (key == "allowed_ip") {
    auto prefix = Prefix::parse(value);
    if (!prefix) return bad();
    p.allowedIps.push_back(*prefix);
  } else if (key == "protocol_version") {
    // Checked but not stored, as 1 is the one version accepted.
    if (value != "1") return bad();
  } else {
    return unknownKey(lineNo, key);
  }
  return {};
}

void applyPeer(Machine& m, const PeerConfig& p, const Endpoint* endpoint, Time now, Output& out) {
  // Our own key is not a peer; its section is read and ignored.
  if (m.publicKey() == p.publicKey) return;
  // Tested before remove, and before addPeer, which would create the missing peer.
  if (p.updateOnly && !m.hasPeer(p.publicKey)) return;
  if (p.remove) {
    m.removePeer(p.publicKey);
    return;
  }
  m.addPeer(p.publicKey);
  if (p.presharedKey) m.setPresharedKey(p.publicKey, *p.presharedKey);
  if (endpoint) m.setEndpoint(p.publicKey, *endpoint);
  // Cleared before the new prefixes are added, or they would be lost with the old ones.
  if (p.replaceAllowedIps) m.clearAllowedIps(p.publicKey);
  for (const Prefix& prefix : p.allowedIps) m.addAllowedIp(p.publicKey, prefix);
  // Last, so that the keepalive it may send goes to the endpoint just set.
  if (p.persistentKeepaliveSeconds) {
    m.setPersistentKeepalive(now, p.publicKey, std::chrono::seconds(*p.persistentKeepaliveSeconds),
                             out);
  }
}

}  // namespace

std::optional<Key> parseHexKey(std::string_view hex) {
  Key k{};
  size_t len = 0;
  // The length is checked first, so a short or long value fails even if its digits are valid; len
  // then confirms that the digits filled the whole key.
  if (hex.size() != 64 ||
      sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != k.size()) {
    return std::nullopt;
  }
  return k;
}

Result<Config> parseConfig(std::string_view text) {
  Config config;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // On a last line without a newline nl is npos: substr takes the rest, and text becomes empty,
    // which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    // Removed before the test for an empty line, so that a bare "\r\n" ends the configuration too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return failAs(ErrorKind::invalid, "wg config: line {}: no '='", lineNo);
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "public_key") {
      auto k = parseHexKey(value);
      if (!k) return invalidLine(lineNo, key);
      // A repeated key opens another section rather than merging with the first; applyConfig works
      // through them in order.
      config.peers.push_back(PeerConfig{.publicKey = *k});
      continue;
    }
    // Once a section is open there is no way back: a device key after it is reported as unknown.
    auto r = config.peers.empty() ? parseDeviceLine(config, key, value, lineNo)
                                  : parsePeerLine(config.peers.back(), key, value, lineNo);
    if (!r) return std::unexpected(r.error());
  }
  return config;
}

Result<DeviceSettings> applyConfig(Machine& m, const Config& config, Time now, Bind& bind,
                                   Output& out) {
  // The one step that can still fail runs before anything changes.
  std::vector<std::optional<Endpoint>> endpoints(config.peers.size());
  for (size_t i = 0; i < config.peers.size(); ++i) {
    for (const auto& e : config.peers[i].endpoints) {
      auto ep = bind.parseEndpoint(e.text);
      if (!ep) return invalidLine(e.line, "endpoint");
      // Overwritten by each later line, so the last endpoint wins, yet the earlier ones had to
      // parse as well. This includes endpoints of sections that applyPeer will skip or remove.
      endpoints[i] = std::move(*ep);
    }
  }
  // Before the peers, because applyPeer compares each section's key with the public key that
  // follows from this one.
  if (config.privateKey) m.setPrivateKey(*config.privateKey);
  // Must precede the loop, or it would remove the peers just added.
  if (config.replacePeers) m.removeAllPeers();
  for (size_t i = 0; i < config.peers.size(); ++i) {
    applyPeer(m, config.peers[i], endpoints[i] ? &*endpoints[i] : nullptr, now, out);
  }
  return config.device;
}

Result<DeviceSettings> applyConfig(Machine& m, std::string_view text, Time now, Bind& bind,
                                   Output& out) {
  auto config = parseConfig(text);
  if (!config) return std::unexpected(config.error());
  return applyConfig(m, *config, now, bind, out);
}

}  // namespace vorby::mesh::wg
