#include "wireguard/replay.h"

namespace vorby::mesh::wg {

bool ReplayWindow::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / 64;
  if (!any_ || counter > last_) {
    // Clear the blocks the window moves onto (all of them after a long jump).
    const uint64_t from = any_ ? last_ / 64 + 1 : 0;
    if (!any_ || (block >= from && block - from >= kBlocks)) {
      ring_.fill(0);
    } else {
      for (uint64_t b = from; b <= block; ++b) ring_[b % kBlocks] = 0;
    }
    last_ = counter;
    any_ = true;
  } else if (last_ - counter >= kWindow) {
    return false;
  }
  uint64_t& word = ring_[block % kBlocks];
  const uint64_t bit = uint64_t(1) << (counter % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

}  // namespace vorby::mesh::wg
