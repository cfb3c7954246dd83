// Errors as values. Every fallible function returns Result<T>; an Error carries
// a message that callers wrap with their own context ("save state: disk full"),
// the way a stack of causes reads from outside in.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorby {

struct Error {
  std::string message;

  // Returns a new error reading "context: message".
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error{fmt::format("{}: {}", context, message)};
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds an unexpected Error from a fmt format string.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

// Propagates an error with context: `return wrapErr(r, "load state")`.
template <class T>
[[nodiscard]] std::unexpected<Error> wrapErr(const Result<T>& r, std::string_view context) {
  return std::unexpected(r.error().wrap(context));
}

}  // namespace vorby
