#include "uiupdate/semver.h"

#include <charconv>

#include "base/text.h"

namespace vorby::uiupdate {

std::optional<Semver> parseSemver(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

bool semverGt(std::string_view a, std::string_view b) {
  auto va = parseSemver(a), vb = parseSemver(b);
  return va && vb && *va > *vb;
}

}  // namespace vorby::uiupdate
