// The WireGuard protocol as a pure state machine: the device's identity, its
// peers with their handshakes, sessions and timers, and cryptokey routing.
// Every input carries the time; every output is a value (datagrams for the
// bind, IP packets for the TUN); nextDeadline() says when tick() is due. The
// machine is not thread-safe: its owner serialises the calls.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "wireguard/allowed_ips.h"
#include "wireguard/bind.h"
#include "wireguard/cookie.h"
#include "wireguard/env.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace vorby::mesh::wg {

using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kKeepaliveTimeout = 10s;
// At most this often a peer's initiation is taken (a replayed initiation
// within it could otherwise reset a session).
inline constexpr Duration kInitiationMinInterval = 20ms;
inline constexpr int kMaxTimerHandshakes = int(kRekeyAttemptTime / kRekeyTimeout);
inline constexpr size_t kMaxStagedPackets = 128;
// More handshake messages than this within a second put the device under load.
inline constexpr int kUnderLoadHandshakesPerSecond = 64;

struct Datagram {
  std::vector<uint8_t> bytes;
  Endpoint to;
};

struct Output {
  std::vector<Datagram> datagrams;
  std::vector<std::vector<uint8_t>> packets;  // decrypted IP packets for the TUN
};

struct PeerStats {
  uint64_t handshakes = 0;  // completed, on either side
  std::optional<Time> lastHandshake;
  uint64_t rxPackets = 0;  // authenticated data and keepalive packets
  uint64_t txPackets = 0;
  int keypairs = 0;  // sessions held (previous, current, next), usable or not
};

class Machine {
 public:
  // `wallAtStart` is the system time at `start`; initiation time stamps
  // advance from it with the steady clock, so they never go back.
  Machine(Random& random, Time start, std::chrono::system_clock::time_point wallAtStart);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Configuration. A new private key ends every session.
  void setPrivateKey(const std::optional<Key>& key);
  std::optional<Key> publicKey() const;
  void setMtu(int mtu) { mtu_ = mtu; }
  void addPeer(const Key& publicKey);  // no-op when it exists
  bool hasPeer(const Key& publicKey) const;
  void removePeer(const Key& publicKey);
  void removeAllPeers();
  void setPresharedKey(const Key& peer, const Key& psk);
  void setEndpoint(const Key& peer, const Endpoint& endpoint);
  void setPersistentKeepalive(Time now, const Key& peer, std::chrono::seconds interval,
                              Output& out);
  void addAllowedIp(const Key& peer, const Prefix& prefix);
  void clearAllowedIps(const Key& peer);
  PeerStats stats(const Key& peer) const;

  // A machine that is down drops every input and has no deadline. Coming up
  // sends a keepalive to each peer with a persistent keepalive, which starts
  // its handshake.
  void up(Time now, Output& out);
  void down();

  // A datagram from the bind.
  void receive(Time now, Bytes datagram, const Endpoint& from, Output& out);
  // An IP packet from the TUN, routed to its peer by destination.
  void send(Time now, Bytes packet, Output& out);
  // Runs the timers due at `now`.
  void tick(Time now, Output& out);
  std::optional<Time> nextDeadline() const;

  // Treats every handshake message as arriving under load (cookies needed).
  void forceUnderLoad(bool on) { forceUnderLoad_ = on; }
  // With roaming off a peer's endpoint stays what setEndpoint() made it:
  // messages for a peer that arrive from any other endpoint are dropped
  // before they change its state. For a server whose peers each have a
  // connection of their own, which no other peer may speak for.
  void setRoaming(bool on) { roaming_ = on; }

 private:
  struct Keypair;
  struct Peer;

  Peer* findPeer(const Key& publicKey) const;
  Peer* peerByIndex(uint32_t index) const;
  uint32_t newIndex(Peer& p);
  void freeIndex(uint32_t index);
  bool underLoad(Time now);

  void receiveInitiation(Time now, Bytes msg, const Endpoint& from, Output& out);
  void receiveResponse(Time now, Bytes msg, const Endpoint& from, Output& out);
  void receiveCookieReply(Time now, Bytes msg, const Endpoint& from);
  void receiveTransport(Time now, Bytes msg, const Endpoint& from, Output& out);
  bool cookieGate(Time now, Bytes msg, const Endpoint& from, Output& out);
  bool mayComeFrom(const Peer& p, const Endpoint& from) const;

  // A new handshake starts counting its attempts afresh; a retry goes on counting.
  enum class Attempt { fresh, retry };
  void sendInitiation(Time now, Peer& p, Attempt attempt, Output& out);
  void sendStaged(Time now, Peer& p, Output& out);
  void sendKeepalive(Time now, Peer& p, Output& out);
  void emit(Time now, Peer& p, std::vector<uint8_t> bytes, Output& out);
  void zeroKeys(Peer& p);
  void dropKeypair(std::unique_ptr<Keypair>& k);
  Duration jitter();
  std::chrono::system_clock::time_point wall(Time now) const;

  Random& random_;
  Time start_;
  std::chrono::system_clock::time_point wallAtStart_;
  std::optional<Identity> identity_;
  CookieChecker checker_;
  int mtu_ = 1420;
  bool up_ = false;
  bool forceUnderLoad_ = false;
  bool roaming_ = true;
  Time loadSecond_{};
  int loadCount_ = 0;
  std::optional<Time> underLoadUntil_;
  // SipHash under a key of this machine's: a peer picks its own public key,
  // and must not be able to pick many that fall into one bucket.
  struct KeyHash {
    std::array<uint8_t, 16> secret{};
    size_t operator()(const Key& k) const;
  };
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unordered_map<Key, Peer*, KeyHash>
      byKey_;  // the peers by public key, set in the constructor
  AllowedIps<Peer*> routes_;
  std::unordered_map<uint32_t, Peer*> indices_;
};

}  // namespace vorby::mesh::wg
