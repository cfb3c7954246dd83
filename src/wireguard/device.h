// A WireGuard device: the protocol of the WireGuard paper (Noise_IKpsk2
// handshakes, cookies, transport data with a replay window, the timers) over a
// Bind (datagrams) and a Tun (IP packets), configured through WireGuard's
// cross-platform text form. The protocol's decisions live in a pure state
// machine (time and events in, packets and the next deadline out); this class
// only runs it on threads: one reading the bind, one reading the TUN, one for
// the timers.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "wireguard/bind.h"
#include "wireguard/tun.h"

namespace vorby::mesh::wg {

class Device {
 public:
  // Receives the lines of the device's error log, without prefix or newline.
  using ErrorLog = std::function<void(std::string_view)>;

  // A device on tun and bind, down and without configuration. Both must
  // outlive the device (close() is the last call it makes on them).
  static std::unique_ptr<Device> create(Tun& tun, Bind& bind, ErrorLog log);
  virtual ~Device() = default;

  // Applies a configuration in the text form ("private_key=<hex>",
  // "public_key=<hex>" starting a peer, "endpoint=", "allowed_ip=",
  // "persistent_keepalive_interval=", "preshared_key=", "replace_peers=true",
  // "replace_allowed_ips=true", "listen_port=", "fwmark=", …), one key=value
  // per line, ended by an empty line or the end of the text. An error names
  // the line's key, never a key's value.
  virtual Result<void> ipcSet(std::string_view config) = 0;
  // Opens the bind and starts the device's threads.
  virtual Result<void> up() = 0;
  // Stops the threads, closes the bind and the TUN; idempotent.
  virtual void close() = 0;
};

}  // namespace vorby::mesh::wg
