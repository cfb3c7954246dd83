// A real WireGuard peer for tests: Debian's wireguard-go in a network
// namespace of its own, joined to the root namespace by a veth pair with a
// /30 of 10.201.x.0 chosen so that no other address on the machine uses it.
// Names (namespace, veth ends, WireGuard interface) carry the process id and
// a counter, since the control sockets of wireguard-go are shared by all
// namespaces. Everything set up is torn down by the destructor, also after a
// failed start(). Needs root, wireguard-go, wg and ip: unavailable() says why
// a test must skip.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sys/process.h"

namespace vorby::mesh::testing {

class WgPeer {
 public:
  // Why this machine cannot run the peer (not root, a tool missing); nullopt
  // when it can.
  static std::optional<std::string> unavailable();

  // `address` is the WireGuard interface's address in the namespace, with
  // its prefix ("100.64.0.1/16").
  explicit WgPeer(std::string address = "100.64.0.1/16");
  ~WgPeer();
  WgPeer(const WgPeer&) = delete;
  WgPeer& operator=(const WgPeer&) = delete;

  // Makes the namespace and veth pair, starts wireguard-go with a fresh
  // private key and a random listen port, and brings its interface up.
  Result<void> start();
  // Sets (or replaces) its one peer; keys in base64 as wg takes them;
  // `endpoint` as "host:port", empty for none; `keepalive` 0 for none.
  Result<void> setPeer(const std::string& publicKey, const std::string& allowedIps,
                       const std::string& endpoint, int keepalive = 0);
  // Runs argv inside the namespace, stdout and stderr captured together.
  Result<sys::ProcessResult> exec(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& publicKey() const { return publicKey_; }   // base64
  const std::string& rootAddress() const { return rootAddr_; }  // the root side of the veth
  const std::string& namespaceAddress() const { return nsAddr_; }
  uint16_t listenPort() const { return listenPort_; }  // on namespaceAddress()
  const std::string& interfaceName() const { return ifname_; }

 private:
  Result<sys::ProcessResult> run(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                 std::optional<std::string> input = std::nullopt);
  Result<void> must(const std::vector<std::string>& argv);
  Result<void> startUnchecked();
  void teardown();

  std::string address_;
  std::string ns_, vethRoot_, vethNs_, ifname_;
  std::string rootAddr_, nsAddr_;
  std::string dir_, keyFile_, publicKey_;
  uint16_t listenPort_ = 0;
  bool nsMade_ = false, vethMade_ = false;
  std::jthread daemon_;
};

}  // namespace vorby::mesh::testing
