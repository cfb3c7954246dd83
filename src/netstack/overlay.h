// The relays between the overlay (the datapath's TCP/IP stack) and the host's
// loopback: the control proxy (overlay port 7699 to the control service),
// expose rules (an overlay port to a loopback port, optionally only for listed
// callers) and forward rules (a loopback port to an overlay address and port).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netstack/net.h"
#include "sys/clock.h"

namespace vorby::mesh {

// The fixed overlay port of the control proxy.
inline constexpr int overlayControlPort = 7699;

struct exposeSpec {
  int overlayPort = 0;
  int localPort = 0;
  std::vector<std::string> allow;  // canonical prefixes ("100.64.0.5/32"); empty: any caller
  // Whether a caller ("ip:port") may connect.
  bool permits(std::string_view remoteAddr) const;
  // "ANY", or the prefixes joined by "|".
  std::string allowDesc() const;
};

struct forwardSpec {
  int localPort = 0;
  std::string dst;  // an overlay IPv4 address
  int dstPort = 0;
  // Added for the hub's egress proxy: a local port that is taken leaves this
  // forward out instead of the datapath.
  bool fromHub = false;
};

// The rule lists and the loopback control port, set by the command line
// before the tunnel starts and only read by the datapaths afterwards.
struct OverlayRules {
  int localControlPort = overlayControlPort;
  std::vector<exposeSpec> exposeSpecs;
  std::vector<forwardSpec> forwardSpecs;

  void SetLocalControlPort(int port);
  Result<void> SetOverlayExpose(std::string_view text);
  Result<void> SetOverlayForward(std::string_view text);
  void addAutoForward(int localPort, std::string_view dst, int dstPort);
};

// Connections one listener relays at once. Each relay holds three threads (its
// task and one per direction), so this bounds what callers on the overlay can
// make the device hold; beyond it a new connection is closed at once. It
// matches what the control service behind the proxy serves at once.
inline constexpr int kMaxRelays = 512;

// What the relays run on: the datapath's stack, the host, the clock of the
// idle watchdog, and the bound on each listener's relays.
struct OverlayEnv {
  Network& stack;
  Network& host;
  sys::Clock& clock;
  int maxRelays = kMaxRelays;
};

// Each starts a listener and its accept task, which serves every connection
// in a task of its own, at most env.maxRelays at once: past that a new
// connection is closed as soon as it is accepted, logged once until the
// listener serves again. Closing the returned listener ends the accept task,
// cancels the dials under way and closes the connections it accepted (the
// datapath closes its listeners just before its stack goes, which would end
// them anyway); destroying it waits for all its tasks. Its accept() is not
// for callers. env's networks and clock must outlive the listener. Errors:
// "mesh: overlay listen 100.64.0.7:7699: …", "mesh: overlay expose listen
// …", "mesh: local forward listen 127.0.0.1:5432: …" (also when the accept
// task cannot start: "…: cannot start a thread: …").
Result<std::unique_ptr<Listener>> startOverlayProxy(std::stop_token stop, const OverlayEnv& env,
                                                    const std::string& overlayAddr, int overlayPort,
                                                    int loopbackPort);
Result<std::unique_ptr<Listener>> startOverlayExpose(std::stop_token stop, const OverlayEnv& env,
                                                     const std::string& overlayAddr,
                                                     const exposeSpec& spec);
Result<std::unique_ptr<Listener>> startLocalForward(std::stop_token stop, const OverlayEnv& env,
                                                    const forwardSpec& spec);

// Copies both ways. A direction that reaches its end of stream half-closes
// its destination and the other direction goes on; the relay ends when both
// have ended, when either fails, or when nothing moved for 300 s (checked
// every 75 s on clock). When a thread for a direction cannot be started the
// relay is over at once (logged).
// Before it returns it closes both, which ends the other direction, so no
// task of it outlives the call; a and b are only destroyed by the caller.
void relay(Conn& a, Conn& b, sys::Clock& clock);

}  // namespace vorby::mesh
