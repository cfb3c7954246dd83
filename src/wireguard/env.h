// What the WireGuard state machine takes from its surroundings: the time as a
// value of the steady clock, and randomness (keys, indices, jitter) from a
// source that tests replace with a seeded one.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace vorby::mesh::wg {

using Time = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
  uint32_t next32() {
    uint8_t b[4];
    fill(b);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
};

// libsodium's generator; thread-safe.
Random& systemRandom();

}  // namespace vorby::mesh::wg
