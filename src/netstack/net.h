// Byte streams and listeners, wherever they live: on the host (loopback TCP)
// or inside the overlay's user-space TCP/IP stack. The overlay relays copy
// between the two through this one interface, so they neither know nor care
// which side a connection is on, and tests can relay over plain sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace vorby::mesh {

// One TCP connection. One thread may read while another writes; close() may
// be called from any thread at any time, more than once, and makes a blocked
// read or write return an error.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to buf.size() bytes, blocking until at least one arrives; 0 at
  // the end of the stream; an error when the connection fails or is closed.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of data, blocking as long as the peer's window is full.
  virtual Result<void> writeAll(std::span<const uint8_t> data) = 0;
  // Half-close: the peer reads the end of the stream; reading goes on.
  virtual void closeWrite() = 0;
  virtual void close() = 0;
  // The peer's address as "ip:port" ("[ip]:port" for IPv6).
  virtual std::string remoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; an error once the listener is closed.
  virtual Result<std::unique_ptr<Conn>> accept() = 0;
  // Ends a blocked accept() and refuses further connections. Thread-safe and
  // idempotent.
  virtual void close() = 0;
};

// Somewhere to listen and dial: the host, or the overlay's stack.
class Network {
 public:
  virtual ~Network() = default;
  // Listens for TCP on ip:port (a textual IPv4 or IPv6 address).
  virtual Result<std::unique_ptr<Listener>> listenTCP(const std::string& ip, uint16_t port) = 0;
  // Dials ip:port; gives up with an error when stop is requested first.
  virtual Result<std::unique_ptr<Conn>> dialTCP(const std::string& ip, uint16_t port,
                                                std::stop_token stop) = 0;
};

}  // namespace vorby::mesh
