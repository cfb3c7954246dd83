// Our device against Debian's wireguard-go, in a network namespace of its own
// joined to ours by a veth pair: our side is a UDP socket on the root side of
// the veth and an in-memory TUN that answers pings at 100.64.0.7.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "sys/testing/eventually.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"
#include "wireguard/testing/wg_peer.h"

namespace vorby::mesh::wg {
namespace {

using namespace std::chrono_literals;
using testing::WgPeer;

// A UDP bind on one IPv4 address; endpoints are "a.b.c.d:port".
class UdpBind : public Bind {
 public:
  explicit UdpBind(std::string host) : host_(std::move(host)) {}
  ~UdpBind() override {
    (void)close();
    // The socket is closed here and not in close(), so a receive function that is still polling
    // never holds a descriptor the system has given to something else.
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

  size_t batchSize() const override { return 1; }
  Result<void> close() override {
    std::lock_guard lk(mu_);
    // Wakes the receive function through the eventfd. Nothing reads the counter back, so it stays
    // readable and later calls of the same function also report the bind as closed. Before the
    // first open() there is nothing to wake.
    if (efd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(efd_, &one, sizeof one);
    }
    return {};
  }
  Result<ReceiveFn> open(uint16_t port) override {
    std::lock_guard lk(mu_);
    // The socket is kept across a close and a new open, and with it the port that the peer was
    // told about.
    if (fd_ < 0) {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind failed");
      socklen_t len = sizeof a;
      // With port 0 the kernel picks one, so the real number is read back for port() to hand to
      // the peer.
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    // A new one for each open, since the previous one stays signalled after a close.
    efd_ = ::eventfd(0, EFD_CLOEXEC);
    // Copied into the function, which can then block without holding mu_ and stays tied to the
    // eventfd of its own open().
    const int fd = fd_, efd = efd_;
    return ReceiveFn([this, fd, efd](std::span<uint8_t> buf, Endpoint* from) -> Result<size_t> {
      pollfd p[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
      // The close signal is looked at before the socket, so closing wins over datagrams still
      // waiting. A failed poll ends receiving as well.
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
        return std::unexpected(closedConnError());
      sockaddr_in a{};
      socklen_t len = sizeof a;
      const ssize_t n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
      if (n < 0) return fail("recvfrom failed");
      *from = toEndpoint(a);
      // Done before returning, so that the held datagrams are on the wire before the device can
      // react to this one.
      releaseHeld();
      return size_t(n);
    });
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override {
    // Splits at the last colon: the address is before it, the decimal port after it.
    const size_t colon = text.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (colon == std::string_view::npos ||
        inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &a.sin_addr) != 1) {
      return fail("bad endpoint");
    }
    a.sin_port = htons(uint16_t(std::stoi(std::string(text.substr(colon + 1)))));
    return toEndpoint(a);
  }
  Result<void> send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) override {
    {
      std::lock_guard lk(mu_);
      if (holding_) {
        // Copied, because the spans point into memory the device frees after the call.
        for (auto b : bufs) held_.push_back({std::vector<uint8_t>(b.begin(), b.end()), to});
        return {};
      }
    }
    // Sent after mu_ is released; the lock guards only the holding state.
    return sendNow(bufs, to);
  }
  Result<void> setMark(uint32_t) override { return {}; }

  // Keeps what the device sends until the first datagram arrives, then sends
  // it just before that datagram is handed over: so our handshake crosses
  // the peer's on the wire.
  void holdSendsUntilReceive() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  size_t heldCount() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  void releaseHeld() {
    std::vector<std::pair<std::vector<uint8_t>, Endpoint>> held;
    {
      std::lock_guard lk(mu_);
      // Every receive comes through here, but only the first one after holdSendsUntilReceive()
      // finds anything to release.
      if (!holding_) return;
      holding_ = false;
      // Taken out under the lock and sent outside it, in the order the device sent them.
      held.swap(held_);
    }
    for (auto& [bytes, to] : held) {
      const std::span<const uint8_t> one[] = {bytes};
      (void)sendNow(one, to);
    }
  }

  Result<void> sendNow(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Reads the six bytes that toEndpoint() writes: four of address, then two of port. Both are
    // already in network order, so they are copied without conversion, and an endpoint has to come
    // from this bind.
    std::memcpy(&a.sin_addr, to.bytes.data(), 4);
    std::memcpy(&a.sin_port, to.bytes.data() + 4, 2);
    for (auto b : bufs) {
      if (::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        return fail("sendto failed");
      }
    }
    return {};
  }

  static Endpoint toEndpoint(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    Endpoint e;
    e.text = fmt::format("{}:{}", ip, ntohs(a.sin_port));
    e.bytes.resize(6);
    std::memcpy(e.bytes.data(), &a.sin_addr, 4);
    std::memcpy(e.bytes.data() + 4, &a.sin_port, 2);
    return e;
  }

  std::string host_;
  std::mutex mu_;
  int fd_ = -1;
  int efd_ = -1;
  uint16_t port_ = 0;
  bool holding_ = false;
  std::vector<std::pair<std::vector<uint8_t>, Endpoint>> held_;
};

// The Internet checksum: the complement of the sum of big-endian 16-bit words, with carries added
// back in. The bytes 45 00 00 1c add up to 0x451c and give 0xbae3. An odd last byte counts as the
// high half of a word. Folding has to loop because it can carry again: 0x1ffff becomes 0x10000,
// then 1.
uint16_t checksum(Bytes b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 ICMP echo message (type 8 request, 0 reply).
std::vector<uint8_t> icmpEcho(const uint8_t src[4], const uint8_t dst[4], uint8_t type, uint16_t id,
                              uint16_t seq, Bytes payload) {
  // An IPv4 header without options, the ICMP header, then the payload. Two payload bytes make 30
  // in all, which is the total length stored in bytes 2 and 3.
  std::vector<uint8_t> p(20 + 8 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  // Computed while bytes 10 and 11 are still zero, as the header checksum requires, and after the
  // other header fields are set.
  const uint16_t hc = checksum(Bytes(p.data(), 20));
  p[10] = uint8_t(hc >> 8);
  p[11] = uint8_t(hc);
  p[20] = type;
  p[24] = uint8_t(id >> 8);
  p[25] = uint8_t(id);
  p[26] = uint8_t(seq >> 8);
  p[27] = uint8_t(seq);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  // Covers the ICMP header and the payload but not the IP header, so it has to come after the
  // payload is copied and before bytes 22 and 23 are filled.
  const uint16_t cc = checksum(Bytes(p.data() + 20, p.size() - 20));
  p[22] = uint8_t(cc >> 8);
  p[23] = uint8_t(cc);
  return p;
}

constexpr uint8_t kOurAddr[4] = {100, 64, 0, 7};
constexpr uint8_t kPeerAddr[4] = {100, 64, 0, 1};

// The IP side: answers echo requests to 100.64.0.7 and keeps every other
// packet for the test.
class PingTun : public Tun {
 public:
  Result<size_t> read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    // Blocks until there is something to send into the tunnel. Closing wins over queued packets,
    // which ends the device's TUN loop.
    cv_.wait(lk, [&] { return closed_ || !out_.empty(); });
    if (closed_) return fail("tun closed");
    auto p = std::move(out_.front());
    out_.pop_front();
    const size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    return n;
  }
  Result<void> write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    // Accepts a request only if it has a 20-byte IPv4 header, protocol 1, ICMP type 8 and our
    // address as destination; the size test comes first because the others index up to byte 20.
    if (p.size() >= 28 && p[0] == 0x45 && p[9] == 1 && p[20] == 8 &&
        std::memcmp(&p[16], kOurAddr, 4) == 0) {
      // Source and destination trade places, while the identifier, sequence number and payload are
      // sent back unchanged, which is how ping recognises its reply. The device picks the answer
      // up on its next read().
      out_.push_back(icmpEcho(&p[16], &p[12], 0, uint16_t(p[24] << 8 | p[25]),
                              uint16_t(p[26] << 8 | p[27]), p.subspan(28)));
      ++answered_;
    } else {
      in_.emplace_back(p.begin(), p.end());
    }
    // The device's reader and waitReceived() share this condition variable, so both have to be
    // woken.
    cv_.notify_all();
    return {};
  }
  int mtu() const override { return 1420; }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Queues a packet as if a program on our side had sent it, so the device encrypts it for the
  // peer.
  void inject(std::vector<uint8_t> p) {
    std::lock_guard lk(mu_);
    out_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits for a packet that came through the tunnel and matches.
  template <class Pred>
  bool waitReceived(Pred pred, std::chrono::milliseconds timeout) {
    // Looks at everything received so far and removes nothing, so a packet that came before the
    // call counts too. The predicate runs with mu_ held and must not call back into this TUN.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      for (const auto& p : in_) {
        if (pred(p)) return true;
      }
      return false;
    });
  }
  int answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> out_;
  std::vector<std::vector<uint8_t>> in_;
  bool closed_ = false;
  int answered_ = 0;
};

Key keyOfBase64(const std::string& s) {
  Key k{};
  // The length is checked before copying, so a longer decoded value cannot run past the key.
  if (auto raw = fromBase64(s); raw && raw->size() == k.size())
    std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

// Serves both as our private key and, where a test asks for a wrong key, as a public key that
// belongs to neither side.
Key randomKey() {
  Key k;
  randombytes_buf(k.data(), k.size());
  return k;
}

bool isEchoReplyFromPeer(const std::vector<uint8_t>& p) {
  return p.size() >= 28 && p[9] == 1 && p[20] == 0 && std::memcmp(&p[12], kPeerAddr, 4) == 0;
}

// Our device and wireguard-go, each knowing the other's endpoint; the keys
// each side is given for the other can be made wrong.
struct Pair {
  // Members are destroyed in reverse order, so the device goes before the bind and the TUN it
  // refers to.
  WgPeer peer;
  PingTun tun;
  std::unique_ptr<UdpBind> bind;
  std::unique_ptr<Device> device;
  std::vector<std::string> errors;
  std::mutex errorsMu;
  Key ourPrivate = randomKey();

  struct Options {
    bool wrongKeyForPeer = false;  // we are given a wrong key for wireguard-go
    bool wrongKeyForUs = false;    // wireguard-go is given a wrong key for us
    int keepalive = 0;             // our persistent keepalive
    bool peerKnowsOurEndpoint = true;
  };

  // Its assertions only return from this function, so the tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void setUp(Options o) {
    auto started = peer.start();
    ASSERT_TRUE(started) << started.error().message;
    bind = std::make_unique<UdpBind>(peer.rootAddress());
    device = Device::create(tun, *bind, [this](std::string_view line) {
      std::lock_guard lk(errorsMu);
      errors.emplace_back(line);
    });
    const Key peerKey = o.wrongKeyForPeer ? randomKey() : keyOfBase64(peer.publicKey());
    auto set = device->ipcSet(
        fmt::format("private_key={}\nreplace_peers=true\npublic_key={}\nendpoint={}:{}\n"
                    "allowed_ip=100.64.0.0/16\n\n",
                    toHex(ourPrivate), toHex(peerKey), peer.namespaceAddress(), peer.listenPort()));
    ASSERT_TRUE(set) << set.error().message;
    // Has to come before setPeer(): no listen port is configured, so bind->port() is known only
    // once the bind is open.
    auto up = device->up();
    ASSERT_TRUE(up) << up.error().message;
    const Key ourPublic = o.wrongKeyForUs ? randomKey() : noise::publicKey(ourPrivate);
    auto peered = peer.setPeer(
        toBase64(ourPublic), "100.64.0.7/32",
        o.peerKnowsOurEndpoint ? fmt::format("{}:{}", peer.rootAddress(), bind->port()) : "");
    ASSERT_TRUE(peered) << peered.error().message;
    // Set once wireguard-go knows us: a device that is up sends its first
    // keepalive (so its first initiation) at once.
    if (o.keepalive > 0) {
      // Names the same peer without replace_peers, so its endpoint and allowed addresses stay as
      // they were.
      auto keep = device->ipcSet(fmt::format("public_key={}\npersistent_keepalive_interval={}\n",
                                             toHex(peerKey), o.keepalive));
      ASSERT_TRUE(keep) << keep.error().message;
    }
  }

  bool handshakeSeenByPeer() {
    auto r = peer.exec({"wg", "show", peer.interfaceName(), "latest-handshakes"});
    // The command prints each peer's key, a tab and the time of its last handshake, with 0 for
    // none yet.
    return r && r->ok() && r->output.find("\t0\n") == std::string::npos;
  }

  ~Pair() {
    // errors and errorsMu are declared after device and would be destroyed before it. Closing here
    // joins the threads while the log callback can still use them.
    if (device) device->close();
  }
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = WgPeer::unavailable()) GTEST_SKIP() << *why;
    if (sys::lookPath("ping").empty()) GTEST_SKIP() << "ping is not installed";
  }
};

TEST_F(InteropTest, WireguardGoInitiatesAndPingsUs) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.setUp({}));
  auto ping = pair.peer.exec({"ping", "-c", "3", "-W", "2", "100.64.0.7"});
  ASSERT_TRUE(ping) << ping.error().message;
  EXPECT_TRUE(ping->ok()) << ping->output;
  // ping's own success shows the replies arrived; this shows that our TUN produced them.
  EXPECT_GE(pair.tun.answered(), 3);
  EXPECT_TRUE(pair.handshakeSeenByPeer());
  std::lock_guard lk(pair.errorsMu);
  // The message is only built when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(pair.errors.empty()) << pair.errors.front();
}

TEST_F(InteropTest, OurFirstPacketMakesUsTheInitiator) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.setUp({}));
  const uint8_t payload[] = {'h', 'i'};
  pair.tun.inject(icmpEcho(kOurAddr, kPeerAddr, 8, 77, 1, payload));
  // The echo request has to wait for the handshake it sets off, hence a limit far longer than a
  // round trip.
  EXPECT_TRUE(pair.tun.waitReceived(isEchoReplyFromPeer, 10s));
  EXPECT_TRUE(pair.handshakeSeenByPeer());
  // And the session carries traffic the other way too.
  auto ping = pair.peer.exec({"ping", "-c", "1", "-W", "2", "100.64.0.7"});
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->ok()) << ping->output;
}

TEST_F(InteropTest, APersistentKeepaliveHandshakesAsSoonAsWeAreUp) {
  // As with the hub: wireguard-go learns our endpoint from our handshake.
  Pair pair;
  // Without our endpoint wireguard-go has nowhere to send an initiation, so a handshake can only
  // begin with us.
  ASSERT_NO_FATAL_FAILURE(pair.setUp({.keepalive = 25, .peerKnowsOurEndpoint = false}));
  // Three seconds is below both the 25-second interval and the 5-second retry, so the very first
  // initiation has to be sent at once and succeed.
  EXPECT_TRUE(sys::testing::eventually([&] { return pair.handshakeSeenByPeer(); }, 3000));
  auto ping = pair.peer.exec({"ping", "-c", "1", "-W", "2", "100.64.0.7"});
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->ok()) << ping->output;
}

TEST_F(InteropTest, HandshakesStartedByBothSidesAtOnceCompleteWithoutARetry) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.setUp({}));
  // Our initiation waits in the bind until wireguard-go's arrives.
  pair.bind->holdSendsUntilReceive();
  const uint8_t payload[] = {'u', 's'};
  pair.tun.inject(icmpEcho(kOurAddr, kPeerAddr, 8, 79, 1, payload));
  // The ping below must not start before our initiation is held, or wireguard-go's could arrive
  // first and the two would not cross.
  ASSERT_TRUE(sys::testing::eventually([&] { return pair.bind->heldCount() > 0; }, 1000));
  // Just the initiation: the echo request itself stays in the device until there is a session.
  ASSERT_EQ(pair.bind->heldCount(), 1u);
  const auto started = std::chrono::steady_clock::now();
  // Answered within the first round trip, well before REKEY_TIMEOUT (5 s)
  // would have retried the handshake.
  auto ping = pair.peer.exec({"ping", "-c", "1", "-W", "4", "100.64.0.7"});
  ASSERT_TRUE(ping) << ping.error().message;
  EXPECT_TRUE(ping->ok()) << ping->output;
  // The packet that started our side of the handshake must get through as well, not just the
  // peer's ping.
  EXPECT_TRUE(pair.tun.waitReceived(isEchoReplyFromPeer, 1s));
  // Four seconds is less than the retry interval, so a handshake that needed a second attempt
  // fails here even if the ping got its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(InteropTest, WrongKeysNeverHandshake) {
  // One wrong key at a time, each with a new pair, so a refusal can be traced to the side that was
  // misconfigured.
  for (auto [wrongForPeer, wrongForUs] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(wrongForPeer ? "we have a wrong key for wireguard-go"
                              : "wireguard-go has a wrong key for us");
    Pair pair;
    ASSERT_NO_FATAL_FAILURE(
        pair.setUp({.wrongKeyForPeer = wrongForPeer, .wrongKeyForUs = wrongForUs}));
    const uint8_t payload[] = {'x'};
    // Gives our side a reason to initiate; the ping then does the same for wireguard-go, so both
    // directions are tried.
    pair.tun.inject(icmpEcho(kOurAddr, kPeerAddr, 8, 78, 1, payload));
    auto ping = pair.peer.exec({"ping", "-c", "2", "-W", "1", "100.64.0.7"});
    ASSERT_TRUE(ping);
    EXPECT_FALSE(ping->ok());
    // Nothing should arrive, so this waits out its full second.
    EXPECT_FALSE(pair.tun.waitReceived(isEchoReplyFromPeer, 1s));
    EXPECT_EQ(pair.tun.answered(), 0);
    EXPECT_FALSE(pair.handshakeSeenByPeer());
  }
}

}  // namespace
}  // namespace vorby::mesh::wg
