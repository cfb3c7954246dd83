// base64url (RFC 4648 section 5), the encoding of every binary field in
// WebAuthn's JSON forms. Encoding writes no padding, as browsers do;
// decoding takes it with or without padding, and nothing else: no white
// space, no characters of the standard alphabet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorby::webauthn {

std::string base64url(std::span<const uint8_t> bytes);
inline std::string base64url(std::string_view text) {
  return base64url(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Errors (kind invalid): "not base64url".
Result<std::vector<uint8_t>> fromBase64url(std::string_view text);

}  // namespace vorby::webauthn
