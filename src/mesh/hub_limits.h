// What a device takes from a hub, and the bounds on it. A hub's answers set
// timers, ports, addresses, file contents and URL paths here, so each value
// is checked before it is used or saved: a duration is brought into range, any
// other value out of range is refused with an error that names it. A hub
// keeps to the same bounds in what it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/plain_name.h"

namespace vorby::mesh {

// The range of every duration a hub names, in seconds. A timer of a few
// billion seconds overflows the clock, and one below a second spins.
inline constexpr int64_t kMinHubSeconds = 1;
inline constexpr int64_t kMaxHubSeconds = 24 * 60 * 60;
// A hub's duration brought into [kMinHubSeconds, kMaxHubSeconds]; 0 or less
// stays 0, which every caller reads as "the default".
int64_t clampHubSeconds(int64_t sec);

// The largest state file the loader reads; an answer that would make a larger
// one is refused, since a file the loader cannot read back loses the identity.
inline constexpr size_t kMaxStateFile = size_t{1} << 20;
// Names a hub gives the device (its id, its display name, its owner).
inline constexpr size_t kMaxHubName = 256;
// Any other text of an answer but the proxy's certificate (URLs, tokens, keys,
// addresses, schemes).
inline constexpr size_t kMaxHubText = 4096;
// The proxy's PEM certificate (a chain of a few certificates fits).
inline constexpr size_t kMaxProxyCA = 64 * 1024;
// Where overlay addresses lie: the shared address space of RFC 6598.
inline constexpr std::string_view kOverlayNet = "100.64.0.0/10";

// "<key> is <n> bytes, more than <max>" when value is longer than max.
Result<void> checkLength(std::string_view key, std::string_view value, size_t max);
// A proxy port: 0 (none) to 65535.
Result<void> checkProxyPort(int64_t port);
// An overlay address ("a.b.c.d", optionally with "/<bits>") inside
// kOverlayNet; an empty one passes (nothing to use).
Result<void> checkOverlayIP(std::string_view key, std::string_view value);

}  // namespace vorby::mesh
