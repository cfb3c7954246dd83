#include "base/failure_notice.h"

#include "base/log.h"

namespace vorby {

void FailureNotice::failed(const Error& e) {
  std::lock_guard lock(mu_);
  // An empty message still counts as outstanding, so that a later success is logged.
  std::string text = e.message.empty() ? "failed" : e.message;
  if (text == last_) return;
  last_ = std::move(text);
  logLine(origin_, last_);
}

void FailureNotice::succeeded() {
  std::lock_guard lock(mu_);
  if (last_.empty()) return;
  last_.clear();
  logf(origin_, "{}: working again", what_);
}

}  // namespace vorby
