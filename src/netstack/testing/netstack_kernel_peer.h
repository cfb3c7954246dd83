// A real kernel TCP/IP stack as the peer of a Netstack, for tests and the
// benchmark: a network namespace of its own holding a TUN device with the
// address 100.64.0.1/16, whose packets a Pump carries to and from the stack.
// Needs root; nothing leaves the machine's own namespaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "wireguard/tun.h"

namespace vorby::mesh::testing {

inline constexpr const char* kPeerAddr = "100.64.0.1";

class KernelPeer {
 public:
  // Creates the namespace and the TUN device; errors name the step.
  static Result<std::unique_ptr<KernelPeer>> create();
  // Deletes the namespace (and with it the device).
  ~KernelPeer();
  KernelPeer(const KernelPeer&) = delete;
  KernelPeer& operator=(const KernelPeer&) = delete;

  // A TCP socket (a real descriptor) that lives in the namespace.
  Result<int> socket() const;
  int tunFd() const { return fd_; }
  const std::string& netns() const { return ns_; }

 private:
  KernelPeer(std::string ns, int fd) : ns_(std::move(ns)), fd_(fd) {}
  std::string ns_;
  int fd_;
};

// Copies packets both ways between a TUN descriptor and a stack until
// destroyed. Destroying it closes the stack's Tun side (which ends its read).
class Pump {
 public:
  // `dropOut`, when given, sees each packet the stack sends and says whether
  // the link loses it.
  using Drop = std::function<bool(std::span<const uint8_t>)>;
  Pump(int tunFd, wg::Tun& tun, Drop dropOut = {});
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

 private:
  int fd_;
  wg::Tun& tun_;
  Drop dropOut_;
  std::atomic<bool> stop_{false};
  std::thread in_, out_;
};

// Whether the tests can make namespaces and TUN devices.
bool haveRoot();

}  // namespace vorby::mesh::testing
