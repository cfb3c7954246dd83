/*
 * Seals and opens single-record push bodies and checks the keys they depend on. Both directions
 * meet in deriveKeys, which turns an ECDH secret, the auth secret, the two public keys and the
 * salt into the AES key and nonce, and in gcm, which runs the cipher. The encryptor writes salt,
 * record size, key length and its public key in front of the ciphertext; the decryptor reads them
 * back from the same offsets, so a layout change must be made on both sides.
 */
#include "webpush/message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "webpush/b64url.h"

namespace vorby::webpush {
namespace {

// Salt, 4-byte record size, 1-byte key length and the sender's point: 16 + 4 + 1 + 65 = 86 bytes.
constexpr size_t kHeaderBytes = kSaltBytes + 4 + 1 + kP256PublicBytes;
constexpr size_t kTagBytes = 16;

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// HKDF-Expand (RFC 5869) for at most one block of output, all this needs.
std::string hkdfExpand(std::string_view prk, std::string info, size_t len) {
  // The counter byte of HKDF's first block. SHA-256 yields 32 bytes, so a len above 32 would come
  // back short, without an error.
  info += '\x01';
  return hmacSha256(prk, info).substr(0, len);
}

struct Keys {
  std::string cek;    // 16 bytes
  std::string nonce;  // 12 bytes
};

// RFC 8291 section 3.4 then RFC 8188 section 2.2: the content key and nonce
// for one message, from the ECDH secret, the auth secret, both public keys
// (receiver's first) and the salt.
Keys deriveKeys(std::string_view ecdh, std::string_view auth, std::string_view uaPublic,
                std::string_view asPublic, std::string_view salt) {
  // HKDF-Extract is a plain HMAC with the salt as its key: here the auth secret, and further down
  // the message salt.
  std::string prkKey = hmacSha256(auth, ecdh);
  // The zero byte is part of the info string and has to be appended by hand, because building a
  // std::string from a literal stops at its terminator.
  std::string keyInfo = std::string("WebPush: info") + '\0';
  keyInfo += uaPublic;
  keyInfo += asPublic;
  std::string ikm = hkdfExpand(prkKey, keyInfo, 32);
  std::string prk = hmacSha256(salt, ikm);
  return {hkdfExpand(prk, std::string("Content-Encoding: aes128gcm") + '\0', 16),
          hkdfExpand(prk, std::string("Content-Encoding: nonce") + '\0', 12)};
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Runs AES-128-GCM one way or the other. Encrypting returns the ciphertext with the tag appended
// and ignores `tag`; decrypting takes the ciphertext and the tag separately and returns plaintext
// only once the tag has matched.
Result<std::string> gcm(bool encrypt, const Keys& k, std::string_view in, std::string_view tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  std::string out(in.size() + (encrypt ? kTagBytes : 0), '\0');
  int len = 0, fin = 0;
  if (!c ||
      EVP_CipherInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, u(k.cek), u(k.nonce), encrypt) != 1 ||
      EVP_CipherUpdate(c.get(), u(out), &len, u(in), int(in.size())) != 1)
    return fail("aes-gcm: OpenSSL failed");
  // The expected tag has to be set before the final call, since that is where OpenSSL compares it.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes),
                                      const_cast<char*>(tag.data())) != 1)
    return fail("aes-gcm: OpenSSL failed");
  if (EVP_CipherFinal_ex(c.get(), u(out) + len, &fin) != 1) return fail("decryption failed");
  // The tag exists only after the final call. GCM output is as long as its input, so the tag goes
  // at offset in.size(), into the 16 bytes reserved above.
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), u(out) + in.size()) != 1)
    return fail("aes-gcm: OpenSSL failed");
  return out;
}

// The limit is the unpadded base64 length plus 4: 87 + 4 = 91 characters for a 65-byte point, 22 +
// 4 = 26 for a 16-byte secret. It bounds the text only, so callers still check the decoded size.
Result<std::string> decodeKey(std::string_view name, std::string_view text, size_t rawBytes) {
  // Generous against padding and line ends, far below anything that costs.
  if (text.size() > (rawBytes * 4 + 2) / 3 + 4)
    return failAs(ErrorKind::tooLarge, "{}: oversize ({} characters)", name, text.size());
  auto raw = b64urlDecode(text);
  if (!raw) return failAs(ErrorKind::invalid, "{}: {}", name, raw.error().message);
  return raw;
}

}  // namespace

Result<SubscriptionKeys> parseSubscriptionKeys(std::string_view p256dh, std::string_view auth) {
  auto point = decodeKey("p256dh", p256dh, kP256PublicBytes);
  if (!point) return std::unexpected(point.error());
  // The key object is built only to validate the point and is then dropped; the result carries the
  // raw bytes.
  if (auto k = P256Key::fromPublic(*point); !k) return wrapErr(k, "p256dh");
  auto secret = decodeKey("auth", auth, kAuthSecretBytes);
  if (!secret) return std::unexpected(secret.error());
  if (secret->size() != kAuthSecretBytes)
    return failAs(ErrorKind::invalid, "auth: want 16 bytes, got {}", secret->size());
  return SubscriptionKeys{std::move(*point), std::move(*secret)};
}

Result<std::string> encryptMessage(std::string_view plaintext, const SubscriptionKeys& to,
                                   const EncryptOptions& options) {
  if (plaintext.size() > kMaxPlaintext)
    return failAs(ErrorKind::tooLarge, "payload too large: {} bytes (at most {})", plaintext.size(),
                  kMaxPlaintext);
  // SubscriptionKeys is a plain struct that can be filled without parseSubscriptionKeys, so both
  // keys are checked again here.
  auto receiver = P256Key::fromPublic(to.p256dh);
  if (!receiver) return wrapErr(receiver, "p256dh");
  if (to.auth.size() != kAuthSecretBytes)
    return failAs(ErrorKind::invalid, "auth: want 16 bytes, got {}", to.auth.size());
  std::string salt = options.salt;
  if (salt.empty()) {
    salt.resize(kSaltBytes);
    if (RAND_bytes(u(salt), int(salt.size())) != 1) return fail("salt: OpenSSL random failed");
  } else if (salt.size() != kSaltBytes) {
    return failAs(ErrorKind::invalid, "salt: want 16 bytes, got {}", salt.size());
  }
  auto sender = options.senderPrivate.empty() ? P256Key::generate()
                                              : P256Key::fromPrivate(options.senderPrivate);
  if (!sender) return wrapErr(sender, "sender key");
  auto ecdh = sender->agree(*receiver);
  if (!ecdh) return std::unexpected(ecdh.error());
  // The receiver's point goes first, as in decryptMessage. Swapping the two on one side would give
  // different keys and a tag mismatch.
  Keys keys = deriveKeys(*ecdh, to.auth, to.p256dh, sender->publicBytes(), salt);
  // One record, the last: its padding is the single delimiter 0x02.
  std::string padded(plaintext);
  padded += '\x02';
  auto sealed = gcm(true, keys, padded, {});
  if (!sealed) return std::unexpected(sealed.error());
  std::string body = salt;
  // Big-endian record size: 4096 is 0x1000, written as the bytes 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8) body += char((kRecordSize >> shift) & 0xff);
  body += char(kP256PublicBytes);
  body += sender->publicBytes();
  body += *sealed;
  return body;
}

Result<std::string> decryptMessage(std::string_view body, const P256Key& receiver,
                                   std::string_view auth) {
  // 21 bytes are enough to read the salt, the record size and the key length; the full 86 are
  // checked once the key length is known to be 65.
  if (body.size() < kSaltBytes + 5) return fail("truncated header");
  std::string_view salt = body.substr(0, kSaltBytes);
  uint32_t rs = 0;
  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the higher
  // bits.
  for (size_t i = 0; i < 4; ++i) rs = (rs << 8) | uint8_t(body[kSaltBytes + i]);
  size_t idlen = uint8_t(body[kSaltBytes + 4]);
  if (idlen != kP256PublicBytes) return fail("key id is not a P-256 point");
  if (body.size() < kHeaderBytes) return fail("truncated header");
  auto sender = P256Key::fromPublic(body.substr(kSaltBytes + 5, idlen));
  if (!sender) return fail("key id is not a P-256 point");
  // RFC 8188 section 2: a record holds at least one byte and the 16-byte tag.
  if (rs < kTagBytes + 2) return fail("record size {} too small", rs);
  std::string_view record = body.substr(kHeaderBytes);
  if (record.size() > rs) return fail("more than one record");
  // Also keeps the subtraction of kTagBytes below from wrapping around on a record shorter than
  // the tag.
  if (record.size() < kTagBytes + 1) return fail("decryption failed");
  auto ecdh = receiver.agree(*sender);
  if (!ecdh) return std::unexpected(ecdh.error());
  Keys keys = deriveKeys(*ecdh, auth, receiver.publicBytes(), sender->publicBytes(), salt);
  auto plain = gcm(false, keys, record.substr(0, record.size() - kTagBytes),
                   record.substr(record.size() - kTagBytes));
  if (!plain) return std::unexpected(plain.error());
  while (!plain->empty() && plain->back() == '\0') plain->pop_back();
  // Zeros after the delimiter are padding and are gone by now, so the last byte left must be 0x02.
  // Zeros that end the message itself sit before the delimiter and survive. Nothing left means the
  // record was all zeros.
  if (plain->empty() || plain->back() != '\x02') return fail("bad padding");
  plain->pop_back();
  return plain;
}

}  // namespace vorby::webpush
