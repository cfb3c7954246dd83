// The lwIP stack with a real kernel TCP/IP stack as its peer (a TUN device in
// a network namespace), plus what needs no peer at all.
#include "netstack/netstack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "base/testing/no_threads.h"
#include "netstack/testing/netstack_kernel_peer.h"
#include "sys/testing/blocked.h"
#include "sys/testing/eventually.h"

namespace vorby::mesh {
namespace {

using namespace std::chrono_literals;
using testing::KernelPeer;
using testing::kPeerAddr;
using testing::Pump;

constexpr const char* kStackAddr = "100.64.0.7";

IpAddr stackAddr() {
  auto a = parseIp(kStackAddr);
  EXPECT_TRUE(a.has_value());
  return *a;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
  return v;
}

sockaddr_in sockAddr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A kernel socket in the peer's namespace; a lost packet fails the test
// instead of hanging it.
int kernelSocket(const KernelPeer& peer) {
  auto s = peer.socket();
  EXPECT_TRUE(s.has_value()) << s.error().message;
  if (!s) return -1;
  timeval tv{20, 0};
  ::setsockopt(*s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(*s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return *s;
}

int kernelConnect(const KernelPeer& peer, uint16_t port) {
  int s = kernelSocket(peer);
  sockaddr_in a = sockAddr(kStackAddr, port);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return s;
}

std::vector<uint8_t> kernelReadToEnd(int s) {
  std::vector<uint8_t> out, buf(65536);
  while (true) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << std::strerror(errno);
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

bool kernelSend(int s, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> readToEnd(Conn& c) {
  std::vector<uint8_t> out, buf(32768);
  while (true) {
    auto n = c.read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// A stack at 100.64.0.7 wired to a kernel peer at 100.64.0.1.
class NetstackKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN";
    auto p = KernelPeer::create();
    ASSERT_TRUE(p.has_value()) << p.error().message;
    peer_ = std::move(*p);
    startStack();
  }
  void TearDown() override { stopStack(); }

  void startStack() {
    auto s = Netstack::create(stackAddr());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    stack_ = std::move(*s);
    pump_ = std::make_unique<Pump>(peer_->tunFd(), *stack_);
  }
  void stopStack() {
    pump_.reset();
    stack_.reset();
  }

  std::unique_ptr<KernelPeer> peer_;
  std::unique_ptr<Netstack> stack_;
  std::unique_ptr<Pump> pump_;
};

TEST_F(NetstackKernelTest, KernelClientExchangesBothWaysAtOnceWithHalfCloses) {
  auto l = stack_->listenTCP(kStackAddr, 8080);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  const auto up = pattern(3 << 20, 1), down = pattern(3 << 20, 2);

  // The kernel sends everything, then half-closes and reads to the end.
  auto kernel = std::async(std::launch::async, [&] {
    int s = kernelConnect(*peer_, 8080);
    EXPECT_TRUE(kernelSend(s, up));
    ::shutdown(s, SHUT_WR);
    auto got = kernelReadToEnd(s);
    ::close(s);
    return got;
  });
  auto c = (*l)->accept();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE((*c)->remoteAddr().starts_with(std::string(kPeerAddr) + ":")) << (*c)->remoteAddr();
  // One thread writes while another reads the same connection.
  auto writer = std::async(std::launch::async, [&] {
    auto w = (*c)->writeAll(down);
    EXPECT_TRUE(w.has_value()) << w.error().message;
    (*c)->closeWrite();
  });
  EXPECT_TRUE(readToEnd(**c) == up);
  writer.get();
  EXPECT_TRUE(kernel.get() == down);
  (*c)->close();
}

// Closing after reading everything is a clean end for the peer (a FIN, not a
// reset), even though the stack gives read bytes back to its window lazily.
TEST_F(NetstackKernelTest, CloseAfterReadingEverythingEndsCleanly) {
  auto l = stack_->listenTCP(kStackAddr, 8082);
  ASSERT_TRUE(l.has_value());
  const auto ask = pattern(5000, 5), answer = pattern(100000, 6);
  auto kernel = std::async(std::launch::async, [&] {
    int s = kernelConnect(*peer_, 8082);
    EXPECT_TRUE(kernelSend(s, ask));
    ::shutdown(s, SHUT_WR);
    auto got = kernelReadToEnd(s);  // fails on a reset
    ::close(s);
    return got;
  });
  auto c = (*l)->accept();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(readToEnd(**c) == ask);
  ASSERT_TRUE((*c)->writeAll(answer).has_value());
  (*c)->close();
  EXPECT_TRUE(kernel.get() == answer);
}

TEST_F(NetstackKernelTest, DialsAKernelListener) {
  int ls = kernelSocket(*peer_);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = sockAddr(kPeerAddr, 9090);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(ls, 4), 0);

  auto c = stack_->dialTCP(kPeerAddr, 9090, {});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ((*c)->remoteAddr(), "100.64.0.1:9090");
  int s = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(s, 0) << std::strerror(errno);
  const auto hello = pattern(100000, 3);
  ASSERT_TRUE((*c)->writeAll(hello).has_value());
  (*c)->closeWrite();
  EXPECT_TRUE(kernelReadToEnd(s) == hello);
  ASSERT_TRUE(kernelSend(s, {'o', 'k'}));
  ::close(s);
  EXPECT_TRUE(readToEnd(**c) == (std::vector<uint8_t>{'o', 'k'}));
  ::close(ls);

  // Nobody listens on 9091: the kernel answers with a reset.
  auto refused = stack_->dialTCP(kPeerAddr, 9091, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "dial 100.64.0.1:9091: connection refused");
}

// More than 64 KiB in flight each way: the stack advertises a scaled window
// of 512 KiB and keeps as much to send, so a fast path is not held to what a
// peer takes per round trip of 64 KiB.
TEST_F(NetstackKernelTest, HoldsMoreThan64KiBInFlightEachWay) {
  constexpr size_t kMany = 384 * 1024;
  // Receiving: the kernel sends to a connection that is not read yet, and
  // sees its bytes acknowledged (sent, less what its send queue still holds).
  auto l = stack_->listenTCP(kStackAddr, 9300);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  int s = kernelConnect(*peer_, 9300);
  auto in = (*l)->accept();
  ASSERT_TRUE(in.has_value()) << in.error().message;
  const auto data = pattern(2 << 20, 9);
  const int flags = ::fcntl(s, F_GETFL);
  ASSERT_EQ(::fcntl(s, F_SETFL, flags | O_NONBLOCK), 0);
  size_t sent = 0;
  auto acked = [&] {
    for (ssize_t n = 1; n > 0 && sent<data.size(); sent += n> 0 ? static_cast<size_t>(n) : 0) {
      n = ::send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    }
    int queued = 0;
    ::ioctl(s, SIOCOUTQ, &queued);
    return sent - static_cast<size_t>(queued);
  };
  EXPECT_TRUE(sys::testing::eventually([&] { return acked() >= kMany; }, 10000))
      << acked() << " bytes acknowledged unread";
  ASSERT_EQ(::fcntl(s, F_SETFL, flags), 0);
  auto got = std::async(std::launch::async, [&] { return readToEnd(**in); });
  EXPECT_TRUE(kernelSend(s, {data.begin() + static_cast<ptrdiff_t>(sent), data.end()}));
  ::shutdown(s, SHUT_WR);
  EXPECT_TRUE(got.get() == data);
  ::close(s);

  // Sending: the stack writes to a kernel socket with a small receive buffer
  // that is not read yet; the write is all taken in.
  int ls = kernelSocket(*peer_);
  const int small = 64 * 1024, one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(ls, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = sockAddr(kPeerAddr, 9301);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(ls, 4), 0);
  auto out = stack_->dialTCP(kPeerAddr, 9301, {});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  int k = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(k, 0) << std::strerror(errno);
  const auto more = pattern(kMany, 4);
  auto writer = std::async(std::launch::async, [&] { return (*out)->writeAll(more).has_value(); });
  EXPECT_EQ(writer.wait_for(20s), std::future_status::ready) << "the write waited for the reader";
  auto back = std::async(std::launch::async, [&] { return kernelReadToEnd(k); });
  EXPECT_TRUE(writer.get());
  (*out)->closeWrite();
  EXPECT_TRUE(back.get() == more);
  ::close(k);
  ::close(ls);
}

TEST_F(NetstackKernelTest, DestroyingTheStackEndsItsConnections) {
  auto l = stack_->listenTCP(kStackAddr, 8081);
  ASSERT_TRUE(l.has_value());
  int s = kernelConnect(*peer_, 8081);
  auto c = (*l)->accept();
  ASSERT_TRUE(c.has_value());
  sys::testing::WatchedThread readerThread, acceptorThread;
  auto reader = std::async(std::launch::async, [&] {
    readerThread.enter();
    std::vector<uint8_t> buf(64);
    return (*c)->read(buf);
  });
  auto acceptor = std::async(std::launch::async, [&] {
    acceptorThread.enter();
    return (*l)->accept();
  });
  EXPECT_TRUE(readerThread.blocked());
  EXPECT_TRUE(acceptorThread.blocked());
  stopStack();
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_FALSE(acceptor.get().has_value());
  EXPECT_FALSE((*c)->writeAll(pattern(10, 0)).has_value());
  (*c)->closeWrite();
  (*c)->close();
  (*l)->close();
  ::close(s);
}

// One stack per tunnel connection, all with the same address: a connection
// the first stack ended (left in TIME_WAIT inside lwIP) must not keep the
// next stack from listening on the same port.
TEST_F(NetstackKernelTest, StacksInTurnListenOnTheSamePort) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) startStack();
    auto l = stack_->listenTCP(kStackAddr, 7699);
    ASSERT_TRUE(l.has_value()) << l.error().message;
    int s = kernelConnect(*peer_, 7699);
    auto c = (*l)->accept();
    ASSERT_TRUE(c.has_value());
    // The stack closes first, so its side of the connection ends in TIME_WAIT.
    ASSERT_TRUE((*c)->writeAll(pattern(1000, 4)).has_value());
    (*c)->closeWrite();
    EXPECT_EQ(kernelReadToEnd(s).size(), 1000u);
    ::close(s);
    EXPECT_TRUE(readToEnd(**c).empty());
    (*c)->close();
    stopStack();
  }
}

// A caller that reuses its port right after a connection the stack closed
// first (lwIP's side then waits in TIME_WAIT, the caller's is gone) connects
// and gets its answer every time, as HTTP clients that pick their ports do.
TEST_F(NetstackKernelTest, APortReusedAfterTheStackClosedFirstConnectsAgain) {
  auto l = stack_->listenTCP(kStackAddr, 8083);
  ASSERT_TRUE(l.has_value());
  constexpr int kRounds = 6;
  const uint16_t clientPort = static_cast<uint16_t>(40000 + ::getpid() % 20000);
  // The stack's side: read the request, answer, close first.
  auto server = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto c = (*l)->accept();
      if (!c) return i;
      std::vector<uint8_t> ask(3);
      size_t got = 0;
      while (got < ask.size()) {
        auto n = (*c)->read(std::span(ask).subspan(got));
        if (!n || *n == 0) return i;
        got += *n;
      }
      if (!(*c)->writeAll(pattern(2000, static_cast<uint8_t>(i))).has_value()) return i;
      (*c)->close();
    }
    return kRounds;
  });
  // A failed round ends the server's wait before the test waits for it.
  struct CloseFirst {
    Listener& l;
    ~CloseFirst() { l.close(); }
  } closeFirst{**l};
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    int s = kernelSocket(*peer_);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in me = sockAddr(kPeerAddr, clientPort);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0) << std::strerror(errno);
    sockaddr_in to = sockAddr(kStackAddr, 8083);
    // The kernel's last connection on this port may still wait for the
    // stack's final ACK for a moment (EADDRNOTAVAIL): a bounded retry.
    int rc = -1;
    sys::testing::eventually([&] {
      rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return rc == 0 || errno != EADDRNOTAVAIL;
    });
    ASSERT_EQ(rc, 0) << std::strerror(errno);
    ASSERT_TRUE(kernelSend(s, {'a', 's', 'k'}));
    EXPECT_TRUE(kernelReadToEnd(s) == pattern(2000, static_cast<uint8_t>(i)));
    ::close(s);
  }
  EXPECT_EQ(server.get(), kRounds);
}

// No peer needed from here on.

// lwIP's port would abort the process when it cannot start its thread: the
// first stack of a process out of threads is an error instead. (A process of
// its own, since lwIP starts once per process.)
TEST(NetstackTest, TheFirstStackIsAnErrorWhenNoThreadCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && !vorby::testing::becomeNobodyWithFileAccess()) std::_Exit(10);
        if (!vorby::testing::banNewThreads()) std::_Exit(11);
        auto s = Netstack::create(stackAddr());
        std::_Exit(!s && s.error().message ==
                               "mesh: create user-space TUN: cannot start a thread: resource "
                               "temporarily unavailable"
                       ? 0
                       : 12);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(NetstackTest, ListenErrors) {
  auto s = Netstack::create(stackAddr());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  auto first = (*s)->listenTCP(kStackAddr, 7000);
  ASSERT_TRUE(first.has_value());
  struct Case {
    std::string ip;
    uint16_t port;
    std::string message;
  };
  for (const auto& tc : std::vector<Case>{
           {kStackAddr, 7000, "listen 100.64.0.7:7000: address in use"},
           {"fd7a::7", 7001,
            "listen fd7a::7:7001: IPv6 address fd7a::7 is not supported in the "
            "overlay"},
           {"nonsense", 7002, "listen nonsense:7002: bad IP address \"nonsense\""},
       }) {
    auto r = (*s)->listenTCP(tc.ip, tc.port);
    ASSERT_FALSE(r.has_value()) << tc.ip;
    EXPECT_EQ(r.error().message, tc.message);
  }
  // Once closed, the port is free again.
  (*first)->close();
  EXPECT_TRUE((*s)->listenTCP(kStackAddr, 7000).has_value());

  auto v6 = Netstack::create(*parseIp("fd7a:115c::7"));
  ASSERT_FALSE(v6.has_value());
  EXPECT_TRUE(v6.error().message.starts_with("mesh: create ")) << v6.error().message;
}

TEST(NetstackTest, CloseWakesBlockedCalls) {
  auto s = Netstack::create(stackAddr());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  auto l = (*s)->listenTCP(kStackAddr, 7100);
  ASSERT_TRUE(l.has_value());

  // A connection to the stack's own address stays inside lwIP.
  auto dialed = (*s)->dialTCP(kStackAddr, 7100, {});
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message;
  auto accepted = (*l)->accept();
  ASSERT_TRUE(accepted.has_value());
  sys::testing::WatchedThread readerThread, acceptorThread, dialerThread;
  auto reader = std::async(std::launch::async, [&] {
    readerThread.enter();
    std::vector<uint8_t> buf(64);
    return (*accepted)->read(buf);
  });
  auto acceptor = std::async(std::launch::async, [&] {
    acceptorThread.enter();
    return (*l)->accept();
  });
  // Nothing answers 100.64.0.99 (the packets only queue up for the TUN).
  std::stop_source stop;
  auto dialer = std::async(std::launch::async, [&] {
    dialerThread.enter();
    return (*s)->dialTCP("100.64.0.99", 80, stop.get_token());
  });
  EXPECT_TRUE(readerThread.blocked());
  EXPECT_TRUE(acceptorThread.blocked());
  EXPECT_TRUE(dialerThread.blocked());

  (*accepted)->close();
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  (*l)->close();
  EXPECT_FALSE(acceptor.get().has_value());
  stop.request_stop();
  auto d = dialer.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "dial 100.64.0.99:80: canceled");
  // The other end saw the close.
  std::vector<uint8_t> buf(64);
  auto end = (*dialed)->read(buf);
  EXPECT_TRUE(!end.has_value() || *end == 0);
}

}  // namespace
}  // namespace vorby::mesh

namespace vorby::mesh {
namespace {

// What a lossy link drops of one sender's packets: every Nth segment that
// carries new data, and, when `resendEvery` is set, the first retransmission
// of every Kth segment it dropped. Counts the segments sent again. A sender
// that recovers well resends each lost segment alone, found by duplicate or
// partial ACKs, their SACK blocks or a probe, and its retransmission timer
// (which the stack counts) seldom fires.
class Dropper {
 public:
  Dropper(int every, int resendEvery) : every_(every), resendEvery_(resendEvery) {}

  bool drop(std::span<const uint8_t> pkt) {
    if (pkt.size() < 40 || pkt[9] != 6) return false;
    const size_t ihl = (pkt[0] & 0x0F) * 4u, doff = (pkt[ihl + 12] >> 4) * 4u;
    const size_t len = pkt.size() - ihl - doff;
    if (len == 0) return false;
    uint32_t seq = 0;
    std::memcpy(&seq, pkt.data() + ihl + 4, 4);
    seq = ntohl(seq);
    std::lock_guard lk(m_);
    if (seen_ && static_cast<int32_t>(seq - next_) < 0) {
      ++resent_;
      if (!lost_.contains(seq)) ++needless_;
      if (lostAgain_.erase(seq) > 0) {
        ++droppedResends_;
        return true;
      }
      return false;
    }
    next_ = seq + static_cast<uint32_t>(len);
    seen_ = true;
    if (++fresh_ % every_ != 0) return false;
    ++dropped_;
    lost_.insert(seq);
    if (resendEvery_ > 0 && dropped_ % resendEvery_ == 0) lostAgain_.insert(seq);
    return true;
  }

  int dropped() const { return locked(dropped_); }
  int droppedResends() const { return locked(droppedResends_); }
  int resent() const { return locked(resent_); }
  // Segments sent again that had not been lost.
  int needless() const { return locked(needless_); }

 private:
  int locked(const int& v) const {
    std::lock_guard lk(m_);
    return v;
  }

  const int every_, resendEvery_;
  mutable std::mutex m_;
  uint32_t next_ = 0;  // highest sequence number sent so far, plus one
  bool seen_ = false;
  int fresh_ = 0, dropped_ = 0, droppedResends_ = 0, resent_ = 0, needless_ = 0;
  std::set<uint32_t> lost_;       // segments dropped when first sent
  std::set<uint32_t> lostAgain_;  // segments whose next retransmission is lost too
};

// Two stacks joined in the process by a link that loses what `drop` says
// of the packets going from the sender's stack.
class LossyLink {
 public:
  LossyLink(Netstack& sender, Netstack& receiver, Dropper& drop)
      : sender_(sender),
        receiver_(receiver),
        fwd_([&drop, &sender, &receiver] { carry(sender, receiver, &drop); }),
        back_([&sender, &receiver] { carry(receiver, sender, nullptr); }) {}
  // Closing the stacks' packet sides ends both directions.
  ~LossyLink() {
    sender_.close();
    receiver_.close();
    fwd_.join();
    back_.join();
  }

 private:
  static void carry(Netstack& from, Netstack& to, Dropper* drop) {
    std::vector<uint8_t> buf(2048);
    while (true) {
      auto n = from.read(buf);
      if (!n) return;
      std::span<const uint8_t> pkt(buf.data(), *n);
      if (drop == nullptr || !drop->drop(pkt)) (void)to.write(pkt);
    }
  }

  Netstack& sender_;
  Netstack& receiver_;
  std::thread fwd_, back_;
};

struct LossCase {
  const char* name;
  int every, resendEvery;
};
// A retransmission lost too used to cost a timeout each: nothing follows it
// that lwIP would notice.
constexpr LossCase kLossCases[] = {
    {"every tenth segment", 10, 0},
    {"every tenth segment and every third retransmission", 10, 3},
};

TEST(NetstackLossTest, EachLostSegmentIsSentAgainAloneWithoutWaitingForTheTimer) {
  for (const auto& tc : kLossCases) {
    SCOPED_TRACE(tc.name);
    auto a = Netstack::create(*parseIp("100.64.0.7"));
    auto b = Netstack::create(*parseIp("100.64.0.8"));
    ASSERT_TRUE(a.has_value() && b.has_value());
    Dropper drop(tc.every, tc.resendEvery);
    auto link = std::make_unique<LossyLink>(**a, **b, drop);
    auto l = (*b)->listenTCP("100.64.0.8", 9100);
    ASSERT_TRUE(l.has_value()) << l.error().message;

    const auto data = pattern(2 << 20, 5);
    auto got = std::async(std::launch::async, [&]() -> std::vector<uint8_t> {
      auto c = (*l)->accept();
      if (!c) return {};
      return readToEnd(**c);
    });
    // Whatever fails, the reader is woken before the test waits for it: the
    // stacks' end ends its accept or read.
    std::shared_ptr<void> teardown(nullptr, [&](void*) {
      (*l)->close();
      link.reset();
      a->reset();
      b->reset();
    });
    auto c = (*a)->dialTCP("100.64.0.8", 9100, {});
    ASSERT_TRUE(c.has_value()) << c.error().message;
    ASSERT_TRUE((*c)->writeAll(data).has_value());
    (*c)->closeWrite();
    // Only a hang is bounded by time; what is checked is counted.
    ASSERT_EQ(got.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(got.get(), data);
    const int lost = drop.dropped() + drop.droppedResends();
    EXPECT_GT(drop.dropped(), 100);
    const auto counts = (*a)->lossCounters();
    // What arrived is not sent again (as a resend of the whole window after
    // a timeout would); a lost segment may go twice when its retransmission
    // looks lost too.
    EXPECT_LE(drop.needless(), lost / 10)
        << lost << " segments lost, " << counts.probes << " probes, " << counts.partialRetransmits
        << " partial ACKs";
    EXPECT_LE(drop.resent(), 2 * lost) << lost << " segments lost";
    // Each timeout costs the sender its whole window.
    EXPECT_LE(counts.timeouts, 3u) << lost << " segments lost";
    (*c)->close();
  }
}

// The same towards a kernel receiver, which reports what it holds in SACK
// blocks rather than in duplicate ACKs, through a window beyond 64 KiB.
TEST(NetstackLossTest, AKernelReceiverGetsEverythingWithoutTheTimer) {
  if (!testing::haveRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN";
  auto peer = KernelPeer::create();
  ASSERT_TRUE(peer.has_value()) << peer.error().message;
  auto stack = Netstack::create(stackAddr());
  ASSERT_TRUE(stack.has_value()) << stack.error().message;
  Dropper drop(20, 3);
  auto pump = std::make_unique<Pump>((*peer)->tunFd(), **stack,
                                     [&](std::span<const uint8_t> p) { return drop.drop(p); });
  auto l = (*stack)->listenTCP(kStackAddr, 9200);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  int s = kernelConnect(**peer, 9200);
  auto c = (*l)->accept();
  ASSERT_TRUE(c.has_value()) << c.error().message;

  const auto data = pattern(4 << 20, 11);
  auto writer = std::async(std::launch::async, [&] {
    auto w = (*c)->writeAll(data);
    (*c)->closeWrite();
    return w.has_value();
  });
  EXPECT_TRUE(kernelReadToEnd(s) == data);
  ::close(s);
  EXPECT_TRUE(writer.get());
  const int lost = drop.dropped() + drop.droppedResends();
  EXPECT_GT(drop.droppedResends(), 10);
  EXPECT_LE((*stack)->lossCounters().timeouts, 3u) << lost << " segments lost";
  (*c)->close();
  (*l)->close();
  pump.reset();
}

}  // namespace
}  // namespace vorby::mesh
