// The receive counters of one session: a bitmap over the last 2048 counters
// below the highest seen, kept as a ring of 64-bit blocks so that moving the
// window forward clears whole blocks instead of shifting bits.
#pragma once

#include <array>
#include <cstdint>

namespace vorby::mesh::wg {

class ReplayWindow {
 public:
  static constexpr uint64_t kWindow = 2048;
  // True once for each counter below `limit` and no older than the window
  // allows; records it. Call only after the packet authenticated.
  bool accept(uint64_t counter, uint64_t limit);

 private:
  static constexpr uint64_t kBlocks = kWindow / 64 + 1;
  std::array<uint64_t, kBlocks> ring_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

}  // namespace vorby::mesh::wg
