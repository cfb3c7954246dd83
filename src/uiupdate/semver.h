// Version numbers of UI trees: major.minor.patch, compared numerically.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorby::uiupdate {

struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Semver&) const = default;
};

// Reads "1.2.3" after trimming white space and one leading "v". A pre-release
// or build part ("-beta", "+build") is ignored, so 1.2.3-beta reads as 1.2.3.
// Exactly three decimal numbers (leading zeros allowed); anything else, a
// number too large for 64 bits included, is no version.
std::optional<Semver> parseSemver(std::string_view text);

// True only when both texts are versions and a is strictly greater than b.
bool semverGt(std::string_view a, std::string_view b);

}  // namespace vorby::uiupdate
