#include "sys/tmux_proxy.h"

namespace vorby::sys {

TmuxProxy TmuxProxyHolder::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

bool TmuxProxyHolder::offerUrl(std::string url) {
  std::lock_guard lock(mu_);
  if (!value_.url.empty() || url.empty()) return false;
  value_.url = std::move(url);
  return true;
}

bool TmuxProxyHolder::offerCaFile(std::string path) {
  std::lock_guard lock(mu_);
  if (!value_.caFile.empty() || path.empty()) return false;
  value_.caFile = std::move(path);
  return true;
}

bool TmuxProxyHolder::hasCaFile() const {
  std::lock_guard lock(mu_);
  return !value_.caFile.empty();
}

}  // namespace vorby::sys
