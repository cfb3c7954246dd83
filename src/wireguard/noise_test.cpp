/*
 * Checks the handshake and packet encryption functions against fixed digests, a fixed timestamp
 * and each other. The Handshake struct holds both identities, the shared key and the message
 * buffers; writeInitiation() must run first, since it fills m1 and state. A test then passes m1
 * through consumeInitiation and createResponse to get m2, which consumeResponse reads together
 * with the saved state. Fixed fill bytes stand for random keys, so each run repeats exactly.
 */
#include "wireguard/noise.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/encoding.h"

namespace vorby::mesh::wg {
namespace {

Key keyOf(uint8_t fill) {
  Key k;
  k.fill(fill);
  return k;
}

// The public key is derived from the private one, so two calls with the same fill give the same
// identity.
Identity identity(uint8_t fill) {
  Identity id{keyOf(fill), {}};
  id.publicKey = noise::publicKey(id.privateKey);
  return id;
}

TEST(NoiseTest, Blake2sKnownAnswer) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(toHex(noise::hash({abc})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as one concatenated input.
  EXPECT_EQ(noise::hash({Bytes(abc, 1), Bytes(abc + 1, 2)}), noise::hash({abc}));
}

TEST(NoiseTest, Tai64nCountsFromTheTaiEpochAndCoarsensNanoseconds) {
  using namespace std::chrono;
  // 1.5 s after the Unix epoch: the seconds become 0x400000000000000a + 1, ending in 0b. The
  // 500000000 ns are 0x1dcd6500, and clearing the low 24 bits leaves 1d000000. One step is thus
  // about 16.8 ms, which is why the comparison below adds 20 ms.
  const auto t = system_clock::time_point(seconds(1) + milliseconds(500));
  EXPECT_EQ(toHex(noise::tai64n(t)), "400000000000000b1d000000");
  // Later times compare greater bytewise.
  EXPECT_LT(noise::tai64n(t), noise::tai64n(t + milliseconds(20)));
}

struct Handshake {
  Identity initiator = identity(1), responder = identity(2);
  Key psk = keyOf(7);
  std::array<uint8_t, kInitiationSize> m1{};
  std::array<uint8_t, kResponseSize> m2{};
  InitiatorState state;
  Tai64n stamp = noise::tai64n(std::chrono::system_clock::time_point(std::chrono::hours(1)));

  // ASSERT_TRUE returns only from this method on failure; the calling test goes on.
  void writeInitiation() {
    ASSERT_TRUE(
        createInitiation(initiator, responder.publicKey, 0x11223344, keyOf(3), stamp, m1, state));
  }
};

TEST(NoiseTest, InitiatorAndResponderAgreeOnTheSessionKeys) {
  Handshake h;
  h.writeInitiation();
  EXPECT_EQ(h.m1[0], kTypeInitiation);
  EXPECT_EQ(readLe32(h.m1.data() + 4), 0x11223344u);

  auto got = consumeInitiation(h.responder, h.m1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->peerPublic, h.initiator.publicKey);
  EXPECT_EQ(got->timestamp, h.stamp);
  EXPECT_EQ(got->remoteIndex, 0x11223344u);

  auto responderKeys = createResponse(*got, h.psk, 0x55667788, keyOf(4), h.m2);
  ASSERT_TRUE(responderKeys);
  EXPECT_EQ(readLe32(h.m2.data() + 4), 0x55667788u);
  EXPECT_EQ(readLe32(h.m2.data() + 8), 0x11223344u);

  auto initiatorKeys = consumeResponse(h.initiator, h.psk, h.state, h.m2);
  ASSERT_TRUE(initiatorKeys);
  // Each side's sending key must be the other's receiving key, and the two directions must differ.
  EXPECT_EQ(initiatorKeys->send, responderKeys->recv);
  EXPECT_EQ(initiatorKeys->recv, responderKeys->send);
  EXPECT_NE(initiatorKeys->send, initiatorKeys->recv);
}

TEST(NoiseTest, WrongKeysAndTamperingFailTheHandshake) {
  Handshake h;
  h.writeInitiation();
  // Another responder cannot read the initiation.
  EXPECT_FALSE(consumeInitiation(identity(9), h.m1));
  // Any flipped bit of the authenticated part fails it.
  for (size_t i : {8u, 40u, 87u, 100u}) {
    // Byte 8 starts the ephemeral key, 40 and 87 are the first and last bytes of the encrypted
    // static key with its tag, and 100 lies in the encrypted timestamp.
    auto bad = h.m1;
    bad[i] ^= 1;
    EXPECT_FALSE(consumeInitiation(h.responder, bad)) << i;
  }
  auto got = consumeInitiation(h.responder, h.m1);
  ASSERT_TRUE(got);
  ASSERT_TRUE(createResponse(*got, h.psk, 1, keyOf(4), h.m2));
  // A different preshared key on the initiator's side.
  EXPECT_FALSE(consumeResponse(h.initiator, keyOf(8), h.state, h.m2));
  auto bad = h.m2;
  // Byte 50 lies in the tag of the response's empty encrypted field, at bytes 44 to 59.
  bad[50] ^= 1;
  EXPECT_FALSE(consumeResponse(h.initiator, h.psk, h.state, bad));
  // A low-order ephemeral key (all zero) is refused, not computed with.
  auto zero = h.m1;
  std::fill(zero.begin() + 8, zero.begin() + 40, 0);
  EXPECT_FALSE(consumeInitiation(h.responder, zero));
}

TEST(NoiseTest, AeadRoundTripsAndBindsTheCounter) {
  const Key k = keyOf(5);
  const uint8_t msg[] = {1, 2, 3};
  uint8_t sealed[3 + kTagSize], plain[3];
  noise::seal(k, 42, msg, {}, sealed);
  EXPECT_TRUE(noise::open(k, 42, sealed, {}, plain));
  EXPECT_EQ(0, memcmp(plain, msg, 3));
  // The counter is part of the nonce, so the tag fails under 43 although key and bytes match.
  EXPECT_FALSE(noise::open(k, 43, sealed, {}, plain));
}

}  // namespace
}  // namespace vorby::mesh::wg
