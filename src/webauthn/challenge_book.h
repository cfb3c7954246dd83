// The challenges handed out and not yet answered. A challenge is 32 random
// bytes, good for one answer, for a limited time and for the ceremony it was
// issued for only: a registration of one user's passkey, or a sign-in.
// Taking a challenge removes it whatever the verification then says, so an
// answer cannot be tried twice.
//
// Time comes in as a value (milliseconds of a clock that never goes back,
// sys::Clock::monotonicMillis at the hub), so tests move it by hand. The book
// holds at most `capacity` challenges; a new one beyond that pushes out the
// oldest, so an unauthenticated flood costs bounded memory and the newest
// ceremony always gets its challenge. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace vorby::webauthn {

struct Ceremony {
  enum class Kind { registration, signIn };
  Kind kind = Kind::signIn;
  std::string user;  // whose passkey a registration adds; empty for a sign-in

  static Ceremony registrationFor(std::string user) {
    return {Kind::registration, std::move(user)};
  }
  static Ceremony signIn() { return {Kind::signIn, {}}; }
  bool operator==(const Ceremony&) const = default;
};

class ChallengeBook {
 public:
  // Five minutes: the timeout the options give the browser (kCeremonyTimeoutMs).
  static constexpr int64_t kDefaultTtlMs = 5 * 60 * 1000;
  static constexpr size_t kDefaultCapacity = 10000;

  explicit ChallengeBook(int64_t ttlMs = kDefaultTtlMs, size_t capacity = kDefaultCapacity);

  // A new challenge for `ceremony`, valid until nowMs + ttl.
  std::vector<uint8_t> issue(const Ceremony& ceremony, int64_t nowMs);

  // Takes the challenge for `ceremony`. Errors (kind invalid): "challenge unknown
  // or already used", "challenge expired", "challenge issued for another
  // ceremony" (it is used up all the same).
  Result<void> take(std::span<const uint8_t> challenge, const Ceremony& ceremony, int64_t nowMs);

  size_t size() const;

 private:
  struct Entry {
    Ceremony ceremony;
    int64_t expiresMs = 0;
    uint64_t seq = 0;
  };
  void dropExpired(int64_t nowMs);

  const int64_t ttlMs_;
  const size_t capacity_;
  mutable std::mutex mu_;
  uint64_t nextSeq_ = 0;
  std::unordered_map<std::string, Entry> byChallenge_;
  std::map<uint64_t, std::string> byAge_;  // issue order, which is expiry order
};

}  // namespace vorby::webauthn
