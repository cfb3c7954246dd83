#include "base/thread.h"

#include <cctype>
#include <string>

namespace vorby {

std::unexpected<Error> threadStartError(const std::system_error& e) {
  // The OS text starts with a capital ("Resource temporarily unavailable");
  // ours read on after a colon.
  std::string why = e.code().message();
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return failAs(ErrorKind::unavailable, "cannot start a thread: {}", why);
}

}  // namespace vorby
