// P-256 keys as Web Push carries them: a public key is the 65-byte
// uncompressed point (0x04 || X || Y, SEC 1 section 2.3.3), a private key the
// 32-byte big-endian scalar. Everything is done by OpenSSL 3; a key that comes
// from outside (a browser's subscription, a VAPID header) is checked to be a
// point on the curve before it is used.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vorby::webpush {

inline constexpr size_t kP256PublicBytes = 65;
inline constexpr size_t kP256PrivateBytes = 32;

// One P-256 key, public only or with its private half. Immutable once made,
// so it may be shared by threads.
class P256Key {
 public:
  // A fresh key pair from OpenSSL's random source.
  static Result<P256Key> generate();
  // A key pair from its 32-byte scalar (the public point is computed).
  // Errors: "private key: want 32 bytes, got N", "private key: not a valid P-256 scalar".
  static Result<P256Key> fromPrivate(std::string_view scalar);
  // A public key from its 65-byte uncompressed point.
  // Errors: "want 65 bytes (an uncompressed P-256 point), got N",
  // "not an uncompressed point", "not a point on P-256".
  static Result<P256Key> fromPublic(std::string_view point);
  // A key pair from a PEM "PRIVATE KEY" (PKCS #8) text, as toPem writes it.
  static Result<P256Key> fromPem(std::string_view pem);

  const std::string& publicBytes() const { return public_; }
  bool hasPrivate() const { return hasPrivate_; }
  // The private scalar (32 bytes); empty for a public-only key.
  std::string privateBytes() const;
  // PKCS #8 PEM of the private key; empty for a public-only key.
  std::string toPem() const;

  // The ECDH shared secret (the peer point's X coordinate, 32 bytes).
  Result<std::string> agree(const P256Key& peer) const;
  // An ECDSA P-256 / SHA-256 signature of data in the JWS form: r || s, 64 bytes.
  Result<std::string> signJws(std::string_view data) const;
  // Whether sig (r || s, 64 bytes) is this key's signature of data.
  bool verifyJws(std::string_view data, std::string_view sig) const;

  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const;
  };
  std::shared_ptr<EVP_PKEY> pkey_;
  std::string public_;
  bool hasPrivate_ = false;
};

// The VAPID key of this program, kept at path as a PEM file of mode 0600 in a
// private folder (sys::makePrivateDir): read when it exists, made and saved
// when it does not. A file that is there but does not hold a P-256 key is an
// error, never silently replaced (the push services know the old public key).
Result<P256Key> loadOrCreateKey(const std::string& path);

}  // namespace vorby::webpush
