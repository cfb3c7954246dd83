#include "webauthn/base64url.h"

#include <sodium.h>

#include "webauthn/refusal.h"

namespace vorby::webauthn {

std::string base64url(std::span<const uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL sodium writes
  return out;
}

Result<std::vector<uint8_t>> fromBase64url(std::string_view text) {
  const bool padded = !text.empty() && text.back() == '=';
  const int variant =
      padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    return refuse("not base64url");
  }
  out.resize(len);
  return out;
}

}  // namespace vorby::webauthn
