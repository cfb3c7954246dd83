#include "hub/secret_token.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/encoding.h"

namespace vorby::hub {

namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kCodeSymbols = 10;

}  // namespace

std::string newSecret(std::string_view prefix) {
  std::array<unsigned char, 32> raw;
  randombytes_buf(raw.data(), raw.size());
  std::string out(prefix);
  out += toBase64(std::span<const uint8_t>(raw), Base64Alphabet::urlUnpadded);
  sodium_memzero(raw.data(), raw.size());
  return out;
}

TokenHash hashSecret(std::string_view secret) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> h;
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size());
  return TokenHash(reinterpret_cast<const char*>(h.data()), h.size());
}

bool sameHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newConnectionCode() {
  std::string out;
  for (size_t i = 0; i < kCodeSymbols; ++i) {
    if (i == kCodeSymbols / 2) out += '-';
    out += kCrockford[randombytes_uniform(static_cast<uint32_t>(kCrockford.size()))];
  }
  return out;
}

std::string canonicalConnectionCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    if (kCrockford.find(c) == std::string_view::npos) return {};
    out += c;
    if (out.size() > kCodeSymbols) return {};
  }
  return out.size() == kCodeSymbols ? out : std::string();
}

}  // namespace vorby::hub
