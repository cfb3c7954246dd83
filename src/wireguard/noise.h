// The cryptography of WireGuard: its primitives (BLAKE2s hashing, keyed and
// HMAC, the HKDF-style KDF, ChaCha20-Poly1305 with 64-bit counters,
// XChaCha20-Poly1305, TAI64N time stamps, X25519) and the two messages of the
// Noise_IKpsk2 handshake, each built and checked by a pure function. The MAC
// fields at the end of the handshake messages belong to cookie.h.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace vorby::mesh::wg {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;
using Bytes = std::span<const uint8_t>;

inline constexpr size_t kTagSize = 16;

inline constexpr uint8_t kTypeInitiation = 1;
inline constexpr uint8_t kTypeResponse = 2;
inline constexpr uint8_t kTypeCookieReply = 3;
inline constexpr uint8_t kTypeTransport = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagSize;

// Where mac1 and mac2 sit in the two handshake messages (each 16 bytes, at the end).
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kResponseMac1 = 60;

namespace noise {

Key hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte result; the key is 1 to 32 bytes.
Mac mac(Bytes key, std::initializer_list<Bytes> parts);
Key hmac(const Key& key, std::initializer_list<Bytes> parts);
// KDF_n(key, input), n = out.size() in 1..3.
void kdf(const Key& key, Bytes input, std::span<Key> out);

// ChaCha20-Poly1305 (IETF) with the nonce 0^32 || LE64(counter); out has
// room for plain.size() + 16 bytes. open() answers false on a bad tag.
void seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
bool open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);
void xseal(const Key& key, std::span<const uint8_t, 24> nonce, Bytes plain, Bytes ad, uint8_t* out);
bool xopen(const Key& key, std::span<const uint8_t, 24> nonce, Bytes sealed, Bytes ad,
           uint8_t* out);

// The time stamp of an initiation: seconds since 1970 in TAI64 plus
// nanoseconds, big-endian, so later times compare greater bytewise. The
// nanoseconds are coarsened, so that the stamp does not reveal the sender's
// fine-grained clock.
Tai64n tai64n(std::chrono::system_clock::time_point t);

Key publicKey(const Key& privateKey);
// X25519; false when the result is all zero (a low-order point).
bool dh(const Key& privateKey, const Key& publicKey, Key& out);

}  // namespace noise

struct Identity {
  Key privateKey{};
  Key publicKey{};
};

// The keys of one session, seen from one side.
struct SessionKeys {
  Key send{};
  Key recv{};
};

// What an initiator keeps between sending message 1 and receiving message 2.
struct InitiatorState {
  Key chainKey{};
  Key hash{};
  Key ephemeralPrivate{};
  uint32_t localIndex = 0;
};

// Fills message 1 up to its MACs (bytes [0, 116)). False when a DH yields zero.
bool createInitiation(const Identity& self, const Key& peerPublic, uint32_t senderIndex,
                      const Key& ephemeralPrivate, const Tai64n& now,
                      std::span<uint8_t, kInitiationSize> msg, InitiatorState& state);

// What a responder learns from a valid message 1.
struct ReceivedInitiation {
  Key peerPublic{};
  Tai64n timestamp{};
  Key chainKey{};
  Key hash{};
  Key remoteEphemeral{};
  uint32_t remoteIndex = 0;
};

// Decrypts and authenticates message 1 (MACs are checked elsewhere).
std::optional<ReceivedInitiation> consumeInitiation(const Identity& self, Bytes msg);

// Fills message 2 up to its MACs (bytes [0, 60)) and answers the responder's
// session keys; nullopt when a DH yields zero.
std::optional<SessionKeys> createResponse(const ReceivedInitiation& init, const Key& presharedKey,
                                          uint32_t senderIndex, const Key& ephemeralPrivate,
                                          std::span<uint8_t, kResponseSize> msg);

// Checks message 2 against the initiator's state; answers the initiator's
// session keys. The receiver index is matched by the caller.
std::optional<SessionKeys> consumeResponse(const Identity& self, const Key& presharedKey,
                                           const InitiatorState& state, Bytes msg);

uint32_t readLe32(const uint8_t* p);
void writeLe32(uint8_t* p, uint32_t v);
uint64_t readLe64(const uint8_t* p);
void writeLe64(uint8_t* p, uint64_t v);

}  // namespace vorby::mesh::wg
