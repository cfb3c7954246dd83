// What the WireGuard device sends and receives datagrams through. The device
// never touches a socket: the bind decides where datagrams go (for the hub
// client, one WebSocket; in tests, a UDP socket or a simulated wire).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorby::mesh::wg {

// Where a datagram goes or came from, as the bind names it. The device keeps
// a peer's endpoint and hands it back to send(); only the bind reads it.
struct Endpoint {
  std::string text;            // what the bind's parseEndpoint() was given or made
  std::vector<uint8_t> bytes;  // the source address bytes that cookie MACs cover
};

// The message of the error a receive function returns once its bind is
// closed: the device stops receiving on it and does not log it.
inline constexpr std::string_view kClosedConn = "use of closed network connection";
inline Error closedConnError() { return Error{std::string(kClosedConn), ErrorKind::unavailable}; }
inline bool isClosedConn(const Error& e) { return e.message == kClosedConn; }

// Blocks for one datagram: copies it into buf (truncated to buf's size),
// sets *from to its endpoint, and answers its length; closedConnError() once
// the bind is closed, which the device takes as the end of receiving.
using ReceiveFn = std::function<Result<size_t>(std::span<uint8_t> buf, Endpoint* from)>;

class Bind {
 public:
  virtual ~Bind() = default;
  // Datagrams per send and receive call.
  virtual size_t batchSize() const = 0;
  // Ends the receive functions made by the last open(); may be called again.
  virtual Result<void> close() = 0;
  // Starts receiving; the port is a hint that a bind without ports ignores.
  virtual Result<ReceiveFn> open(uint16_t port) = 0;
  virtual Result<Endpoint> parseEndpoint(std::string_view text) = 0;
  // Sends each buffer as one datagram to `to`.
  virtual Result<void> send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) = 0;
  virtual Result<void> setMark(uint32_t mark) = 0;
};

}  // namespace vorby::mesh::wg
