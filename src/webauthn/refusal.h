// What this library answers when it refuses input: an error of kind invalid,
// since every refusal here is about what a browser or an authenticator sent.
#pragma once

#include "base/error.h"

namespace vorby::webauthn {

template <class... Args>
[[nodiscard]] std::unexpected<Error> refuse(fmt::format_string<Args...> f, Args&&... args) {
  return failAs(ErrorKind::invalid, f, std::forward<Args>(args)...);
}

}  // namespace vorby::webauthn
