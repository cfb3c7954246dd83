// A failure that callers meet again and again (tmux stopped, a folder gone
// unreadable) is logged when it starts or changes and once when it clears,
// instead of on every request that meets it: a browser polling every few
// seconds against a stopped tmux leaves two lines, not one per poll.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby {

class FailureNotice {
 public:
  // `what` names the operation in the line that says it recovered; the
  // failure's own line is the error's message, which carries its context.
  FailureNotice(std::string_view origin, std::string what)
      : origin_(origin), what_(std::move(what)) {}

  // Logs the error unless it is the one logged last. Safe from any thread.
  void failed(const Error& e);
  // Logs "<what>: working again" once after a failure was logged.
  void succeeded();

 private:
  std::string_view origin_;
  std::string what_;
  std::mutex mu_;
  std::string last_;  // the message of the failure logged last; empty: none outstanding
};

}  // namespace vorby
