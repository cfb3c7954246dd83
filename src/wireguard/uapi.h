// The device's configuration in WireGuard's cross-platform text form: one
// key=value per line, device keys first, then a section per peer opened by
// its public_key line, ended by an empty line or the end of the text. Keys
// are hex. Errors name the key and the line, never a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "wireguard/bind.h"
#include "wireguard/machine.h"

namespace vorby::mesh::wg {

// What the text sets outside the machine.
struct DeviceSettings {
  std::optional<uint16_t> listenPort;
  std::optional<uint32_t> fwmark;
};

// Applies each line in turn (endpoints parsed by the bind); on an error the
// lines before it stay applied.
Result<DeviceSettings> applyConfig(Machine& m, std::string_view text, Time now, Bind& bind,
                                   Output& out);

// 64 hex digits to a key.
std::optional<Key> parseHexKey(std::string_view hex);

}  // namespace vorby::mesh::wg
