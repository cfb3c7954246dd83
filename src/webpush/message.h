// Message encryption for Web Push (RFC 8291) in the aes128gcm content coding
// (RFC 8188): the sender makes an ephemeral P-256 key and a random salt, agrees
// a secret with the browser's subscription key (p256dh), mixes in the
// subscription's 16-byte auth secret, and sends one AES-128-GCM record whose
// header carries the salt, the record size and its own public key. The body
// is all a push service relays; only the browser can read it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "webpush/p256.h"

namespace vorby::webpush {

inline constexpr size_t kAuthSecretBytes = 16;
inline constexpr size_t kSaltBytes = 16;
// The record size the sender writes (RFC 8291 section 4 lets one record carry
// the whole message; 4096 is what browsers and the RFC's example use).
inline constexpr uint32_t kRecordSize = 4096;
// Push services take bodies of at most 4096 bytes (RFC 8030 section 7.2
// leaves it to them; every major one holds to 4096). The header (86 bytes),
// the padding delimiter and the GCM tag leave this much for the plaintext.
inline constexpr size_t kMaxPlaintext = 4096 - 86 - 1 - 16;

// A browser's push subscription keys, raw bytes (decoded from the base64url
// of PushSubscription.getKey).
struct SubscriptionKeys {
  std::string p256dh;  // 65-byte uncompressed P-256 point
  std::string auth;    // 16 bytes
};

// Decodes and checks the base64url keys of a subscription: p256dh must be an
// uncompressed point on P-256, auth exactly 16 bytes. Errors name the key:
// "p256dh: want 65 bytes (an uncompressed P-256 point), got N",
// "p256dh: not a point on P-256", "auth: want 16 bytes, got N",
// "p256dh: not valid base64url". Oversize texts are refused before decoding.
Result<SubscriptionKeys> parseSubscriptionKeys(std::string_view p256dh, std::string_view auth);

// What the sender may fix for a reproducible message (tests); left empty, each
// is drawn fresh for every message, as it must be.
struct EncryptOptions {
  std::string salt;           // 16 bytes
  std::string senderPrivate;  // 32-byte P-256 scalar of the ephemeral key
};

// The aes128gcm body of one push message carrying plaintext to the
// subscription. Errors: bad keys (as parseSubscriptionKeys says), a bad
// injected salt or key, "payload too large: N bytes (at most 3993)".
Result<std::string> encryptMessage(std::string_view plaintext, const SubscriptionKeys& to,
                                   const EncryptOptions& options = {});

// The receiving side (a browser; here the stand-in push service of tests):
// the plaintext of an aes128gcm body for the subscription whose private key
// is `receiver` and whose auth secret is `auth`. Errors: "truncated header",
// "key id is not a P-256 point", "record size N too small",
// "more than one record", "decryption failed" (wrong keys or tampered bytes),
// "bad padding".
Result<std::string> decryptMessage(std::string_view body, const P256Key& receiver,
                                   std::string_view auth);

}  // namespace vorby::webpush
