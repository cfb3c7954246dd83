#include "webauthn/challenge_book.h"

#include "webauthn/random_bytes.h"
#include "webauthn/refusal.h"

namespace vorby::webauthn {

ChallengeBook::ChallengeBook(int64_t ttlMs, size_t capacity)
    : ttlMs_(ttlMs), capacity_(capacity == 0 ? 1 : capacity) {}

void ChallengeBook::dropExpired(int64_t nowMs) {
  while (!byAge_.empty()) {
    auto oldest = byAge_.begin();
    auto it = byChallenge_.find(oldest->second);
    if (it->second.expiresMs > nowMs) break;
    byChallenge_.erase(it);
    byAge_.erase(oldest);
  }
}

std::vector<uint8_t> ChallengeBook::issue(const Ceremony& ceremony, int64_t nowMs) {
  std::vector<uint8_t> challenge = randomBytes(32);
  std::string key(challenge.begin(), challenge.end());
  std::lock_guard lock(mu_);
  dropExpired(nowMs);
  while (byChallenge_.size() >= capacity_) {
    auto oldest = byAge_.begin();
    byChallenge_.erase(oldest->second);
    byAge_.erase(oldest);
  }
  const uint64_t seq = nextSeq_++;
  byAge_.emplace(seq, key);
  byChallenge_.emplace(std::move(key), Entry{ceremony, nowMs + ttlMs_, seq});
  return challenge;
}

Result<void> ChallengeBook::take(std::span<const uint8_t> challenge, const Ceremony& ceremony,
                                 int64_t nowMs) {
  const std::string key(challenge.begin(), challenge.end());
  std::lock_guard lock(mu_);
  auto it = byChallenge_.find(key);
  if (it == byChallenge_.end()) return refuse("challenge unknown or already used");
  const Entry entry = it->second;
  byAge_.erase(entry.seq);
  byChallenge_.erase(it);
  if (nowMs >= entry.expiresMs) return refuse("challenge expired");
  if (!(entry.ceremony == ceremony)) return refuse("challenge issued for another ceremony");
  return {};
}

size_t ChallengeBook::size() const {
  std::lock_guard lock(mu_);
  return byChallenge_.size();
}

}  // namespace vorby::webauthn
