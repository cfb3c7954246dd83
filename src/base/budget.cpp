#include "base/budget.h"

#include <algorithm>

namespace vorby {

size_t Budget::held() const {
  std::lock_guard lock(mu_);
  return capacity_ - free_;
}

bool Budget::tryAcquire(size_t n) {
  n = clamp(n);
  std::lock_guard lock(mu_);
  if (!queue_.empty() || free_ < n) return false;
  free_ -= n;
  return true;
}

bool Budget::acquire(size_t n, std::stop_token stop, std::chrono::milliseconds wait) {
  n = clamp(n);
  std::unique_lock lock(mu_);
  if (queue_.empty() && free_ >= n) {
    free_ -= n;
    return true;
  }
  Waiter w{n};
  queue_.push_back(&w);
  cv_.wait_for(lock, stop, wait, [&] { return w.granted; });
  if (w.granted) return true;
  queue_.erase(std::find(queue_.begin(), queue_.end(), &w));
  // Leaving the head of the queue may let the next ones in.
  grantLocked();
  return false;
}

void Budget::release(size_t n) {
  std::lock_guard lock(mu_);
  free_ = std::min(capacity_, free_ + n);
  grantLocked();
}

void Budget::grantLocked() {
  bool any = false;
  while (!queue_.empty() && queue_.front()->n <= free_) {
    free_ -= queue_.front()->n;
    queue_.front()->granted = true;
    queue_.pop_front();
    any = true;
  }
  if (any) cv_.notify_all();
}

}  // namespace vorby
