/*
 * Runs the hub's end of the device tunnels. WireGuard datagrams arrive as WebSocket messages, one
 * WireGuard machine decrypts them, and the packets go to the hub's own network stack or, encrypted
 * again, to another device of the same user. Packets from the stack pass through the machine to
 * the connection that the datagram's endpoint names. mu_ guards the machine, the tables and the
 * counters, and is released before datagrams are written. Each connection has a detached reader,
 * next to one thread each for the stack, the machine's deadlines and the store. start() follows
 * create(), and stop() waits for them all.
 */
#include "hub/tunnels.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/thread.h"
#include "http/answer.h"
#include "hub/routes_device.h"
#include "netstack/netstack.h"
#include "wireguard/machine.h"
#include "wstunnel/ws_bind.h"
#include "wstunnel/ws_conn.h"

namespace vorby::hub {
namespace {

namespace wg = mesh::wg;
using http::Exchange;
using Clock = std::chrono::steady_clock;

// An idle tunnel holds the WebSocket's read buffer and inbox: small, so that
// a thousand of them fit in tens of megabytes, and large enough for a full
// datagram and a burst behind it.
constexpr size_t kTunnelReadChunk = 16 * 1024;
constexpr size_t kTunnelInbox = 256 * 1024;

// Strict: no characters are skipped, so a space or newline fails, and so does text left after the
// key. A key that is too long does not fit the buffer; one that is too short decodes but is caught
// by the length check.
std::optional<wg::Key> parseKey(const std::string& base64) {
  wg::Key k{};
  size_t len = 0;
  if (sodium_base642bin(k.data(), k.size(), base64.data(), base64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != k.size()) {
    return std::nullopt;
  }
  return k;
}

// The host number fills the last two bytes, high byte first: 258 becomes 100.64.1.2.
std::array<uint8_t, 4> overlayBytes(uint32_t host) {
  return {100, 64, uint8_t(host >> 8), uint8_t(host)};
}

// What the store last said about a device. refreshPeers compares these fields to find out whether
// the peer in the machine is still right.
struct Peer {
  wg::Key key{};
  int64_t userId = 0;
  uint32_t host = 0;
};

// One WebSocket connection of a device. Once attach has put it into the tables only lastHeard
// changes, which is atomic because the reader writes it without mu_ while closeSilent reads it.
struct Tunnel {
  std::string deviceId;
  wg::Endpoint endpoint;
  std::shared_ptr<mesh::WsConn> conn;
  std::string from;
  Clock::time_point since;
  std::atomic<int64_t> lastHeard{0};  // steady nanoseconds
};

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// Lock order is refreshMu_ before mu_. Neither mutex is recursive, so methods that take mu_ must
// be called without it.
class TunnelsImpl final : public Tunnels {
 public:
  TunnelsImpl(Store& store, DeviceApi& api, TunnelsOptions opts, std::unique_ptr<mesh::Netstack> s)
      : store_(store),
        api_(api),
        opts_(opts),
        stack_(std::move(s)),
        machine_(wg::systemRandom(), Clock::now(), std::chrono::system_clock::now()) {
    machine_.setPrivateKey(opts_.privateKey);
    machine_.setMtu(mesh::kOverlayMTU);
    // Endpoints here are names of connections, set by attach, and are not to be learnt from
    // arriving datagrams.
    machine_.setRoaming(false);
  }

  ~TunnelsImpl() override { stop(); }

  // A second call succeeds without doing anything; a call after stop() is a conflict, as the stack
  // is closed for good.
  Result<void> start() override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return failAs(ErrorKind::conflict, "tunnels: stopped");
      if (started_) return {};
      started_ = true;
      wg::Output out;
      machine_.up(Clock::now(), out);
    }
    // Outside the lock, since it takes mu_ itself, and before the threads, so that they begin with
    // the peers and revision in place.
    if (auto r = refreshPeers(); !r) return wrapErr(r, "tunnels: read the devices");
    auto timer = startThread([this] { timerLoop(); });
    if (!timer) return wrapErr(timer, "tunnels");
    timer_ = std::move(*timer);
    auto reader = startThread([this] { stackLoop(); });
    if (!reader) return wrapErr(reader, "tunnels");
    stackReader_ = std::move(*reader);
    auto poller = startThread([this](std::stop_token st) { pollLoop(st); });
    if (!poller) return wrapErr(poller, "tunnels");
    poller_ = std::move(*poller);
    return {};
  }

  void stop() override {
    std::vector<std::shared_ptr<Tunnel>> open;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      machine_.down();
      // Copied so that the connections can be closed without mu_, which their readers need in
      // forget to leave.
      for (auto& [id, t] : tunnels_) open.push_back(t);
    }
    cv_.notify_all();
    for (auto& t : open) t->conn->closeNow();
    if (poller_.joinable()) {
      poller_.request_stop();
      poller_.join();
    }
    // Closing the stack is what ends the blocking read in stackLoop, so it comes before the join.
    stack_->close();
    if (stackReader_.joinable()) stackReader_.join();
    if (timer_.joinable()) timer_.join();
    std::unique_lock lk(mu_);
    // The detached readers use this object until their last step in forget, so the destructor must
    // not go on before the count is zero.
    readersDone_.wait(lk, [&] { return readers_ == 0; });
  }

  http::Route route() override {
    return {http::verb::get, "/mesh", [this](Exchange& ex) { serve(ex); }, true};
  }

  Result<std::unique_ptr<mesh::Conn>> dial(const std::string& deviceId, uint16_t port,
                                           std::stop_token stop) override {
    std::string addr;
    {
      std::lock_guard lk(mu_);
      auto p = peers_.find(deviceId);
      if (p == peers_.end()) return failAs(ErrorKind::notFound, "unknown device {}", deviceId);
      // A device without a tunnel is refused at once instead of running into the dial timeout.
      if (!tunnels_.contains(deviceId)) {
        return failAs(ErrorKind::unavailable, "device {}: offline", deviceId);
      }
      addr = overlayAddress(p->second.host);
    }
    // The stack's dial waits as long as its stop token lets it: the deadline
    // is one more reason to stop.
    std::stop_source giveUp;
    std::stop_callback onStop(stop, [&] { giveUp.request_stop(); });
    std::atomic<bool> timedOut{false};
    auto watch = startThread([&](std::stop_token own) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // Nothing notifies this variable: the wait ends by the timeout or by the thread's own stop
      // request. It returns false in both cases, so the token is asked which one it was.
      if (!cv.wait_for(lk, own, opts_.dialTimeout, [] { return false; }) && !own.stop_requested()) {
        timedOut = true;
        giveUp.request_stop();
      }
    });
    if (!watch) return wrapErr(watch, fmt::format("device {} port {}", deviceId, port));
    auto conn = stack_->dialTCP(addr, port, giveUp.get_token());
    watch->request_stop();
    // The watcher refers to locals of this call, and timedOut is settled only once it has ended.
    watch->join();
    // A connection that was made counts even when the deadline passed at the same moment.
    if (conn) return conn;
    if (timedOut) {
      return failAs(ErrorKind::unavailable, "device {} port {}: no answer within {} s", deviceId,
                    port,
                    std::chrono::duration_cast<std::chrono::seconds>(opts_.dialTimeout).count());
    }
    return wrapErr(conn, fmt::format("device {} port {}", deviceId, port));
  }

  bool online(const std::string& deviceId) const override {
    std::lock_guard lk(mu_);
    return tunnels_.contains(deviceId);
  }

  std::vector<TunnelInfo> tunnels() const override {
    std::lock_guard lk(mu_);
    std::vector<TunnelInfo> out;
    for (const auto& [id, t] : tunnels_) out.push_back({id, t->from, t->since});
    return out;
  }

  Result<void> refreshPeers() override {
    std::lock_guard one(refreshMu_);
    // The revision is read before the devices. A change between the two reads then leaves an old
    // revision beside a newer list, and the next poll merely refreshes again; the other way round
    // the change would be missed.
    auto rev = store_.devicesRevision();
    if (!rev) return wrapErr(rev, "devices revision");
    auto devices = store_.devices(0);
    if (!devices) return wrapErr(devices, "devices");
    std::unordered_map<std::string, Peer> want;
    for (const auto& d : *devices) {
      auto key = parseKey(d.publicKey);
      // A device skipped here is no peer, so serve turns its connection away.
      if (!key || d.overlayHost < 2 || d.overlayHost > 65534) continue;
      want[d.id] = Peer{*key, d.userId, d.overlayHost};
    }
    std::vector<std::shared_ptr<Tunnel>> closing;
    {
      std::lock_guard lk(mu_);
      // All removals come before the additions, because a key or host number can pass to another
      // id: a machine enrolled again has a new id with its old key. Removing the old entry last
      // would take the new peer out of the machine. A changed peer is dropped here and added
      // afresh below.
      for (auto it = peers_.begin(); it != peers_.end();) {
        auto w = want.find(it->first);
        if (w != want.end() && w->second.key == it->second.key &&
            w->second.host == it->second.host && w->second.userId == it->second.userId) {
          ++it;
          continue;
        }
        machine_.removePeer(it->second.key);
        byHost_.erase(it->second.host);
        if (auto t = tunnels_.find(it->first); t != tunnels_.end()) {
          closing.push_back(t->second);
          byEndpoint_.erase(t->second->endpoint.text);
          tunnels_.erase(t);
        }
        it = peers_.erase(it);
      }
      for (auto& [id, p] : want) {
        if (peers_.contains(id)) continue;
        machine_.addPeer(p.key);
        // The /32 ties the key to one address, so a device cannot send under the address of
        // another.
        if (auto prefix = wg::Prefix::parse(overlayAddress(p.host) + "/32")) {
          machine_.addAllowedIp(p.key, *prefix);
        }
        byHost_[p.host] = id;
        peers_[id] = p;
      }
      revision_ = *rev;
    }
    // Each reader then runs forget, which finds nothing left to erase but still counts itself out.
    for (auto& t : closing) t->conn->closeNow();
    return {};
  }

 private:
  void serve(Exchange& ex) {
    const std::string token = ex.query("token");
    if (token.empty()) return http::ctrlErr(ex, http::status::unauthorized, "bad token");
    auto device = api_.deviceForToken(token);
    if (!device) return http::ctrlError(ex, device.error());
    if (!*device) return http::ctrlErr(ex, http::status::unauthorized, "bad token");
    const std::string id = (*device)->id;
    if (!knows(id)) {
      // Enrolled since the last poll.
      if (auto r = refreshPeers(); !r) return http::ctrlError(ex, r.error());
      if (!knows(id)) return http::ctrlErr(ex, http::status::unauthorized, "bad token");
    }
    if (isStopped()) {
      return http::ctrlErr(ex, http::status::service_unavailable, "hub shutting down");
    }
    mesh::WsAcceptOptions o;
    o.handshakeDeadline = std::chrono::seconds(10);
    o.readChunk = kTunnelReadChunk;
    o.inboxBytes = kTunnelInbox;
    std::ostringstream head;
    // The server has already read the request from the socket, while the handshake below works on
    // the bare descriptor. The header is therefore written out again, followed by the bytes
    // buffered behind it, so that none of the stream is lost.
    head << ex.req().base();
    o.preread = head.str();
    o.preread += boost::beast::buffers_to_string(ex.buffer().data());
    // Taken before detach, while the exchange still has the descriptor.
    const std::string from = peerAddress(ex.clientFd());
    const int fd = ex.detach();
    auto conn = mesh::acceptWebSocket(fd, nullptr, o, ex.stop());
    if (!conn) return;  // answered (400) or gone; the fd is closed
    attach(id, from, std::shared_ptr<mesh::WsConn>(std::move(*conn)));
  }

  bool knows(const std::string& id) const {
    std::lock_guard lk(mu_);
    return peers_.contains(id);
  }
  bool isStopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }

  // Makes conn the device's tunnel; the newest connection wins and replaces an earlier one. The
  // peer is looked up again under mu_, since the device may have been removed or the hub stopped
  // during the handshake.
  void attach(const std::string& id, const std::string& from, std::shared_ptr<mesh::WsConn> conn) {
    auto t = std::make_shared<Tunnel>();
    t->deviceId = id;
    t->conn = conn;
    t->from = from;
    t->since = Clock::now();
    t->lastHeard = ticks(t->since);
    std::shared_ptr<Tunnel> old;
    {
      std::lock_guard lk(mu_);
      auto p = peers_.find(id);
      if (stopped_ || p == peers_.end()) {
        conn->closeNow();
        return;
      }
      // The number gives each connection a name of its own, such as tunnel:a:1 and then
      // tunnel:a:2, so a datagram meant for the replaced connection is dropped rather than sent
      // over the new one.
      const uint64_t n = ++connections_;
      t->endpoint.text = fmt::format("tunnel:{}:{}", id, n);
      t->endpoint.bytes.assign(t->endpoint.text.begin(), t->endpoint.text.end());
      if (auto it = tunnels_.find(id); it != tunnels_.end()) {
        old = it->second;
        byEndpoint_.erase(old->endpoint.text);
      }
      tunnels_[id] = t;
      byEndpoint_[t->endpoint.text] = t;
      machine_.setEndpoint(p->second.key, t->endpoint);
      // Counted under the same lock as the check of stopped_, before the thread exists, so stop()
      // cannot overlook a reader about to start.
      ++readers_;
    }
    if (old) old->conn->closeNow();
    auto reader = startThread([this, t] { readLoop(t); });
    if (!reader) {
      // No reader will run, so forget is called here to undo the count and the table entries.
      forget(t);
      return;
    }
    reader->detach();  // stop() waits for readers_ to reach zero
  }

  // Drops t from the tables when it is still the device's tunnel.
  void forget(const std::shared_ptr<Tunnel>& t) {
    t->conn->closeNow();
    std::lock_guard lk(mu_);
    // Compares the tunnel and not just the id: when the device has connected again, the entry
    // belongs to its new tunnel and must stay.
    if (auto it = tunnels_.find(t->deviceId); it != tunnels_.end() && it->second == t) {
      tunnels_.erase(it);
    }
    if (auto it = byEndpoint_.find(t->endpoint.text); it != byEndpoint_.end() && it->second == t) {
      byEndpoint_.erase(it);
    }
    // Runs once for each attached tunnel. Notifying under mu_ keeps stop(), and the destruction
    // after it, from going on before this call is done with the condition variable.
    if (--readers_ == 0) readersDone_.notify_all();
  }

  // Takes its own reference, which keeps the tunnel alive after it has left the tables. Any
  // message counts as a sign of life, before it is decrypted.
  void readLoop(std::shared_ptr<Tunnel> t) {
    for (;;) {
      auto msg = t->conn->read(mesh::kMaxTunnelMessage);
      if (!msg) break;
      t->lastHeard = ticks(Clock::now());
      step(*t, *msg);
    }
    forget(t);
  }

  // A datagram from t's device: what it decrypts to goes to the hub's stack
  // or, re-encrypted, to a device of the same user.
  void step(const Tunnel& t, const std::vector<uint8_t>& datagram) {
    wg::Output out;
    std::vector<std::vector<uint8_t>> forHub;
    bool sooner = false;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      const Clock::time_point now = Clock::now();
      machine_.receive(now, datagram, t.endpoint, out);
      // Moved out first, because send below adds to the same out. The datagrams that receive
      // itself produced stay in it and are sent along with the forwarded ones.
      auto packets = std::move(out.packets);
      out.packets.clear();
      for (auto& p : packets) {
        switch (destination(t.deviceId, p)) {
          case Dest::hub:
            forHub.push_back(std::move(p));
            break;
          case Dest::device:
            machine_.send(now, p, out);
            break;
          case Dest::drop:
            break;
        }
      }
      sooner = wakesSooner();
    }
    if (sooner) cv_.notify_all();
    send(out);
    for (auto& p : forHub) (void)stack_->write(p);
  }

  enum class Dest { hub, device, drop };

  // Under mu_. The machine has checked that the source is one of the
  // sender's allowed IPs; it is checked again here, since forwarding rests
  // on it.
  Dest destination(const std::string& senderId, std::span<const uint8_t> p) const {
    // 20 bytes is the shortest IPv4 header; below that the address fields read next would lie
    // outside the packet.
    if (p.size() < 20 || (p[0] >> 4) != 4) return Dest::drop;
    auto sender = peers_.find(senderId);
    if (sender == peers_.end()) return Dest::drop;
    const auto own = overlayBytes(sender->second.host);
    // Bytes 12 to 15 are the source address, 16 to 19 the destination.
    if (!std::equal(own.begin(), own.end(), p.begin() + 12)) return Dest::drop;
    const uint8_t* dst = p.data() + 16;
    if (dst[0] != 100 || dst[1] != 64) return Dest::drop;
    const uint32_t host = uint32_t(dst[2]) << 8 | dst[3];
    if (host == 1) return Dest::hub;
    auto target = byHost_.find(host);
    if (target == byHost_.end() || target->second == senderId) return Dest::drop;
    // at() finds its entry because byHost_ and peers_ are changed together under mu_.
    const Peer& to = peers_.at(target->second);
    return to.userId == sender->second.userId ? Dest::device : Dest::drop;
  }

  // Under mu_.
  bool wakesSooner() const {
    const auto next = machine_.nextDeadline();
    return next && *next < timerWakesAt_;
  }

  // Outside mu_: each datagram to the connection its endpoint names.
  void send(wg::Output& out) {
    if (out.datagrams.empty()) return;
    std::vector<std::shared_ptr<Tunnel>> to;
    {
      std::lock_guard lk(mu_);
      for (auto& d : out.datagrams) {
        auto it = byEndpoint_.find(d.to.text);
        // An entry is added even for an unknown endpoint, so that to[i] always belongs to
        // datagrams[i]. The shared pointers keep the tunnels alive during writes made without mu_.
        to.push_back(it == byEndpoint_.end() ? nullptr : it->second);
      }
    }
    for (size_t i = 0; i < to.size(); ++i) {
      if (!to[i]) continue;  // the device is offline: as lost on a wire
      // A failed write has closed the connection; its reader then forgets it.
      (void)to[i]->conn->writeBinary(out.datagrams[i].bytes, opts_.writeDeadline);
    }
  }

  // The hub stack's packets, to the devices they are for.
  void stackLoop() {
    std::vector<uint8_t> buf(mesh::kOverlayMTU + 64);
    for (;;) {
      auto n = stack_->read(buf);
      // The read fails once stop() has closed the stack, which ends the thread.
      if (!n) return;
      wg::Output out;
      bool sooner = false;
      {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        machine_.send(Clock::now(), std::span<const uint8_t>(buf.data(), *n), out);
        sooner = wakesSooner();
      }
      if (sooner) cv_.notify_all();
      send(out);
    }
  }

  void timerLoop() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      const auto deadline = machine_.nextDeadline();
      const auto now = Clock::now();
      if (deadline && *deadline <= now) {
        wg::Output out;
        machine_.tick(now, out);
        lk.unlock();
        send(out);
        lk.lock();
        // The lock was given up for sending, so stopped_ and the deadline are read afresh.
        continue;
      }
      // Set under mu_, which the wait releases only as it begins to sleep, so no earlier deadline
      // can slip in unnoticed between the two.
      timerWakesAt_ = deadline ? *deadline : Clock::time_point::max();
      if (deadline) {
        cv_.wait_until(lk, *deadline);
      } else {
        cv_.wait(lk);
      }
      timerWakesAt_ = Clock::time_point::min();
    }
  }

  // Follows the store, and closes tunnels gone silent.
  void pollLoop(std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lk(m);
        // Nothing notifies cv: this is a sleep of storePoll that a stop request cuts short.
        if (cv.wait_for(lk, st, opts_.storePoll, [] { return false; }) || st.stop_requested()) {
          return;
        }
      }
      auto rev = store_.devicesRevision();
      bool changed = false;
      {
        std::lock_guard lk(mu_);
        // When the store cannot be read nothing is refreshed, and the next round tries again;
        // silent tunnels are still closed.
        changed = rev && *rev != revision_;
      }
      if (changed) (void)refreshPeers();
      closeSilent();
    }
  }

  void closeSilent() {
    const int64_t limit = ticks(Clock::now()) -
                          std::chrono::duration_cast<Clock::duration>(opts_.idleTimeout).count();
    std::vector<std::shared_ptr<Tunnel>> silent;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, t] : tunnels_) {
        // With an idle timeout of 60 s at second 1000 the limit is 940: a tunnel last heard at 939
        // is closed, one at 940 stays. Closing only ends its read; its own reader takes it out of
        // the tables.
        if (t->lastHeard.load() < limit) silent.push_back(t);
      }
    }
    for (auto& t : silent) t->conn->closeNow();
  }

  Store& store_;
  DeviceApi& api_;
  const TunnelsOptions opts_;
  std::unique_ptr<mesh::Netstack> stack_;

  mutable std::mutex mu_;
  std::condition_variable cv_;           // the timer's
  std::condition_variable readersDone_;  // readers_ reached zero
  wg::Machine machine_;
  Clock::time_point timerWakesAt_ = Clock::time_point::min();
  std::unordered_map<std::string, Peer> peers_;  // by device id
  // The inverse of peers_, for finding the device that a packet is addressed to.
  std::unordered_map<uint32_t, std::string> byHost_;
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> tunnels_;     // by device id
  std::unordered_map<std::string, std::shared_ptr<Tunnel>> byEndpoint_;  // by endpoint text
  int64_t revision_ = -1;
  uint64_t connections_ = 0;
  // Attached connections whose forget has not finished. A replaced tunnel still counts, so this
  // can exceed the size of tunnels_.
  int readers_ = 0;
  bool started_ = false;
  bool stopped_ = false;

  // Refreshes come from pollLoop and from request handlers; without this an older device list
  // could be applied over a newer one.
  std::mutex refreshMu_;  // one refresh at a time
  std::jthread timer_, stackReader_, poller_;
};

}  // namespace

// Only builds the stack, on the hub's own overlay address, and the object around it; no thread
// runs before start(). store and api are kept by reference and must outlive the result.
Result<std::unique_ptr<Tunnels>> Tunnels::create(Store& store, DeviceApi& api,
                                                 TunnelsOptions opts) {
  auto addr = parseIp(kHubOverlayIP);
  if (!addr) return wrapErr(addr, "tunnels");
  auto stack = mesh::Netstack::create(*addr);
  if (!stack) return wrapErr(stack, "tunnels: hub stack");
  return std::unique_ptr<Tunnels>(new TunnelsImpl(store, api, opts, std::move(*stack)));
}

}  // namespace vorby::hub
