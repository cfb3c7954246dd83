// The proxy that the tmux sessions the program starts are given (their
// http_proxy and the like), and the holder that hands it to the threads that
// start sessions while a hub tunnel may still learn one. The process
// environment never carries it: other threads walk environ to spawn children,
// and glibc's setenv is not safe beside them.
#pragma once

#include <mutex>
#include <string>

namespace vorby::sys {

struct TmuxProxy {
  std::string url;      // the proxy URL; "" for no proxy at all
  std::string noProxy;  // the hosts that bypass it; "" for the usual local ones
  std::string caFile;   // a PEM file the proxy's certificates chain to; "" for none
};

// The proxy as the user set it ($VORBY_TMUX_PROXY, $VORBY_TMUX_NO_PROXY,
// $VORBY_TMUX_PROXY_CA) is kept; what the hub offers fills only what the user
// left unset, and the first offer of each stays. Safe from any thread.
class TmuxProxyHolder {
 public:
  explicit TmuxProxyHolder(TmuxProxy initial = {}) : value_(std::move(initial)) {}

  TmuxProxy get() const;
  // Takes the URL unless one is set already; true when it did.
  bool offerUrl(std::string url);
  // Takes the CA file unless one is set already; true when it did.
  bool offerCaFile(std::string path);
  bool hasCaFile() const;

 private:
  mutable std::mutex mu_;
  TmuxProxy value_;
};

}  // namespace vorby::sys
