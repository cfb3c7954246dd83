// The base folder owns what every other folder uses and that touches no
// operating system: errors as values (this header), the log (log.h), text and
// UTF-8 helpers (text.h, display_safe.h), JSON reading and writing within
// limits (json_depth.h, json_exact.h, json_text.h), RFC 3339 times
// (rfc3339.h), the terminal's language (lang.h), shared budgets and failure
// notices (budget.h, failure_notice.h) and thread start-up (thread.h). It
// calls only the standard library, fmt and nlohmann/json; every folder may
// call it.
//
// Errors as values. Every fallible function returns Result<T>; an Error carries
// a message that callers wrap with their own context ("save state: disk full"),
// the way a stack of causes reads from outside in, and a kind that says what
// the caller can do about it, so that the edge (an HTTP answer, an exit
// status) is chosen in one place instead of through flags beside the error.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorby {

enum class ErrorKind {
  internal,     // a fault of this program or of the machine below it
  notFound,     // the thing asked for does not exist
  invalid,      // the request itself is wrong
  conflict,     // the request clashes with the state things are in
  unavailable,  // a service this depends on cannot be reached now
  tooLarge,     // the input passed a size limit
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::internal;

  // Returns a new error reading "context: message", of the same kind.
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error{fmt::format("{}: {}", context, message), kind};
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds an unexpected Error from a fmt format string.
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

// The same with a kind.
template <class... Args>
[[nodiscard]] std::unexpected<Error> failAs(ErrorKind kind, fmt::format_string<Args...> f,
                                            Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...), kind});
}

// Propagates an error with context: `return wrapErr(r, "load state")`.
template <class T>
[[nodiscard]] std::unexpected<Error> wrapErr(const Result<T>& r, std::string_view context) {
  return std::unexpected(r.error().wrap(context));
}

}  // namespace vorby
