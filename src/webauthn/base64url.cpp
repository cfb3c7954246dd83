/*
 * Converts bytes to base64url text and back through the shared base64 routines; a failed decode
 * gives one fixed refusal, without saying what was wrong.
 */
#include "webauthn/base64url.h"

#include "base/encoding.h"
#include "webauthn/refusal.h"

namespace vorby::webauthn {

std::string base64url(std::span<const uint8_t> bytes) {
  return toBase64(bytes, Base64Alphabet::urlUnpadded);
}

Result<std::vector<uint8_t>> fromBase64url(std::string_view text) {
  auto bytes = fromBase64(text, Base64Alphabet::urlUnpadded);
  if (!bytes) return refuse("not base64url");
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace vorby::webauthn
