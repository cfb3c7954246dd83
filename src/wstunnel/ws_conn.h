// The tunnel's WebSocket to the hub (ws:// or wss://), as the datapath and the
// supervisor use it: one reader (the pump or the discard loop), writers from
// the WireGuard device's threads and the pinger, and a close from anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorby::mesh {

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Reads one message of any type (binary or text), at most `limit` bytes;
  // a longer message fails the read and the connection. The first read
  // starts reading ahead (and answering the hub's pings); its limit holds for
  // the connection.
  virtual Result<std::vector<uint8_t>> read(size_t limit) = 0;
  // Queues one binary message and returns; waits while the queue is full,
  // and fails when there is no room before `deadline` or when the message
  // is not written by then (the connection is then closed). A write that
  // failed fails every later one with its error.
  virtual Result<void> writeBinary(std::span<const uint8_t> msg, std::chrono::milliseconds deadline) = 0;
  // Sends a ping and waits for its pong, which a read started earlier sees;
  // fails after `deadline`.
  virtual Result<void> ping(std::chrono::milliseconds deadline) = 0;
  // Closes the connection at once, without a closing handshake; a blocked
  // read or write returns an error. Idempotent, any thread.
  virtual void closeNow() = 0;
};

struct WsDialOptions {
  std::string caFile;  // PEM CA file trusted besides the system store; may be empty
  std::chrono::milliseconds handshakeDeadline{20000};  // for the opening handshake alone
};

// Opens the WebSocket at url (ws:// or wss://, TLS verified against the
// system store and caFile, with SNI). The URL holds the mesh token: errors
// never repeat it.
Result<std::unique_ptr<WsConn>> dialWebSocket(std::string_view url, const WsDialOptions& opts,
                                              std::stop_token stop);

}  // namespace vorby::mesh
