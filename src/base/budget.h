// A counting semaphore of units (bytes of memory, slots of work) shared by
// many threads: a taker waits, in order of arrival, until enough is free, for
// a bounded time and as long as its stop token lets it. Nothing is held by a
// taker that waits, so takers that never wait while holding cannot deadlock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

namespace vorby {

class Budget {
 public:
  explicit Budget(size_t capacity) : capacity_(capacity), free_(capacity) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  size_t capacity() const { return capacity_; }
  // Units taken now (for tests and logs).
  size_t held() const;

  // Takes n units (at most the capacity) when they are free at once.
  bool tryAcquire(size_t n);
  // Takes n units (at most the capacity), waiting behind earlier takers up
  // to `wait`; false when the wait ran out or `stop` fired first.
  bool acquire(size_t n, std::stop_token stop, std::chrono::milliseconds wait);
  // Gives back what acquire took (the same, possibly clamped, amount).
  void release(size_t n);
  // The amount acquire(n) takes.
  size_t clamp(size_t n) const { return n < capacity_ ? n : capacity_; }

 private:
  struct Waiter {
    size_t n;
    bool granted = false;
  };
  void grantLocked();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t free_;
  std::deque<Waiter*> queue_;
};

// One acquisition, given back when it goes.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(Budget* b, size_t n) : budget_(b), n_(n) {}
  BudgetHold(BudgetHold&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
  BudgetHold& operator=(BudgetHold&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = o.budget_;
      n_ = o.n_;
      o.budget_ = nullptr;
    }
    return *this;
  }
  ~BudgetHold() { reset(); }
  void reset() {
    if (budget_) budget_->release(n_);
    budget_ = nullptr;
  }
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  Budget* budget_ = nullptr;
  size_t n_ = 0;
};

}  // namespace vorby
