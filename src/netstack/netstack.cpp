// The overlay's TCP/IP stack on lwIP.
//
// Design. lwIP runs its own thread (tcpip_init, once per process) for timers;
// everything else is done by our threads under lwIP's core lock, through the
// raw TCP API (tcp_pcb callbacks), not through netconns or lwIP sockets. This
// build has no full-duplex netconns (a netconn must not be used by a reader
// and a writer at once) and its socket descriptors collide with real ones,
// while the relays need one reader, one writer and a close from any thread on
// the same connection. With the raw API every connection is a small state
// object: lwIP's callbacks (which always run with the core lock held) queue
// received pbufs and count acknowledged bytes under the object's own mutex and
// wake its condition variable; read, write, close and accept wait on that
// condition variable and take the core lock only for the lwIP calls. Lock
// order: the core lock, then an object's mutex; never the reverse.
//
// Packets in: Tun::write copies the packet into a pbuf and runs IP input at
// once under the core lock in the caller's thread (no mailbox in between, so
// nothing is dropped for a full mailbox, and the ACKs it causes go out before
// write returns). Packets out: the interface's output function copies each
// packet into a bounded queue that Tun::read drains; a full queue drops, as a
// wire would.
//
// Every pcb is bound to its stack's interface (tcp_bind_netif), so segments
// go out through it whatever the routing table says and listeners only see
// segments that came in through it. Packets not addressed to the interface
// are dropped before input, so lwIP never forwards them to another stack.
//
// A port reused after a close. The relays often close first (a service that
// answers and hangs up), which leaves lwIP's side in TIME_WAIT for 2 MSL
// (120 s) while the caller's side is gone at once, so the caller's stack may
// pick the same port for its next connection. lwIP answers such a SYN with a
// bare ACK (or a reset, when it falls inside the old window) and ignores the
// caller's reset, so that connection never gets through. Kernels accept it
// when the SYN's sequence number is beyond the old connection's (RFC 1122
// 4.2.2.13, RFC 6191): no old duplicate can be, so the TIME_WAIT has nothing
// left to guard. This is done here, just before lwIP's input, which keeps
// lwIP's own files as they are: such a SYN frees the TIME_WAIT pcb (silently, as
// tcp_abort does for that state) and goes on to the listener. Any other
// segment for a TIME_WAIT pcb, and a SYN that is not beyond, meet lwIP's
// rules as before. Not entering TIME_WAIT at all would be simpler but drops
// what it is for: the last ACK resent when the caller's FIN comes again.
//
// Loss: lwIP is built with our options (third_party/lwip/port/lwipopts.h): a
// 512 KiB window and send buffer, selective acknowledgements as a receiver and
// TCP timers every 25 / 50 ms. As a sender its Reno turns every second loss
// in a window into a timeout, and it reads no SACK blocks: Tun::write wraps
// each segment's input in the repairs of netstack_recovery.h (NewReno,
// limited transmit, SACK-driven retransmission, prompt ACKs around holes),
// which say why each is needed.
#include "netstack/netstack.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "netstack/netstack_recovery.h"
#include "netstack/netstack_sack.h"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/prot/ip.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
}

namespace vorby::mesh {
namespace {

// Packets waiting for Tun::read; beyond this the stack's output is dropped.
// Room for a whole window of full segments (TCP_WND), which lwIP may send in
// one go: dropping here would be a loss of our own making.
constexpr size_t kTunQueueMax = TCP_WND / 1024;
// Connections accepted by lwIP but not yet by accept(); beyond this new ones
// are reset.
constexpr size_t kAcceptQueueMax = 128;
// Bytes read before the reader itself reopens the receive window: a quarter
// of it.
constexpr size_t kReportRead = TCP_WND / 4;

Result<void> startLwip() {
  static std::mutex mu;
  static bool started = false;
  std::lock_guard lock(mu);
  if (started) return {};
  // lwIP's port aborts the process when it cannot start its thread: a
  // process out of threads finds out here instead, and tries again with the
  // next stack.
  if (auto probe = startThread([] {}); !probe) return std::unexpected(probe.error());
  std::promise<void> ready;
  tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
  ready.get_future().wait();
  started = true;
  return {};
}

class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

std::string errText(err_t e) {
  switch (e) {
    case ERR_MEM:
      return "out of memory";
    case ERR_BUF:
      return "buffer error";
    case ERR_TIMEOUT:
      return "timed out";
    case ERR_RTE:
      return "no route to host";
    case ERR_INPROGRESS:
      return "operation in progress";
    case ERR_VAL:
      return "invalid value";
    case ERR_USE:
      return "address in use";
    case ERR_ALREADY:
      return "already connecting";
    case ERR_ISCONN:
      return "already connected";
    case ERR_CONN:
      return "not connected";
    case ERR_IF:
      return "interface error";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_RST:
      return "connection reset by peer";
    case ERR_CLSD:
      return "connection closed";
    case ERR_ARG:
      return "illegal argument";
    default:
      return fmt::format("lwIP error {}", static_cast<int>(e));
  }
}

Result<ip4_addr_t> parseIPv4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) == 1) {
    ip4_addr_t out;
    out.addr = a.s_addr;
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    return failAs(ErrorKind::invalid, "IPv6 address {} is not supported in the overlay", ip);
  }
  return failAs(ErrorKind::invalid, "bad IP address \"{}\"", ip);
}

struct Core;

// One TCP connection. `pcb` is guarded by the core lock, the rest by `m`.
struct ConnState {
  std::shared_ptr<Core> core;
  tcp_pcb* pcb = nullptr;
  std::string remote;

  std::mutex m;
  std::condition_variable cv;
  std::deque<pbuf*> rx;   // received chains, oldest first
  size_t rxOff = 0;       // bytes of rx.front() already read
  size_t unreported = 0;  // bytes read but not yet given back to the window
  bool connected = false;
  bool eof = false;       // the peer's FIN arrived
  bool wrClosed = false;  // our FIN was queued
  bool closed = false;    // close() was called
  bool gone = false;      // the pcb is no longer ours
  err_t err = ERR_OK;     // why the pcb went away, when it failed
  uint64_t writable = 0;  // bumped when the send buffer has room again

  lwipx::Recovery recovery;  // guarded by the core lock

  ~ConnState() {
    for (pbuf* p : rx) pbuf_free(p);
  }
};

struct ListenState {
  std::shared_ptr<Core> core;
  tcp_pcb* pcb = nullptr;  // guarded by the core lock

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<ConnState>> ready;
  bool closed = false;
};

// What one Netstack owns, shared with its connections so they outlive it
// safely. The sets hold every connection and listener whose pcb is still
// ours; they, `nif` and `removed` are guarded by the core lock.
struct Core {
  netif nif{};
  ip4_addr_t addr{};
  int mtu = 0;
  bool removed = false;
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;
  std::set<std::shared_ptr<ListenState>> listeners;
  LossCounters loss;
  bool probing = false;  // probeTick is due

  std::mutex qm;
  std::condition_variable qcv;
  std::deque<std::vector<uint8_t>> out;  // packets for Tun::read
  std::vector<std::vector<uint8_t>> spare;
  bool tunClosed = false;

  void enqueue(pbuf* p) {
    std::lock_guard lk(qm);
    if (tunClosed || out.size() >= kTunQueueMax) return;
    std::vector<uint8_t> pkt;
    if (!spare.empty()) {
      pkt = std::move(spare.back());
      spare.pop_back();
    }
    pkt.resize(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    out.push_back(std::move(pkt));
    qcv.notify_one();
  }
};

// --- lwIP callbacks (core lock held) -----------------------------------------

void detachPcb(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

// Forgets the pcb (lwIP keeps or frees it) and wakes every waiter.
void releaseConn(const std::shared_ptr<ConnState>& c, err_t why) {
  c->pcb = nullptr;
  {
    std::lock_guard lk(c->m);
    c->gone = true;
    if (c->err == ERR_OK) c->err = why;
    c->cv.notify_all();
  }
  c->core->conns.erase(c.get());
}

std::shared_ptr<ConnState> findConn(void* arg) {
  auto* raw = static_cast<ConnState*>(arg);
  auto it = raw->core->conns.find(raw);
  return it == raw->core->conns.end() ? nullptr : it->second;
}

void probeTick(void* arg);

// Runs probeTick soon unless it is already due. Core lock held.
void armProbe(Core& core) {
  if (core.probing || core.removed) return;
  core.probing = true;
  sys_timeout(static_cast<u32_t>(lwipx::kProbeTick.count()), probeTick, &core);
}

// Looks for connections that have gone quiet with data in flight, as long as
// any is to be looked at again (an ACK or a write starts it anew). Runs on
// lwIP's thread, which holds the core lock.
void probeTick(void* arg) {
  auto& core = *static_cast<Core*>(arg);
  core.probing = false;
  const auto now = std::chrono::steady_clock::now();
  bool again = false;
  for (auto& [raw, c] : core.conns) {
    if (c->pcb != nullptr && lwipx::probe(c->pcb, c->recovery, core.loss, now)) again = true;
  }
  if (again) armProbe(core);
}

// A SYN for a port pair that one of this interface's pcbs holds in
// TIME_WAIT, with a sequence number beyond what that pcb received: frees the
// pcb so that the SYN opens a new connection (see the design note above).
// `packet` is an IPv4 packet for the interface. Core lock held.
void reuseTimeWait(netif& nif, std::span<const uint8_t> packet) {
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
  const bool fragment = (packet[6] & 0x3F) != 0 || packet[7] != 0;  // MF or an offset
  if (packet[9] != IP_PROTO_TCP || fragment || ihl < 20 || packet.size() < ihl + 20) return;
  const uint8_t* tcp = packet.data() + ihl;
  const uint8_t flags = tcp[13];
  if ((flags & (TCP_SYN | TCP_ACK | TCP_RST | TCP_FIN)) != TCP_SYN) return;
  const u16_t srcPort = static_cast<u16_t>(tcp[0] << 8 | tcp[1]);
  const u16_t dstPort = static_cast<u16_t>(tcp[2] << 8 | tcp[3]);
  const u32_t seqno = static_cast<u32_t>(tcp[4]) << 24 | static_cast<u32_t>(tcp[5]) << 16 |
                      static_cast<u32_t>(tcp[6]) << 8 | tcp[7];
  u32_t src = 0, dst = 0;
  std::memcpy(&src, packet.data() + 12, 4);
  std::memcpy(&dst, packet.data() + 16, 4);
  const u8_t index = netif_get_index(&nif);
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
    // The same match as lwIP's own lookup of the TIME_WAIT list.
    if (pcb->netif_idx != NETIF_NO_INDEX && pcb->netif_idx != index) continue;
    if (pcb->local_port != dstPort || pcb->remote_port != srcPort) continue;
    if (!IP_IS_V4(&pcb->local_ip) || ip_2_ip4(&pcb->local_ip)->addr != dst ||
        ip_2_ip4(&pcb->remote_ip)->addr != src) {
      continue;
    }
    if (TCP_SEQ_GT(seqno, pcb->rcv_nxt)) tcp_abort(pcb);
    return;
  }
}

// While data is queued out of order the window is kept as it is: the sender
// counts only ACKs that repeat the window as duplicates, and three of them
// are what lets it resend the missing segment without waiting for its
// timer. Keeps the bytes for later and says so. Core lock held, not c.m.
bool holdWindow(const tcp_pcb* pcb, ConnState& c, size_t n) {
  if (pcb->ooseq == nullptr) return false;
  std::lock_guard lk(c.m);
  c.unreported += n;
  return true;
}

// Opens the receive window by n bytes. Core lock held.
void reportRead(tcp_pcb* pcb, size_t n) {
  for (; n > 0; n -= std::min<size_t>(n, 0xFFFF)) {
    tcp_recved(pcb, static_cast<u16_t>(std::min<size_t>(n, 0xFFFF)));
  }
}

err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* c = static_cast<ConnState*>(arg);
  bool both = false;
  size_t read = 0;
  {
    std::lock_guard lk(c->m);
    if (p != nullptr) {
      c->rx.push_back(p);
      if (pcb->ooseq == nullptr) read = std::exchange(c->unreported, 0);
    } else {
      c->eof = true;
      both = c->wrClosed;
    }
    c->cv.notify_all();
  }
  reportRead(pcb, read);
  if (both) {
    // Both FINs are out: lwIP now finishes the pcb on its own (TIME_WAIT ends
    // without any callback), so stop holding it.
    detachPcb(pcb);
    if (auto sp = findConn(c)) releaseConn(sp, ERR_OK);
  }
  return ERR_OK;
}

err_t onSent(void* arg, tcp_pcb* pcb, u16_t) {
  // A writer waits for a good share of the buffer rather than for every
  // acknowledgement: fewer wake-ups, and larger writes when it runs.
  if (tcp_sndbuf(pcb) < TCP_SNDLOWAT && tcp_sndqueuelen(pcb) != 0) return ERR_OK;
  if (tcp_sndqueuelen(pcb) >= TCP_SNDQUEUELOWAT) return ERR_OK;
  auto* c = static_cast<ConnState*>(arg);
  std::lock_guard lk(c->m);
  ++c->writable;
  c->cv.notify_all();
  return ERR_OK;
}

void onErr(void* arg, err_t e) {
  if (auto sp = findConn(arg)) releaseConn(sp, e);
}

err_t onConnected(void* arg, tcp_pcb*, err_t) {
  auto* c = static_cast<ConnState*>(arg);
  std::lock_guard lk(c->m);
  c->connected = true;
  c->cv.notify_all();
  return ERR_OK;
}

std::string remoteOf(const tcp_pcb* pcb) {
  char ip[IPADDR_STRLEN_MAX];
  ipaddr_ntoa_r(&pcb->remote_ip, ip, sizeof ip);
  return fmt::format("{}:{}", ip, pcb->remote_port);
}

std::shared_ptr<ConnState> attachConn(const std::shared_ptr<Core>& core, tcp_pcb* pcb) {
  auto c = std::make_shared<ConnState>();
  c->core = core;
  c->pcb = pcb;
  core->conns.emplace(c.get(), c);
  tcp_arg(pcb, c.get());
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  // Relays write whole buffers; small writes (keystrokes) should not wait.
  tcp_nagle_disable(pcb);
  return c;
}

// How a pcb is let go: closed with a FIN after the window is given back, or
// reset at once.
enum class PcbClose { graceful, abort };

// Closes the pcb if still ours. Core lock held.
void closePcb(const std::shared_ptr<ConnState>& c, PcbClose how) {
  tcp_pcb* pcb = c->pcb;
  if (pcb == nullptr) return;
  detachPcb(pcb);
  if (how == PcbClose::graceful) {
    // lwIP resets rather than closes a connection whose window is not fully
    // open, taking it for unread data: give back what was read.
    size_t read = 0;
    {
      std::lock_guard lk(c->m);
      read = std::exchange(c->unreported, 0);
    }
    reportRead(pcb, read);
  }
  const bool reset = how == PcbClose::abort;
  if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  releaseConn(c, reset ? ERR_ABRT : ERR_CLSD);
}

err_t onAccept(void* arg, tcp_pcb* newpcb, err_t e) {
  auto* l = static_cast<ListenState*>(arg);
  if (e != ERR_OK || newpcb == nullptr || l == nullptr) return ERR_VAL;
  {
    std::lock_guard lk(l->m);
    if (l->closed || l->ready.size() >= kAcceptQueueMax) {
      tcp_abort(newpcb);
      return ERR_ABRT;
    }
  }
  auto c = attachConn(l->core, newpcb);
  c->connected = true;
  c->remote = remoteOf(newpcb);
  std::lock_guard lk(l->m);
  l->ready.push_back(std::move(c));
  l->cv.notify_one();
  return ERR_OK;
}

// Core lock held.
void closeListener(const std::shared_ptr<ListenState>& l) {
  if (l->pcb != nullptr) {
    tcp_arg(l->pcb, nullptr);
    tcp_accept(l->pcb, nullptr);
    tcp_close(l->pcb);  // never fails for a listening pcb
    l->pcb = nullptr;
    l->core->listeners.erase(l);
  }
  std::deque<std::shared_ptr<ConnState>> pending;
  {
    std::lock_guard lk(l->m);
    l->closed = true;
    pending.swap(l->ready);
    l->cv.notify_all();
  }
  for (auto& c : pending) closePcb(c, PcbClose::abort);
}

err_t outputV4(netif* n, pbuf* p, const ip4_addr_t*) {
  static_cast<Core*>(n->state)->enqueue(p);
  return ERR_OK;
}

err_t initNetif(netif* n) {
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->flags = 0;
  n->output = outputV4;
  n->mtu = static_cast<u16_t>(static_cast<Core*>(n->state)->mtu);
  return ERR_OK;
}

// --- the Network side ---------------------------------------------------------

class TcpConn final : public Conn {
 public:
  explicit TcpConn(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
  ~TcpConn() override { close(); }

  Result<size_t> read(std::span<uint8_t> buf) override {
    // pbuf offsets are 16-bit.
    const size_t want = std::min<size_t>(buf.size(), 0xFFFF);
    size_t n = 0, report = 0;
    {
      std::unique_lock lk(c_->m);
      c_->cv.wait(lk, [&] { return !c_->rx.empty() || c_->eof || c_->gone || c_->closed; });
      if (c_->closed) return fail("use of closed connection");
      while (n < want && !c_->rx.empty()) {
        pbuf* p = c_->rx.front();
        const size_t chunk = std::min<size_t>(want - n, p->tot_len - c_->rxOff);
        pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(chunk),
                          static_cast<u16_t>(c_->rxOff));
        n += chunk;
        c_->rxOff += chunk;
        if (c_->rxOff == p->tot_len) {
          c_->rx.pop_front();
          c_->rxOff = 0;
          pbuf_free(p);
        }
      }
      if (n == 0) {
        if (c_->eof || c_->err == ERR_OK) return size_t{0};
        return fail("read {}: {}", c_->remote, errText(c_->err));
      }
      // Giving the bytes back to the window takes the core lock, which every
      // incoming packet takes too: leave small amounts to the next segment's
      // arrival (onRecv), which holds it anyway. The window stays at
      // least three quarters open meanwhile, so the peer keeps sending.
      c_->unreported += n;
      if (c_->unreported >= kReportRead) report = std::exchange(c_->unreported, 0);
    }
    if (report > 0) {
      CoreLock cl;
      if (c_->pcb != nullptr && !holdWindow(c_->pcb, *c_, report)) reportRead(c_->pcb, report);
    }
    return n;
  }

  Result<void> writeAll(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      uint64_t seen = 0;
      {
        CoreLock cl;
        {
          std::lock_guard lk(c_->m);
          if (c_->closed) return fail("use of closed connection");
          if (c_->wrClosed) return fail("write {}: write side closed", c_->remote);
          seen = c_->writable;
        }
        tcp_pcb* pcb = c_->pcb;
        if (pcb == nullptr) return fail("write {}: {}", c_->remote, errText(goneErr()));
        const size_t room = std::min<size_t>({data.size(), tcp_sndbuf(pcb), 0xFFFF});
        err_t e = ERR_MEM;
        if (room > 0 && tcp_sndqueuelen(pcb) < TCP_SND_QUEUELEN) {
          e = tcp_write(pcb, data.data(), static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
        }
        if (e == ERR_OK) data = data.subspan(room);
        if (e != ERR_OK && e != ERR_MEM) {
          return fail("write {}: {}", c_->remote, errText(e));
        }
        tcp_output(pcb);
        armProbe(*c_->core);
        if (e == ERR_OK) continue;
      }
      // The send buffer is full: wait for the peer to acknowledge some.
      std::unique_lock lk(c_->m);
      c_->cv.wait(lk, [&] { return c_->writable != seen || c_->gone || c_->closed; });
    }
    return {};
  }

  void closeWrite() override {
    CoreLock cl;
    bool both = false;
    {
      std::lock_guard lk(c_->m);
      if (c_->wrClosed || c_->pcb == nullptr) return;
      c_->wrClosed = true;
      both = c_->eof;
    }
    if (tcp_shutdown(c_->pcb, 0, 1) != ERR_OK) {
      closePcb(c_, PcbClose::abort);
    } else if (both) {
      // See onRecv: the pcb is lwIP's from now on.
      detachPcb(c_->pcb);
      releaseConn(c_, ERR_OK);
    }
  }

  void close() override {
    {
      CoreLock cl;
      closePcb(c_, PcbClose::graceful);
    }
    std::lock_guard lk(c_->m);
    c_->closed = true;
    for (pbuf* p : c_->rx) pbuf_free(p);
    c_->rx.clear();
    c_->cv.notify_all();
  }

  std::string remoteAddr() const override { return c_->remote; }

 private:
  err_t goneErr() {
    std::lock_guard lk(c_->m);
    return c_->err == ERR_OK ? err_t{ERR_CLSD} : c_->err;
  }

  std::shared_ptr<ConnState> c_;
};

class TcpListener final : public Listener {
 public:
  explicit TcpListener(std::shared_ptr<ListenState> l) : l_(std::move(l)) {}
  ~TcpListener() override { close(); }

  Result<std::unique_ptr<Conn>> accept() override {
    std::unique_lock lk(l_->m);
    l_->cv.wait(lk, [&] { return !l_->ready.empty() || l_->closed; });
    if (l_->closed) return fail("accept: listener closed");
    auto c = std::move(l_->ready.front());
    l_->ready.pop_front();
    return std::make_unique<TcpConn>(std::move(c));
  }

  void close() override {
    CoreLock cl;
    closeListener(l_);
  }

 private:
  std::shared_ptr<ListenState> l_;
};

class LwipNetstack final : public Netstack {
 public:
  explicit LwipNetstack(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  ~LwipNetstack() override {
    {
      CoreLock cl;
      auto listeners = core_->listeners;
      for (auto& l : listeners) closeListener(l);
      auto conns = core_->conns;
      for (auto& [raw, c] : conns) closePcb(c, PcbClose::abort);
      sys_untimeout(probeTick, core_.get());
      netif_remove(&core_->nif);
      // Another stack still up takes over as the default (for replies that
      // are routed rather than sent by a bound pcb, such as resets).
      if (netif_default == nullptr && netif_list != nullptr) netif_set_default(netif_list);
      core_->removed = true;
    }
    close();
    // Work lwIP queued for the interface before it was removed (looped-back
    // packets) may still name it: keep it alive until the lwIP thread has
    // got past that work.
    auto* keep = new std::shared_ptr<Core>(core_);
    if (tcpip_callback([](void* k) { delete static_cast<std::shared_ptr<Core>*>(k); }, keep) !=
        ERR_OK) {
      delete keep;
    }
  }

  Result<std::unique_ptr<Listener>> listenTCP(const std::string& ip, uint16_t port) override {
    auto addr = parseIPv4(ip);
    if (!addr) return wrapErr(addr, fmt::format("listen {}:{}", ip, port));
    CoreLock cl;
    if (core_->removed) return fail("listen {}:{}: stack closed", ip, port);
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) return fail("listen {}:{}: {}", ip, port, errText(ERR_MEM));
    // Like a host listener: connections of an earlier stack lingering in
    // TIME_WAIT do not keep the port taken (a second listener still is).
    ip_set_option(pcb, SOF_REUSEADDR);
    tcp_bind_netif(pcb, &core_->nif);
    ip_addr_t bindAddr;
    ip_addr_copy_from_ip4(bindAddr, *addr);
    err_t e = tcp_bind(pcb, &bindAddr, port);
    tcp_pcb* lpcb = nullptr;
    if (e == ERR_OK) lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
    if (lpcb == nullptr) {
      tcp_close(pcb);  // never bound or listening: freed at once
      return failAs(e == ERR_USE ? ErrorKind::conflict : ErrorKind::internal, "listen {}:{}: {}",
                    ip, port, errText(e));
    }
    auto l = std::make_shared<ListenState>();
    l->core = core_;
    l->pcb = lpcb;
    core_->listeners.insert(l);
    tcp_arg(lpcb, l.get());
    tcp_accept(lpcb, onAccept);
    return std::make_unique<TcpListener>(std::move(l));
  }

  Result<std::unique_ptr<Conn>> dialTCP(const std::string& ip, uint16_t port,
                                        std::stop_token stop) override {
    auto addr = parseIPv4(ip);
    if (!addr) return wrapErr(addr, fmt::format("dial {}:{}", ip, port));
    std::shared_ptr<ConnState> c;
    {
      CoreLock cl;
      if (core_->removed) return fail("dial {}:{}: stack closed", ip, port);
      tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
      if (pcb == nullptr) return fail("dial {}:{}: {}", ip, port, errText(ERR_MEM));
      tcp_bind_netif(pcb, &core_->nif);
      c = attachConn(core_, pcb);
      c->remote = fmt::format("{}:{}", ip, port);
      ip_addr_t dst;
      ip_addr_copy_from_ip4(dst, *addr);
      if (err_t e = tcp_connect(pcb, &dst, port, onConnected); e != ERR_OK) {
        closePcb(c, PcbClose::graceful);
        return fail("dial {}:{}: {}", ip, port, errText(e));
      }
    }
    auto conn = std::make_unique<TcpConn>(c);
    bool stopped = false;
    {
      std::stop_callback onStop(stop, [&] {
        std::lock_guard lk(c->m);
        stopped = true;
        c->cv.notify_all();
      });
      std::unique_lock lk(c->m);
      c->cv.wait(lk, [&] { return c->connected || c->gone || stopped; });
      if (c->connected && !c->gone) return conn;
    }
    conn->close();
    if (stopped) return fail("dial {}:{}: canceled", ip, port);
    err_t e = c->err;
    return fail("dial {}:{}: {}", ip, port,
                e == ERR_RST ? std::string("connection refused") : errText(e));
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    std::unique_lock lk(core_->qm);
    while (true) {
      core_->qcv.wait(lk, [&] { return !core_->out.empty() || core_->tunClosed; });
      if (core_->tunClosed) return fail("tun closed");
      std::vector<uint8_t> pkt = std::move(core_->out.front());
      core_->out.pop_front();
      const size_t n = pkt.size();
      // lwIP fragments to the MTU, so a packet never outgrows a buffer of
      // mtu() bytes; one that would is dropped like any lost packet.
      if (n <= buf.size()) std::memcpy(buf.data(), pkt.data(), n);
      core_->spare.push_back(std::move(pkt));
      if (n <= buf.size()) return n;
    }
  }

  Result<void> write(std::span<const uint8_t> packet) override {
    // Only IPv4 packets for this interface's address go in.
    if (packet.size() < 20 || packet.size() > 0xFFFF || (packet[0] >> 4) != 4 ||
        std::memcmp(packet.data() + 16, &core_->addr.addr, 4) != 0) {
      return {};
    }
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p == nullptr) return {};
    std::memcpy(p->payload, packet.data(), packet.size());
    CoreLock cl;
    if (core_->removed) {
      pbuf_free(p);
      return fail("tun closed");
    }
    reuseTimeWait(core_->nif, packet);
    // The connection is looked up before input: a segment may end it.
    std::shared_ptr<ConnState> c;
    lwipx::Before before;
    if (tcp_pcb* pcb = lwipx::pcbFor(packet, &core_->nif); pcb != nullptr) {
      if (pcb->callback_arg != nullptr) c = findConn(pcb->callback_arg);
      if (c != nullptr && c->pcb == pcb)
        before = lwipx::beforeInput(pcb, lwipx::sackBlocks(packet));
      else
        c = nullptr;
    }
    core_->nif.input(p, &core_->nif);  // consumes p
    if (c != nullptr && c->pcb != nullptr) {
      lwipx::afterInput(c->pcb, before, c->recovery, core_->loss);
      if (c->pcb->unacked != nullptr) armProbe(*core_);
      if (before.hadHole && c->pcb->ooseq == nullptr) {
        // The hole is filled: give back what was read meanwhile.
        size_t read = 0;
        {
          std::lock_guard lk(c->m);
          read = std::exchange(c->unreported, 0);
        }
        reportRead(c->pcb, read);
      }
    }
    return {};
  }

  int mtu() const override { return core_->mtu; }

  LossCounters lossCounters() const override {
    CoreLock cl;
    return core_->loss;
  }

  void close() override {
    std::lock_guard lk(core_->qm);
    core_->tunClosed = true;
    core_->out.clear();
    core_->spare.clear();
    core_->qcv.notify_all();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<Netstack>> Netstack::create(const IpAddr& addr, int mtu) {
  if (addr.v6) {
    return failAs(ErrorKind::invalid,
                  "mesh: create user-space TUN: IPv6 overlay address {} is not supported",
                  addr.str());
  }
  if (mtu < 576 || mtu > 0xFFFF) {
    return failAs(ErrorKind::invalid, "mesh: create user-space TUN: bad MTU {}", mtu);
  }
  if (auto lwip = startLwip(); !lwip) return wrapErr(lwip, "mesh: create user-space TUN");
  auto core = std::make_shared<Core>();
  core->mtu = mtu;
  std::memcpy(&core->addr.addr, addr.bytes.data(), 4);
  // A /32: replies to any peer follow the default route, which is this
  // interface; the pcbs are bound to it in any case.
  ip4_addr_t mask, gw;
  mask.addr = PP_HTONL(0xFFFFFFFFUL);
  gw.addr = 0;
  CoreLock cl;
  if (netif_add(&core->nif, &core->addr, &mask, &gw, core.get(), initNetif, ip_input) == nullptr) {
    return fail("mesh: create user-space TUN: adding the interface failed");
  }
  netif_set_default(&core->nif);
  netif_set_link_up(&core->nif);
  netif_set_up(&core->nif);
  return std::make_unique<LwipNetstack>(std::move(core));
}

}  // namespace vorby::mesh
