// The two MACs at the end of the handshake messages, and cookie replies.
// mac1 proves the sender knows the receiver's public key; mac2, only checked
// when the receiver is under load, proves the sender recently got a cookie for
// its source address, which a cookie reply hands out without any handshake
// state, so a flood of initiations costs the receiver no DH.
#pragma once

#include <optional>
#include <span>

#include "wireguard/env.h"
#include "wireguard/noise.h"

namespace vorby::mesh::wg {

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// The sending side, one per peer: MACs with the peer's public key, and the
// cookie the peer last gave us.
class CookieGenerator {
 public:
  CookieGenerator() = default;
  explicit CookieGenerator(const Key& peerPublic);
  // Writes mac1 and mac2 into the last 32 bytes of a handshake message.
  void addMacs(std::span<uint8_t> msg, Time now);
  // Takes the cookie out of a reply to the last message we MACed; false when
  // it does not decrypt (forged, or answering another message).
  bool consumeReply(Bytes reply, Time now);

 private:
  Key mac1Key_{};
  Key cookieKey_{};
  std::optional<Mac> lastMac1_;
  Mac cookie_{};
  std::optional<Time> cookieTime_;
};

// The receiving side, one per device, with our own public key.
class CookieChecker {
 public:
  CookieChecker() = default;
  explicit CookieChecker(const Key& ownPublic);
  bool checkMac1(Bytes msg) const;
  bool checkMac2(Bytes msg, Bytes source, Time now, Random& random);
  // The cookie reply to a message with a valid mac1 from `source`.
  std::array<uint8_t, kCookieReplySize> makeReply(Bytes msg, uint32_t receiverIndex, Bytes source,
                                                  Time now, Random& random);

 private:
  Mac cookieFor(Bytes source, Time now, Random& random);
  Key mac1Key_{};
  Key cookieKey_{};
  Key secret_{};
  std::optional<Time> secretTime_;
};

}  // namespace vorby::mesh::wg
