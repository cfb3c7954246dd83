// The IP side of the WireGuard device: what it reads plaintext packets from
// and writes decrypted ones to. For the hub client this is the user-space
// TCP/IP stack; in tests, an in-memory packet queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace vorby::mesh::wg {

class Tun {
 public:
  virtual ~Tun() = default;
  // Blocks for the next IP packet the stack sends out, copies it into buf
  // (which holds at least mtu() bytes) and answers its length; an error once
  // the TUN is closed.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Hands one IP packet that came through the tunnel to the stack. A full
  // stack drops it (as a wire would) and still succeeds.
  virtual Result<void> write(std::span<const uint8_t> packet) = 0;
  virtual int mtu() const = 0;
  // Ends a blocked read(); idempotent, thread-safe.
  virtual void close() = 0;
};

}  // namespace vorby::mesh::wg
