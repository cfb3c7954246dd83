// The process logger: one line per event on standard error, each beginning with
// the local date and time ("2026/12/15 04:06:27 ") and then an origin prefix such
// as "vorby: " or "vorby control: ". Thread-safe; each line is written with one
// write(2), so lines from different threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorby {

// Origin prefixes used across the program.
inline constexpr std::string_view kLogMain = "vorby: ";
inline constexpr std::string_view kLogControl = "vorby control: ";
inline constexpr std::string_view kLogPaneMap = "vorby panemap: ";
inline constexpr std::string_view kLogWG = "vorby-wg: ";
inline constexpr std::string_view kLogHub = "vorby hub: ";

// Writes one already-formatted line (without the date prefix or newline).
void logLine(std::string_view origin, std::string_view text);

template <class... Args>
void logf(std::string_view origin, fmt::format_string<Args...> f, Args&&... args) {
  logLine(origin, fmt::format(f, std::forward<Args>(args)...));
}

// Formats the local time as "YYYY/MM/DD HH:MM:SS " for a Unix time in seconds.
std::string logTimePrefix(long long unixSeconds);

// Redirects log lines (complete, with prefix and newline) to `sink` until the
// returned guard is destroyed. For tests; not meant to be nested across threads.
class LogCapture {
 public:
  explicit LogCapture(std::function<void(std::string_view)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace vorby
