// A bounded wait on the state a test checks, for state another thread or
// process reaches in its own time: the test goes on as soon as it holds, and a
// state that never comes fails after the bound instead of hanging the test.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorby::sys::testing {

// Polls `cond` every 10 ms until it holds or `ms` pass; returns its last value.
inline bool eventually(const std::function<bool()>& cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  return eventually(cond, static_cast<int>(bound.count()));
}

}  // namespace vorby::sys::testing
