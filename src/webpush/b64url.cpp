/*
 * Fixes both directions to the unpadded URL alphabet and reduces a decoding failure to one message
 * that callers can prefix.
 */
#include "webpush/b64url.h"

#include "base/encoding.h"

namespace vorby::webpush {

std::string b64urlEncode(std::string_view bytes) {
  return toBase64(bytes, Base64Alphabet::urlUnpadded);
}

Result<std::string> b64urlDecode(std::string_view text) {
  auto bytes = fromBase64(text, Base64Alphabet::urlUnpadded);
  if (!bytes) return fail("not valid base64url");
  return bytes;
}

}  // namespace vorby::webpush
