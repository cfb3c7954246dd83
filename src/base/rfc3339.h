// RFC 3339 timestamps as Claude Code writes them ("2025-06-01T10:20:30.123Z"),
// also with offsets ("+02:00") and any number of fractional digits (up to 9
// are kept). Parsing is strict: an upper-case "T" and "Z", two-digit fields in
// range, and nothing after the zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorby {

// Nanoseconds since the Unix epoch, or nullopt when the text does not parse
// or the time lies outside what int64_t nanoseconds hold (years 1677 to 2262).
std::optional<int64_t> parseRFC3339(std::string_view s);

// Formats a Unix time in milliseconds as UTC "2006-01-02T15:04:05.000Z".
std::string formatRFC3339Millis(int64_t unixMs);

}  // namespace vorby
