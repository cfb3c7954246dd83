/*
 * Computes and checks the two 16-byte MACs that end a handshake message, and makes and opens the
 * cookie replies that feed the second. A sender runs addMacs() on a finished message, which keeps
 * its mac1; consumeReply() needs that mac1 to open a reply, and the next addMacs() uses the cookie
 * found inside. The receiver stores no cookie: cookieFor() derives it again from a secret and the
 * source for both makeReply() and checkMac2().
 */
#include "wireguard/cookie.h"

#include <sodium.h>

#include <cstring>
#include <string_view>

namespace vorby::mesh::wg {
namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Random& systemRandom() {
  struct Sodium : Random {
    void fill(std::span<uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
  };
  static Sodium r;
  return r;
}

CookieGenerator::CookieGenerator(const Key& peerPublic)
    : mac1Key_(noise::hash({text(kLabelMac1), peerPublic})),
      cookieKey_(noise::hash({text(kLabelCookie), peerPublic})) {}

void CookieGenerator::addMacs(std::span<uint8_t> msg, Time now) {
  // The message must already have its final size, at least 32 bytes: in one of 148 bytes, mac1
  // goes to 116 and mac2 to 132.
  const size_t mac1At = msg.size() - 32;
  const Mac m1 = noise::mac(mac1Key_, {msg.first(mac1At)});
  std::memcpy(msg.data() + mac1At, m1.data(), 16);
  lastMac1_ = m1;
  Mac m2{};
  // Without a cookie younger than 120 seconds, mac2 is written as zeros.
  if (cookieTime_ && now - *cookieTime_ < kCookieRefreshTime) {
    m2 = noise::mac(cookie_, {msg.first(mac1At + 16)});
  }
  std::memcpy(msg.data() + mac1At + 16, m2.data(), 16);
}

bool CookieGenerator::consumeReply(Bytes reply, Time now) {
  if (reply.size() != kCookieReplySize || !lastMac1_) return false;
  Mac cookie{};
  // The nonce is at 8 to 31 and the sealed cookie from 32. Opening into a local keeps a failed
  // reply from overwriting the current cookie.
  if (!noise::xopen(cookieKey_, reply.subspan(8).first<24>(), reply.subspan(32), *lastMac1_,
                    cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookieTime_ = now;
  return true;
}

CookieChecker::CookieChecker(const Key& ownPublic)
    : mac1Key_(noise::hash({text(kLabelMac1), ownPublic})),
      cookieKey_(noise::hash({text(kLabelCookie), ownPublic})) {}

bool CookieChecker::checkMac1(Bytes msg) const {
  if (msg.size() < 32) return false;
  const size_t mac1At = msg.size() - 32;
  const Mac m = noise::mac(mac1Key_, {msg.first(mac1At)});
  return sodium_memcmp(m.data(), msg.data() + mac1At, 16) == 0;
}

bool CookieChecker::checkMac2(Bytes msg, Bytes source, Time now, Random& random) {
  if (msg.size() < 32) return false;
  const size_t mac2At = msg.size() - 16;
  const Mac cookie = cookieFor(source, now, random);
  const Mac m = noise::mac(cookie, {msg.first(mac2At)});
  return sodium_memcmp(m.data(), msg.data() + mac2At, 16) == 0;
}

std::array<uint8_t, kCookieReplySize> CookieChecker::makeReply(Bytes msg, uint32_t receiverIndex,
                                                               Bytes source, Time now,
                                                               Random& random) {
  std::array<uint8_t, kCookieReplySize> out{};
  out[0] = kTypeCookieReply;
  writeLe32(out.data() + 4, receiverIndex);
  random.fill(std::span(out).subspan(8, 24));
  const Mac cookie = cookieFor(source, now, random);
  const Bytes mac1 = msg.subspan(msg.size() - 32, 16);
  noise::xseal(cookieKey_, std::span<const uint8_t, 24>(out.data() + 8, 24), cookie, mac1,
               out.data() + 32);
  return out;
}

Mac CookieChecker::cookieFor(Bytes source, Time now, Random& random) {
  // A new secret changes the cookie of every source, so cookies handed out before it stop passing
  // checkMac2().
  if (!secretTime_ || now - *secretTime_ >= kCookieRefreshTime) {
    random.fill(secret_);
    secretTime_ = now;
  }
  return noise::mac(secret_, {source});
}

}  // namespace vorby::mesh::wg
