// Unpredictable bytes from the kernel (through libsodium): challenges and
// user handles.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vorby::webauthn {

inline std::vector<uint8_t> randomBytes(size_t n) {
  // Idempotent and thread-safe; libsodium wants it before its first use.
  if (sodium_init() < 0) std::abort();  // no randomness to be had: no challenge may go out
  std::vector<uint8_t> out(n);
  randombytes_buf(out.data(), out.size());
  return out;
}

}  // namespace vorby::webauthn
