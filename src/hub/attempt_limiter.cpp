/*
 * Finds or makes the key's bucket, tops it up for the time passed and takes one token; the map and
 * the age list hold the same keys and must change together.
 */
#include "hub/attempt_limiter.h"

#include <algorithm>

namespace vorby::hub {

bool AttemptLimiter::allow(const std::string& key, int64_t nowMillis) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.maxKeys && !byAge_.empty()) {
      // The bucket goes first, as back() is gone after the pop.
      buckets_.erase(byAge_.back());
      byAge_.pop_back();
    }
    byAge_.push_front(key);
    it = buckets_.emplace(key, Bucket{limits_.burst, nowMillis, byAge_.begin()}).first;
  } else {
    byAge_.splice(byAge_.begin(), byAge_, it->second.age);
    // A clock read that goes back (it should not) refills nothing.
    double minutes = static_cast<double>(std::max<int64_t>(0, nowMillis - it->second.at)) / 60000.0;
    // 9999 ms at 6 a minute regain 0.9999, still below one try.
    it->second.tokens = std::min(limits_.burst, it->second.tokens + minutes * limits_.perMinute);
    it->second.at = nowMillis;
  }
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

}  // namespace vorby::hub
