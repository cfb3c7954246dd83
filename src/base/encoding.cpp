#include "base/encoding.h"

#include <sodium.h>

#include <string>

namespace vorby {

namespace {

int variantOf(Base64Alphabet a) {
  switch (a) {
    case Base64Alphabet::url:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Alphabet::urlUnpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    case Base64Alphabet::standard:
      break;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

// The variant that reads text: an unpadded alphabet's text may come padded.
int readVariantOf(Base64Alphabet a, std::string_view text) {
  if (a == Base64Alphabet::urlUnpadded && !text.empty() && text.back() == '=') {
    return sodium_base64_VARIANT_URLSAFE;
  }
  return variantOf(a);
}

}  // namespace

std::string toBase64(std::span<const uint8_t> bytes, Base64Alphabet alphabet) {
  const int variant = variantOf(alphabet);
  // The encoded length counts sodium's terminating NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.pop_back();
  return out;
}

std::string toBase64(std::string_view bytes, Base64Alphabet alphabet) {
  return toBase64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                  alphabet);
}

Result<std::string> fromBase64(std::string_view text, Base64Alphabet alphabet,
                               std::string_view ignore) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const std::string ignored(ignore);  // sodium reads it as a C string
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), ignore.empty() ? nullptr : ignored.c_str(), &len, &end,
                        readVariantOf(alphabet, text)) != 0 ||
      end != text.data() + text.size()) {
    const size_t at = end ? static_cast<size_t>(end - text.data()) : 0;
    sodium_memzero(out.data(), out.size());
    return fail("illegal base64 data at input byte {}", at);
  }
  out.resize(len);
  return out;
}

std::string toHex(std::span<const uint8_t> bytes) {
  std::string out(2 * bytes.size() + 1, '\0');  // and sodium's terminating NUL
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string toHex(std::string_view bytes) {
  return toHex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vorby
