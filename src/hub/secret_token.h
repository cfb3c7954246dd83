// The hub's secrets that people and devices hold (session cookies, access
// tokens, mesh tokens, poll tokens, sign-up links, connection codes): made
// from the system's random source, handed out once, and kept only as their
// SHA-256. A stolen database or backup then yields no usable credential, and
// a lookup by hash never compares secret text byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace vorby::hub {

// SHA-256 of a secret, 32 raw bytes, the form stored and looked up.
using TokenHash = std::string;

// A fresh secret: `prefix` then 32 random bytes in unpadded base64url (256
// bits), so it travels in URLs, headers and cookies unescaped. The prefix
// says what the secret is for ("vorby_pat_" …), for people and for secret
// scanners; it carries no entropy.
std::string newSecret(std::string_view prefix);

TokenHash hashSecret(std::string_view secret);

// Constant-time equality of two hashes (different lengths are unequal).
bool sameHash(std::string_view a, std::string_view b);

// A connection code for `vorby connect HOST/CODE`: 10 symbols of Crockford's
// base32 (50 bits) as "XXXXX-XXXXX", typed by people, so without letters
// that read alike. Codes are single use and short-lived, which is what makes
// 50 bits enough together with the hub's attempt limits.
std::string newConnectionCode();

// The code as people may type it, reduced to its canonical form before it is
// hashed: case folded, dashes and spaces dropped, O read as 0 and I or L as
// 1. Empty when the text cannot be a code (a foreign symbol, a wrong length).
std::string canonicalConnectionCode(std::string_view typed);

}  // namespace vorby::hub
