// The one check for an id that a URL path and a file name carry (a session
// id between a device and its hub): both sides must agree on it exactly, or
// one would send what the other refuses.
#pragma once

#include <string_view>

namespace vorby {

// 1 to 128 letters, digits, '-', '_' and '.', but not "." or "..", so that it
// names one path segment (and one file) of its own.
bool isPlainName(std::string_view id);

}  // namespace vorby
