/*
 * Turns a Range header and a body length into the one stretch to send, settling first whether the
 * header counts at all and only then whether the body can satisfy it.
 */
#include "hub/byte_range.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace vorby::hub {

namespace {

// Overflow and trailing text such as "12x" give nullopt, which the caller turns into the whole
// body.
std::optional<int64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

ByteRange parseByteRange(std::string_view h, int64_t size) {
  const ByteRange whole{ByteRange::Kind::whole, 0, size};
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return whole;
  std::string_view spec = h.substr(kUnit.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {ByteRange::Kind::unsatisfiable, 0, 0};
    // Of 10 bytes, "-3" gives first 7 and length 3, while "-20" is cut to all 10.
    int64_t len = std::min(*n, size);
    return {ByteRange::Kind::part, size - len, len};
  }
  auto first = number(a);
  if (!first) return whole;
  std::optional<int64_t> last;
  if (!b.empty()) {
    last = number(b);
    // Tested before the size, so "9-3" of a 5-byte body is ignored rather than unsatisfiable.
    if (!last || *last < *first) return whole;
  }
  if (*first >= size) return {ByteRange::Kind::unsatisfiable, 0, 0};
  // Here first < size, so size is at least 1; "4-99" of 10 bytes ends at 9, length 6.
  int64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {ByteRange::Kind::part, *first, end - *first + 1};
}

}  // namespace vorby::hub
