// The hub's WireGuard identity: an X25519 key pair that every device holds
// the public half of (`cloud_public_key`) and checks the hub against. It
// lives in the data folder as `wg genkey` writes a key (the private key in
// standard base64, one line), mode 0600. It is made once and then only read:
// a new key would cut off every enrolled device, so a file that cannot be
// read as a key is an error, never replaced.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vorby::hub {

struct HubKey {
  std::array<uint8_t, 32> privateKey{};
  std::array<uint8_t, 32> publicKey{};
  std::string publicBase64;  // standard base64, as devices are handed it
};

// The key file's name in the data folder.
inline constexpr const char* kHubKeyFile = "wireguard.key";

// Reads the key at path, or, when there is no file, makes one and writes it
// there. Two hubs starting at once on one folder agree on one key: the file
// is linked into place only if absent, after it was written whole.
Result<HubKey> loadOrMakeHubKey(const std::string& path);

}  // namespace vorby::hub
