/*
 * Runs devices against in-memory binds and TUNs, with no sockets or privileges. A packet pushed
 * into one TUN's toDevice queue is read by its device, crosses as encrypted datagrams through the
 * other bind's inbox, and comes out of the second TUN's fromDevice queue. The queues block like
 * real descriptors and closing them releases the reader, which is what lets a device join its
 * threads. The binds and TUNs count their closes, so the tests can check that shutting down
 * happens exactly once.
 */
#include "wireguard/device.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/testing/no_threads.h"
#include "wireguard/noise.h"

namespace vorby::mesh::wg {
namespace {

using namespace std::chrono_literals;

// A blocking queue that can be closed: the wire between two binds, or the
// packets a TUN hands out.
class Queue {
 public:
  void push(std::vector<uint8_t> v) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // nullopt once closed (or when nothing came within the timeout).
  std::optional<std::vector<uint8_t>> pop(std::chrono::milliseconds timeout = 1h) {
    std::unique_lock lk(mu_);
    // Closing wins over queued items: a reader gets nullopt even when something is still waiting.
    if (!cv_.wait_for(lk, timeout, [&] { return closed_ || !items_.empty(); }) || closed_) {
      return std::nullopt;
    }
    auto v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Clears only the flag; datagrams that arrived before the bind was opened stay queued for the
  // first receive.
  void reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> items_;
  bool closed_ = false;
};

// One end of an in-memory wire: sends go to the other end's inbox.
class MemBind : public Bind {
 public:
  MemBind* other = nullptr;
  Queue inbox;
  int closes = 0;

  size_t batchSize() const override { return 1; }
  Result<void> close() override {
    ++closes;
    inbox.close();
    return {};
  }
  Result<ReceiveFn> open(uint16_t) override {
    inbox.reopen();
    // Captures this, so the bind has to outlive the device's receiving thread.
    return ReceiveFn([this](std::span<uint8_t> buf, Endpoint* from) -> Result<size_t> {
      auto d = inbox.pop();
      if (!d) return std::unexpected(closedConnError());
      std::copy(d->begin(), d->end(), buf.begin());
      *from = Endpoint{"mem", {}};
      return d->size();
    });
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override {
    return Endpoint{std::string(text), {}};
  }
  Result<void> send(std::span<const std::span<const uint8_t>> bufs, const Endpoint&) override {
    // Copies each buffer, since the sender's memory may be gone by the time the other end reads
    // it. The test has to set other before anything is sent.
    for (auto b : bufs) other->inbox.push({b.begin(), b.end()});
    return {};
  }
  Result<void> setMark(uint32_t) override { return {}; }
};

class MemTun : public Tun {
 public:
  Queue toDevice, fromDevice;
  int closes = 0;
  Result<size_t> read(std::span<uint8_t> buf) override {
    auto p = toDevice.pop();
    if (!p) return fail("closed");
    std::copy(p->begin(), p->end(), buf.begin());
    return p->size();
  }
  Result<void> write(std::span<const uint8_t> p) override {
    fromDevice.push({p.begin(), p.end()});
    return {};
  }
  int mtu() const override { return 1420; }
  void close() override {
    ++closes;
    // fromDevice stays open, because the test is its reader and not the device.
    toDevice.close();
  }
};

std::vector<uint8_t> packet(uint8_t src, uint8_t dst) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[9] = 17;
  p[12] = 100, p[13] = 64, p[15] = src;
  p[16] = 100, p[17] = 64, p[19] = dst;
  return p;
}

TEST(DeviceTest, TwoDevicesCarryPacketsAndCloseCleanly) {
  MemBind bindA, bindB;
  bindA.other = &bindB;
  bindB.other = &bindA;
  MemTun tunA, tunB;
  std::vector<std::string> logged;
  std::mutex logMu;
  auto log = [&](std::string_view l) {
    // Both devices log from their own threads into the same vector.
    std::lock_guard lk(logMu);
    logged.emplace_back(l);
  };
  Key ka, kb;
  randombytes_buf(ka.data(), 32);
  randombytes_buf(kb.data(), 32);
  auto a = Device::create(tunA, bindA, log);
  auto b = Device::create(tunB, bindB, log);
  ASSERT_TRUE(
      a->ipcSet(fmt::format("private_key={}\npublic_key={}\nendpoint=b\n"
                            "allowed_ip=100.64.0.2/32\n",
                            toHex(ka), toHex(noise::publicKey(kb)))));
  ASSERT_TRUE(
      b->ipcSet(fmt::format("private_key={}\npublic_key={}\nendpoint=a\n"
                            "allowed_ip=100.64.0.1/32\n",
                            toHex(kb), toHex(noise::publicKey(ka)))));
  ASSERT_TRUE(a->up());
  ASSERT_TRUE(b->up());
  ASSERT_TRUE(a->up());  // again: no second set of threads

  tunA.toDevice.push(packet(1, 2));
  // No session exists yet, so this first packet also has to bring about the handshake; the timeout
  // covers both.
  auto got = tunB.fromDevice.pop(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet(1, 2));
  tunB.toDevice.push(packet(2, 1));
  got = tunA.fromDevice.pop(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, packet(2, 1));

  a->close();
  a->close();
  EXPECT_EQ(bindA.closes, 1);
  EXPECT_EQ(tunA.closes, 1);
  EXPECT_FALSE(a->ipcSet("listen_port=1\n"));
  EXPECT_FALSE(a->up());
  b.reset();  // the destructor closes too
  EXPECT_EQ(bindB.closes, 1);
  EXPECT_EQ(tunB.closes, 1);
  // Read without the mutex: both devices are closed and their threads joined. Whatever was logged,
  // neither private key may appear in it.
  for (const auto& l : logged) {
    EXPECT_EQ(l.find(toHex(ka)), std::string::npos);
    EXPECT_EQ(l.find(toHex(kb)), std::string::npos);
  }
}

TEST(DeviceTest, ClosesWithoutEverComingUp) {
  MemBind bind;
  MemTun tun;
  auto d = Device::create(tun, bind, nullptr);
  // No thread was started and the bind was never opened, yet both are still closed once.
  d->close();
  EXPECT_EQ(bind.closes, 1);
  EXPECT_EQ(tun.closes, 1);
}

// Out of threads, coming up is an error and the device is closed, not a
// crash.
TEST(DeviceTest, UpFailsWhenItsThreadsCannotStart) {
  // The ban on new threads stays inside a child process, and the number returned tells which check
  // failed.
  int status = vorby::testing::inChild([] {
    MemBind bind;
    MemTun tun;
    // Created before the ban, which works because creating a device starts no thread.
    auto d = Device::create(tun, bind, nullptr);
    if (!vorby::testing::banNewThreads()) return 10;
    auto up = d->up();
    if (up) return 11;
    if (up.error().message != "wg: up: cannot start a thread: resource temporarily unavailable")
      return 12;
    if (bind.closes != 1 || tun.closes != 1) return 13;
    d.reset();
    // The destructor closes again, which must not reach the bind a second time.
    return bind.closes == 1 ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorby::mesh::wg
