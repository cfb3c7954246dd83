// The tunnel's WebSocket, from either end: a device dials the hub (ws:// or
// wss://), a server accepts a device's connection. Both use it as the datapath
// and the supervisor do: one reader (the pump or the discard loop), writers
// from the WireGuard device's threads and the pinger, and a close from
// anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorby::mesh {

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Reads one message of any type (binary or text), at most `limit` bytes;
  // a longer message fails the read and the connection. The first read
  // starts reading ahead (and answering the peer's pings); its limit holds
  // for the connection.
  virtual Result<std::vector<uint8_t>> read(size_t limit) = 0;
  // Queues one binary message and returns; waits while the queue is full,
  // and fails when there is no room before `deadline` or when the message
  // is not written by then (the connection is then closed). A write that
  // failed fails every later one with its error.
  virtual Result<void> writeBinary(std::span<const uint8_t> msg,
                                   std::chrono::milliseconds deadline) = 0;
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

// What a server learns of a client's upgrade request before it answers.
struct WsUpgrade {
  std::string target;                                        // path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
};

// An upgrade the server refuses: the HTTP status and a short plain-text body.
struct WsRefusal {
  int status = 403;
  std::string body;
};

// Decides on a well-formed upgrade request (the credentials in its target or
// headers, its Origin): nothing to accept it.
using WsUpgradeCheck = std::function<std::optional<WsRefusal>(const WsUpgrade&)>;

struct WsAcceptOptions {
  std::chrono::milliseconds handshakeDeadline{20000};  // for the opening handshake alone
  size_t maxRequestHeader = 8192;                      // a longer request head is refused
  // What a server in front already read from fd: the request's head as it
  // parsed it, and whatever followed. The handshake reads it before the
  // socket, so a route of an HTTP server can hand its connection over.
  std::string preread;
  // The read loop's buffer and the most the inbox holds before the loop
  // waits for the reader. A server holding many idle connections keeps them
  // small; the defaults suit one fast tunnel.
  size_t readChunk = 256 * 1024;
  size_t inboxBytes = 1024 * 1024;
};

// Takes over fd, a TCP connection a server accepted (closed on failure), and
// plays the server's side of the opening handshake: reads the request head,
// answers 400 to what is not a WebSocket upgrade, then asks check and answers
// its refusal or 101. The connection then sends unmasked frames and requires
// masked ones. TLS, when wanted, is terminated in front of it. Errors:
// "websocket upgrade from 127.0.0.1:40000: refused with HTTP 400: not a
// websocket upgrade", "…: refused with HTTP 403: …", "…: timed out after
// 20 s", "…: stopped".
Result<std::unique_ptr<WsConn>> acceptWebSocket(int fd, const WsUpgradeCheck& check,
                                                const WsAcceptOptions& opts, std::stop_token stop);

}  // namespace vorby::mesh
