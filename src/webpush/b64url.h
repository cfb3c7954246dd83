// The base64url form (RFC 4648 section 5, no padding) that Web Push uses for
// every key, salt and token it puts into JSON or HTTP headers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::webpush {

// Bytes to base64url without "=" padding.
std::string b64urlEncode(std::string_view bytes);

// base64url to bytes. Padding is accepted and ignored; a character outside
// the alphabet, or a length that no encoding has (4n+1), is an error
// "not valid base64url".
Result<std::string> b64urlDecode(std::string_view text);

}  // namespace vorby::webpush
