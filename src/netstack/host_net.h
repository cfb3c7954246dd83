// The host's side of the relays: TCP on the machine's own sockets, behind the
// same Conn / Listener / Network interface as the overlay's stack.
//
// Every socket is non-blocking and every wait is a poll() on the socket and
// on an eventfd that close() signals, so close() from another thread ends a
// blocked accept, read or write at once. close() only shuts the socket down;
// the descriptor itself is released by the destructor, when no thread can be
// using it any more (a descriptor number closed under a reader could be
// reused by an unrelated open before the reader wakes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "netstack/net.h"

namespace vorby::mesh {

class HostListener : public Listener {
 public:
  HostListener(int fd, int wakeFd, std::string addr, uint16_t port);
  ~HostListener() override;
  HostListener(const HostListener&) = delete;
  HostListener& operator=(const HostListener&) = delete;

  Result<std::unique_ptr<Conn>> accept() override;
  void close() override;
  // The bound port (the one the kernel chose when asked for port 0).
  uint16_t port() const { return port_; }

 private:
  int fd_;
  int wakeFd_;
  std::string addr_;  // "ip:port" as listened on, for error texts
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

// Thread-safe: it holds no state of its own.
class HostNetwork : public Network {
 public:
  // Listens with SO_REUSEADDR (a restarted datapath can take its port back
  // while old connections linger in TIME_WAIT). Errors read as "listen tcp
  // 127.0.0.1:5432: bind: address already in use".
  Result<std::unique_ptr<HostListener>> listen(const std::string& ip, uint16_t port);
  Result<std::unique_ptr<Listener>> listenTCP(const std::string& ip, uint16_t port) override;
  // Errors read as "dial tcp 127.0.0.1:7699: connect: connection refused", or
  // "...: operation was canceled" when stop came first.
  Result<std::unique_ptr<Conn>> dialTCP(const std::string& ip, uint16_t port,
                                        std::stop_token stop) override;
};

}  // namespace vorby::mesh
