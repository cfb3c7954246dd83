// The device's configuration in WireGuard's cross-platform text form: one
// key=value per line, device keys first, then a section per peer opened by
// its public_key line, ended by an empty line or the end of the text. Keys
// are hex. Errors name the key and the line, never a value.
//
// The text is read whole into a Config first and only then applied, so a
// text with a bad line anywhere changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wireguard/bind.h"
#include "wireguard/machine.h"

namespace vorby::mesh::wg {

// What the text sets outside the machine.
struct DeviceSettings {
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
};

// One peer section, as the net of its lines: a later line of the same key
// wins, and replace_allowed_ips drops the allowed_ip lines before it.
struct PeerConfig {
  Key publicKey{};
  bool remove = false;      // lines after remove=true are read but change nothing
  bool updateOnly = false;  // the section is ignored when the peer does not exist yet
  std::optional<Key> presharedKey;
  // Endpoints as written, with their lines: only the bind can parse them.
  // Each must parse; the last one is set.
  struct EndpointLine {
    std::string text;
    int line = 0;
  };
  std::vector<EndpointLine> endpoints;
  std::optional<uint16_t> persistentKeepaliveSeconds;
  bool replaceAllowedIps = false;
  std::vector<Prefix> allowedIps;
};

struct Config {
  // Set when the text has a private_key line; a key of zeros clears it.
  std::optional<std::optional<Key>> privateKey;
  DeviceSettings device;
  bool replacePeers = false;
  std::vector<PeerConfig> peers;  // in the text's order: a key may appear more than once
};

// Reads the text up to its first empty line; touches nothing.
Result<Config> parseConfig(std::string_view text);

// Applies a parsed configuration. Endpoints are parsed by the bind before
// anything changes, so an endpoint the bind refuses leaves the machine as it was.
Result<DeviceSettings> applyConfig(Machine& m, const Config& config, Time now, Bind& bind,
                                   Output& out);

// parseConfig, then applyConfig: all of the text or none of it.
Result<DeviceSettings> applyConfig(Machine& m, std::string_view text, Time now, Bind& bind,
                                   Output& out);

// 64 hex digits to a key.
std::optional<Key> parseHexKey(std::string_view hex);

}  // namespace vorby::mesh::wg
