// Bounds how fast one source may try secrets (connection codes, sign-ins,
// poll tokens): a token bucket per key, refilled at a steady rate, so a
// person who mistypes a code twice is not slowed while a script that guesses
// is held to a few tries a minute. The table of keys is bounded: when it is
// full, the key seen least recently goes first (its bucket then starts full
// again, which a guesser gains nothing from: it can only make room by using
// many sources, each of which is limited on its own). Thread-safe; the time is
// passed in, in milliseconds of a monotonic clock.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorby::hub {

struct AttemptLimits {
  double burst = 10;        // tries allowed at once
  double perMinute = 6;     // tries regained per minute
  size_t maxKeys = 100000;  // sources remembered
};

class AttemptLimiter {
 public:
  explicit AttemptLimiter(AttemptLimits limits) : limits_(limits) {}

  // Takes one try for key at nowMillis: false when its bucket is empty (the
  // try must be refused without being looked at).
  bool allow(const std::string& key, int64_t nowMillis);

 private:
  struct Bucket {
    double tokens;
    int64_t at;
    std::list<std::string>::iterator age;
  };
  AttemptLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> byAge_;  // most recent first
};

}  // namespace vorby::hub
