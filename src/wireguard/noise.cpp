/*
 * Builds and checks the two messages of the WireGuard key agreement on top of OpenSSL's BLAKE2s
 * and libsodium's X25519 and AEAD calls. Both sides run the same transcript: a chain key that
 * absorbs the DH results and a hash that absorbs what has been sent, so any difference between
 * them makes an AEAD tag fail. createInitiation leaves its chain key and hash in InitiatorState,
 * which consumeResponse later needs; consumeInitiation leaves the same two values in
 * ReceivedInitiation for createResponse. Both paths then meet in mixResponse and split, which
 * yield the session keys. The library handles live in one lazily built object shared by all calls.
 */
#include "wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vorby::mesh::wg {
namespace {

// Both strings are hashed into the starting state, so a change to a single character makes
// handshakes with other implementations fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The view's length leaves out the terminating NUL, so only the visible characters are hashed. The
// result points into s and owns nothing.
Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A primitive that fails on valid input means a broken OpenSSL or libsodium
// installation, which no caller could recover from.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "wireguard: %s\n", what);
  std::abort();
}

// The algorithms are fetched once.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* keyed = nullptr;
  EVP_MAC* hmac = nullptr;
  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    keyed = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!blake2s || !keyed || !hmac || sodium_init() < 0) {
      fatal("BLAKE2s or libsodium unavailable");
    }
  }
};

// A function-local static is built on first use, and C++ makes that thread-safe. It also lets
// initialChainKey() and initialHash() hash without depending on the initialisation order of
// globals.
const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// N is both the buffer size and the length the MAC must report. For BLAKE2SMAC the caller
// therefore has to pass a matching size parameter, or the len == N test ends in fatal().
template <size_t N>
std::array<uint8_t, N> runMac(EVP_MAC* alg, Bytes key, std::initializer_list<Bytes> parts,
                              OSSL_PARAM* params) {
  std::array<uint8_t, N> out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  // Once ok is false the remaining calls are skipped, so a null ctx is never used;
  // EVP_MAC_CTX_free accepts null.
  for (Bytes p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == N;
  EVP_MAC_CTX_free(ctx);
  if (!ok) fatal("BLAKE2s MAC failed");
  return out;
}

// Walks a message buffer: take(n) returns the current position and then advances by n. It has no
// bounds check, so the takes in a function must fit the message. They sum to 116 bytes in
// createInitiation and 60 in createResponse, where the MAC fields begin.
struct Cursor {
  uint8_t* p;
  uint8_t* take(size_t n) {
    uint8_t* r = p;
    p += n;
    return r;
  }
};

Key initialChainKey() {
  static const Key k = noise::hash({text(kConstruction)});
  return k;
}

Key initialHash() {
  static const Key h = noise::hash({initialChainKey(), text(kIdentifier)});
  return h;
}

Key kdf1(const Key& key, Bytes in) {
  Key out[1];
  noise::kdf(key, in, out);
  return out[0];
}

}  // namespace

uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void writeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint64_t readLe64(const uint8_t* p) {
  return uint64_t(readLe32(p)) | uint64_t(readLe32(p + 4)) << 32;
}
void writeLe64(uint8_t* p, uint64_t v) {
  writeLe32(p, uint32_t(v));
  writeLe32(p + 4, uint32_t(v >> 32));
}

namespace noise {

Key hash(std::initializer_list<Bytes> parts) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, algorithms().blake2s, nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) fatal("BLAKE2s failed");
  return out;
}

// BLAKE2s mixes the output length into its initial state, so asking for 16 bytes gives a different
// value from cutting a 32-byte result short. That is why the size is passed as a parameter.
Mac mac(Bytes key, std::initializer_list<Bytes> parts) {
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  return runMac<16>(algorithms().keyed, key, parts, params);
}

Key hmac(const Key& key, std::initializer_list<Bytes> parts) {
  // OSSL_PARAM takes a non-const char pointer, hence the local array. It must outlive the runMac
  // call; length 0 tells OpenSSL to measure the string.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  return runMac<32>(algorithms().hmac, key, parts, params);
}

// Extracts prk from the input, then chains the outputs: the first is HMAC(prk, 01), the second
// HMAC(prk, first || 02), the third HMAC(prk, second || 03). The outputs must be filled in order,
// since each one after the first feeds on its predecessor.
void kdf(const Key& key, Bytes input, std::span<Key> out) {
  const Key prk = hmac(key, {input});
  uint8_t counter = 1;
  for (size_t i = 0; i < out.size(); ++i, ++counter) {
    const uint8_t c[1] = {counter};
    out[i] = i == 0 ? hmac(prk, {c}) : hmac(prk, {out[i - 1], c});
  }
}

// The counter fills nonce bytes 4 to 11, so counter 1 gives 00 00 00 00 01 followed by seven
// zeros. A key and counter pair must not be used for two different messages.
void seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
  uint8_t nonce[12] = {};
  writeLe64(nonce + 4, counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce, key.data());
}

bool open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  uint8_t nonce[12] = {};
  writeLe64(nonce + 4, counter);
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(), nonce,
                                                   key.data()) == 0;
}

// The caller supplies the entire 24-byte nonce and must keep it unique per key; no counter is
// involved.
void xseal(const Key& key, std::span<const uint8_t, 24> nonce, Bytes plain, Bytes ad,
           uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool xopen(const Key& key, std::span<const uint8_t, 24> nonce, Bytes sealed, Bytes ad,
           uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

Tai64n tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // The epoch itself maps to 0x400000000000000a, and each later second adds one.
  const uint64_t secs = 0x400000000000000aULL + uint64_t(ns / 1'000'000'000);
  // Keep the nanoseconds to a multiple of 2^24 (about 17 ms).
  const uint32_t nanos = uint32_t(ns % 1'000'000'000) & ~uint32_t(0xffffff);
  Tai64n out{};
  // Most significant byte first, which is what makes a bytewise comparison follow time. Half a
  // second is 0x1DCD6500 ns, masked to 0x1D000000, so the last four bytes are 1D 00 00 00. Two
  // times within the same masked step give equal stamps.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

// The call to algorithms() ensures that sodium_init() has run before libsodium is used; dh() does
// the same.
Key publicKey(const Key& privateKey) {
  (void)algorithms();
  Key out{};
  crypto_scalarmult_base(out.data(), privateKey.data());
  return out;
}

bool dh(const Key& privateKey, const Key& publicKey, Key& out) {
  (void)algorithms();
  return crypto_scalarmult(out.data(), privateKey.data(), publicKey.data()) == 0;
}

}  // namespace noise

// Writes type, index, ephemeral key, sealed static key and sealed time stamp at offsets 0, 4, 8,
// 40 and 88. The order of mixing must mirror consumeInitiation exactly. On false, msg may be
// partly filled, but state is untouched because it is assigned only at the end.
bool createInitiation(const Identity& self, const Key& peerPublic, uint32_t senderIndex,
                      const Key& ephemeralPrivate, const Tai64n& now,
                      std::span<uint8_t, kInitiationSize> msg, InitiatorState& state) {
  Key c = initialChainKey();
  Key h = noise::hash({initialHash(), peerPublic});
  // Zeroing first gives the three skipped bytes after the type, and the MAC fields, a defined
  // value.
  std::memset(msg.data(), 0, msg.size());
  Cursor out{msg.data()};
  out.take(1)[0] = kTypeInitiation;
  out.take(3);
  writeLe32(out.take(4), senderIndex);

  const Key ephemeralPublic = noise::publicKey(ephemeralPrivate);
  std::memcpy(out.take(32), ephemeralPublic.data(), 32);
  c = kdf1(c, ephemeralPublic);
  h = noise::hash({h, ephemeralPublic});

  Key ss{};
  if (!noise::dh(ephemeralPrivate, peerPublic, ss)) return false;
  Key ck[2];
  noise::kdf(c, ss, ck);
  c = ck[0];
  uint8_t* encStatic = out.take(32 + kTagSize);
  // Counter 0 is fine for both seals in this message, because each uses a key freshly derived from
  // another DH result. The hash so far is the associated data, tying the ciphertext to everything
  // before it.
  noise::seal(ck[1], 0, self.publicKey, h, encStatic);
  h = noise::hash({h, Bytes(encStatic, 32 + kTagSize)});

  if (!noise::dh(self.privateKey, peerPublic, ss)) return false;
  noise::kdf(c, ss, ck);
  c = ck[0];
  uint8_t* encTime = out.take(12 + kTagSize);
  noise::seal(ck[1], 0, now, h, encTime);
  h = noise::hash({h, Bytes(encTime, 12 + kTagSize)});

  state.chainKey = c;
  state.hash = h;
  state.ephemeralPrivate = ephemeralPrivate;
  state.localIndex = senderIndex;
  sodium_memzero(ss.data(), ss.size());
  return true;
}

std::optional<ReceivedInitiation> consumeInitiation(const Identity& self, Bytes msg) {
  // The exact size test comes first, so reading msg[0] and the fixed offsets below stays within
  // the message.
  if (msg.size() != kInitiationSize || msg[0] != kTypeInitiation) return std::nullopt;
  ReceivedInitiation r;
  r.remoteIndex = readLe32(msg.data() + 4);
  std::memcpy(r.remoteEphemeral.data(), msg.data() + 8, 32);
  const Bytes encStatic = msg.subspan(40, 32 + kTagSize);
  const Bytes encTime = msg.subspan(88, 12 + kTagSize);

  Key c = initialChainKey();
  Key h = noise::hash({initialHash(), self.publicKey});
  c = kdf1(c, r.remoteEphemeral);
  h = noise::hash({h, r.remoteEphemeral});

  Key ss{};
  // Same secret as the initiator's DH of its ephemeral private key with this side's public key,
  // computed from the other halves.
  if (!noise::dh(self.privateKey, r.remoteEphemeral, ss)) return std::nullopt;
  Key ck[2];
  noise::kdf(c, ss, ck);
  c = ck[0];
  if (!noise::open(ck[1], 0, encStatic, h, r.peerPublic.data())) return std::nullopt;
  h = noise::hash({h, encStatic});

  // This DH needs the sender's static key, which is known only once the first open() has
  // succeeded, so the two steps cannot be swapped. Opening the time stamp then shows that the
  // sender could compute the static-static secret. Whether the peer is a known one and the stamp
  // is new is left to the caller.
  if (!noise::dh(self.privateKey, r.peerPublic, ss)) return std::nullopt;
  noise::kdf(c, ss, ck);
  c = ck[0];
  if (!noise::open(ck[1], 0, encTime, h, r.timestamp.data())) return std::nullopt;
  h = noise::hash({h, encTime});
  r.chainKey = c;
  r.hash = h;
  sodium_memzero(ss.data(), ss.size());
  return r;
}

namespace {

// The steps both sides take over message 2 once the DH results are known:
// mixes the preshared key, encrypts or decrypts the empty payload, and
// splits the chain key into the two transport keys (initiator's send first).
struct ResponseMix {
  Key chainKey;
  Key hash;
  Key emptyKey;
};

// Absorbs the responder's ephemeral key, ee, se and finally the preshared key, in that fixed
// order. Of the three last outputs, the first continues the chain, the second goes into the hash
// and the third seals the empty payload. A different preshared key on either side thus makes the
// tag check in consumeResponse fail.
ResponseMix mixResponse(Key c, Key h, const Key& responderEphemeral, const Key& ee, const Key& se,
                        const Key& psk) {
  c = kdf1(c, responderEphemeral);
  h = noise::hash({h, responderEphemeral});
  c = kdf1(c, ee);
  c = kdf1(c, se);
  Key ctk[3];
  noise::kdf(c, psk, ctk);
  h = noise::hash({h, ctk[1]});
  return {ctk[0], h, ctk[2]};
}

// Which end of the handshake derives the keys: the two get them crosswise.
enum class HandshakeEnd { initiator, responder };

SessionKeys split(const Key& chainKey, HandshakeEnd end) {
  Key t[2];
  noise::kdf(chainKey, {}, t);
  // The initiator's send key t[0] is the responder's recv key, and t[1] serves the other
  // direction.
  return end == HandshakeEnd::initiator ? SessionKeys{t[0], t[1]} : SessionKeys{t[1], t[0]};
}

}  // namespace

std::optional<SessionKeys> createResponse(const ReceivedInitiation& init, const Key& presharedKey,
                                          uint32_t senderIndex, const Key& ephemeralPrivate,
                                          std::span<uint8_t, kResponseSize> msg) {
  std::memset(msg.data(), 0, msg.size());
  Cursor out{msg.data()};
  out.take(1)[0] = kTypeResponse;
  out.take(3);
  writeLe32(out.take(4), senderIndex);
  writeLe32(out.take(4), init.remoteIndex);
  const Key ephemeralPublic = noise::publicKey(ephemeralPrivate);
  std::memcpy(out.take(32), ephemeralPublic.data(), 32);

  Key ee{}, se{};
  if (!noise::dh(ephemeralPrivate, init.remoteEphemeral, ee)) return std::nullopt;
  // The initiator reaches the same se from its static private key and the responder's ephemeral
  // public key.
  if (!noise::dh(ephemeralPrivate, init.peerPublic, se)) return std::nullopt;
  const ResponseMix m =
      mixResponse(init.chainKey, init.hash, ephemeralPublic, ee, se, presharedKey);
  uint8_t* empty = out.take(kTagSize);
  // An empty plaintext produces just the 16-byte tag, at offset 44. The hash is not extended
  // afterwards, since split() needs only the chain key.
  noise::seal(m.emptyKey, 0, {}, m.hash, empty);
  return split(m.chainKey, HandshakeEnd::responder);
}

std::optional<SessionKeys> consumeResponse(const Identity& self, const Key& presharedKey,
                                           const InitiatorState& state, Bytes msg) {
  if (msg.size() != kResponseSize || msg[0] != kTypeResponse) return std::nullopt;
  Key responderEphemeral{};
  std::memcpy(responderEphemeral.data(), msg.data() + 12, 32);
  Key ee{}, se{};
  if (!noise::dh(state.ephemeralPrivate, responderEphemeral, ee)) return std::nullopt;
  if (!noise::dh(self.privateKey, responderEphemeral, se)) return std::nullopt;
  const ResponseMix m =
      mixResponse(state.chainKey, state.hash, responderEphemeral, ee, se, presharedKey);
  // The payload is empty, so open() writes no plaintext here; the array merely provides a valid
  // pointer.
  uint8_t none[1];
  if (!noise::open(m.emptyKey, 0, msg.subspan(44, kTagSize), m.hash, none)) return std::nullopt;
  return split(m.chainKey, HandshakeEnd::initiator);
}

}  // namespace vorby::mesh::wg
