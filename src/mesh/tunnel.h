// The tunnel supervisor: once the device is enrolled it keeps one WebSocket to
// the hub open for as long as the connect command runs, redialling after a
// growing pause (1, 2, 4 … 30 s; back to 1 s after a connection that held),
// with one WireGuard datapath per connection. Before the first dial it refreshes the device
// configuration once, sets up the hub's egress proxy for the tmux sessions started later, and
// starts the session syncer beside the dials.
//
// A connection whose datapath cannot start (a forward's loopback port taken,
// say) stays up and pinged without one, its messages read and dropped, so the
// hub still sees the device; the next connection tries again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "https/client.h"
#include "mesh/state.h"
#include "netstack/overlay.h"
#include "sys/clock.h"
#include "wstunnel/ws_conn.h"

namespace vorby::mesh {

// One WireGuard datapath on one connection, as the supervisor drives it.
class Datapath {
 public:
  virtual ~Datapath() = default;
  // Feeds the connection's messages to WireGuard until a read fails, stop is
  // requested or the datapath closes; answers why it ended.
  virtual Result<void> pump(std::stop_token stop) = 0;
  // Forgets the connection (later sends are dropped), then closes the
  // listeners, the WireGuard device and the stack.
  virtual void close(const WsConn& conn) = 0;
};

// What the supervisor takes from outside; the references outlive runTunnel.
struct TunnelEnv {
  std::string home;                 // the state files live in <home>/.vorby
  https::HttpsClient& hub;          // the device configuration call
  sys::Clock& clock;                // the redial pauses and the pinger's pace
  OverlayRules& rules;              // the hub proxy's forward is added here before the first dial
  sys::TmuxProxyHolder& tmuxProxy;  // given the hub's proxy for the sessions started later
  // Opens the tunnel WebSocket (the opening handshake within 20 s).
  std::function<Result<std::unique_ptr<WsConn>>(const std::string& url, std::stop_token)> dial;
  // Starts a datapath on an open connection.
  std::function<Result<std::unique_ptr<Datapath>>(std::stop_token, const State&, WsConn&)> bringUp;
  // The session syncer, run beside the dials until stop; empty for none.
  std::function<void(std::stop_token, const State&)> syncer;
};

// Keeps the tunnel up until stop is requested: a failed dial or a dropped
// connection is logged and redialled, so it returns only once stopped, and
// then without an error. (A RunTunnel, whose Result other runners use.)
Result<void> runTunnel(const TunnelEnv& env, std::stop_token stop, const State& enrolled);

// One connection from dial to end: why it ended. `connectedFor`, when given,
// is set to how long the connection was open (0 when the dial failed).
Error dialOnce(const TunnelEnv& env, std::stop_token stop, const State& s,
               std::chrono::milliseconds* connectedFor = nullptr);

// The pause before each redial: 1 s, doubled after every failed dial or
// connection that dropped soon, at most 30 s. A connection that stayed up a
// minute or more starts the schedule again, so a drop after a long, healthy
// connection is redialled within a second rather than after the longest
// pause, and drops at a steady period cannot fall into step with it.
class RedialPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kMax{30000};
  static constexpr std::chrono::milliseconds kHeld{60000};

  // The pause after a connection that was open for `connectedFor`.
  std::chrono::milliseconds next(std::chrono::milliseconds connectedFor);

 private:
  std::chrono::milliseconds pause_ = kFirst;
};

// One device-configuration call, merged into s (and saved) when the hub
// answers something new; every failure is logged and leaves s as it was.
void refreshConfig(const TunnelEnv& env, std::stop_token stop, State& s);

// The hub's egress proxy for tmux sessions started later: a loopback forward
// to the hub's proxy port, offered to env.tmuxProxy (which keeps the user's
// own), and the proxy's CA.
void applyMeshProxy(const TunnelEnv& env, const State& s);

}  // namespace vorby::mesh
