// Base64 (RFC 4648) and hex over libsodium, whose coders run in constant time
// for the data they are given, so keys and signatures pass through them
// without leaking by timing what they hold.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby {

enum class Base64Alphabet {
  standard,  // "+/", as in MIME, WireGuard keys, HTTP headers
  url,       // "-_", for URLs and file names
  // "-_" without "=" padding, as WebAuthn and Web Push write every binary
  // field; reading takes the padded form too.
  urlUnpadded,
};

// Padded base64 of the bytes.
std::string toBase64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard);
std::string toBase64(std::span<const uint8_t> bytes,
                     Base64Alphabet alphabet = Base64Alphabet::standard);

// The bytes of padded base64 in one alphabet, skipping the characters of
// `ignore` wherever they stand (say "\r\n" for text broken into lines). The
// error names the first byte that could not be read: "illegal base64 data at
// input byte 4". What was decoded before a failure is wiped, since it may be
// part of a key.
Result<std::string> fromBase64(std::string_view text,
                               Base64Alphabet alphabet = Base64Alphabet::standard,
                               std::string_view ignore = {});

// Two lower-case hex digits per byte.
std::string toHex(std::string_view bytes);
std::string toHex(std::span<const uint8_t> bytes);

}  // namespace vorby
