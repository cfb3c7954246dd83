// The hub's end of every device's tunnel: one WireGuard machine with a peer
// per device in the store (its public key, its overlay address as the one
// allowed IP), the hub's own TCP/IP stack at 100.64.0.1 behind it, and the
// tunnel WebSocket each device dials (GET /mesh?token=…), whose binary
// messages are the WireGuard datagrams both ways.
//
// Who may say what: a device's token picks its WebSocket's peer, and that
// connection is the peer's only endpoint (the machine does not roam), so no
// device can speak for another. A packet a device sends reaches the hub's
// stack when it is for 100.64.0.1, another device's address only when both
// devices belong to one user (and, by cryptokey routing, only from the
// sender's own address); everything else is dropped.
//
// The peers follow the store: devicesRevision() is polled, so a device
// removed by the administration commands of another process loses its peer
// and its tunnel within one poll; refreshPeers() does the same at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/router.h"
#include "hub/device_api.h"
#include "hub/store.h"
#include "netstack/net.h"
#include "wireguard/noise.h"

namespace vorby::hub {

struct TunnelsOptions {
  mesh::wg::Key privateKey{};  // the hub's WireGuard key
  // How often the store is asked whether devices came or went.
  std::chrono::milliseconds storePoll{250};
  // A tunnel that brings nothing for this long is closed: devices send a
  // keepalive every 25 s and ping, so only a vanished one stays silent.
  std::chrono::milliseconds idleTimeout{180000};
  // How long a datagram may wait for room in a device's outbox; a device
  // that reads nothing for this long is cut off.
  std::chrono::milliseconds writeDeadline{2000};
  // How long dial() waits for the device's answer.
  std::chrono::milliseconds dialTimeout{10000};
};

// What a tunnel looks like from outside, for the machine list.
struct TunnelInfo {
  std::string deviceId;
  std::string from;  // the address the WebSocket came from
  std::chrono::steady_clock::time_point since;
};

class Tunnels {
 public:
  // The machine and the stack, with the store's devices as peers; nothing
  // runs before start(). `store` and `api` outlive the object.
  static Result<std::unique_ptr<Tunnels>> create(Store& store, DeviceApi& api, TunnelsOptions opts);
  virtual ~Tunnels() = default;

  // Starts the timers, the hub stack's reader and the store's poller.
  virtual Result<void> start() = 0;
  // Closes every tunnel and stops the threads; idempotent. The route then
  // refuses new tunnels (503).
  virtual void stop() = 0;

  // The tunnel WebSocket's route, GET /mesh. A missing or unknown token is
  // answered 401 before any upgrade; a new tunnel of a device replaces its
  // old one.
  virtual http::Route route() = 0;

  // A TCP connection from the hub's stack to the device's overlay address
  // and port. Errors: "device 3k9…: offline", "device 3k9… port 7699: no
  // answer within 10 s", "device 3k9… port 7699: <the stack's error>",
  // "unknown device 3k9…".
  virtual Result<std::unique_ptr<mesh::Conn>> dial(const std::string& deviceId, uint16_t port,
                                                   std::stop_token stop) = 0;

  // Whether the device has a tunnel open now.
  virtual bool online(const std::string& deviceId) const = 0;
  virtual std::vector<TunnelInfo> tunnels() const = 0;

  // Brings the peers in step with the store now (after an enrolment or a
  // removal this process made).
  virtual Result<void> refreshPeers() = 0;
};

}  // namespace vorby::hub
