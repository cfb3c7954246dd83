/*
 * Runs the protocol state machine on three threads that read the bind, read the TUN and wait for
 * deadlines. Each event enters machine_ under mu_ and fills an Output, which flush() sends to the
 * bind and the TUN once the lock is released, so slow I/O does not hold up the other threads. up()
 * opens the bind and starts the loops; close() sets closed_, unblocks them and joins them, after
 * which the device cannot come up again.
 */
#include "wireguard/device.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "wireguard/machine.h"
#include "wireguard/uapi.h"

namespace vorby::mesh::wg {
namespace {

// Large enough for any datagram a bind can carry.
constexpr size_t kMaxDatagram = 65536;

Time steadyNow() { return std::chrono::steady_clock::now(); }

class DeviceImpl final : public Device {
 public:
  DeviceImpl(Tun& tun, Bind& bind, ErrorLog log)
      : tun_(tun),
        bind_(bind),
        log_(std::move(log)),
        machine_(systemRandom(), steadyNow(), std::chrono::system_clock::now()) {
    machine_.setMtu(tun.mtu());
  }
  ~DeviceImpl() override { close(); }

  Result<void> ipcSet(std::string_view config) override {
    Output out;
    Result<DeviceSettings> settings;
    {
      std::lock_guard lk(mu_);
      if (closed_) return failAs(ErrorKind::conflict, "wg: device closed");
      settings = applyConfig(machine_, config, steadyNow(), bind_, out);
      // Only up() reads this, when it opens the bind, so the port has to be set before then.
      if (settings && settings->listenPort) listenPort_ = *settings->listenPort;
    }
    // The new settings may have brought a deadline forward, so the timer thread has to look again.
    cv_.notify_all();
    // Flushed before the error is looked at, so what the machine already produced goes out even
    // when the configuration fails.
    flush(out);
    if (!settings) return std::unexpected(settings.error());
    if (settings->fwmark) {
      if (auto r = bind_.setMark(*settings->fwmark); !r) return wrapErr(r, "wg: set mark");
    }
    return {};
  }

  Result<void> up() override {
    Output out;
    Result<void> started;
    {
      std::lock_guard lk(mu_);
      if (closed_) return failAs(ErrorKind::conflict, "wg: device closed");
      if (running_) return {};
      auto recv = bind_.open(listenPort_);
      if (!recv) return wrapErr(recv, "wg: open bind");
      // The loops start while mu_ is held and take it for their first test of closed_, so none of
      // them reaches the machine before up() lets go.
      running_ = true;
      machine_.up(steadyNow(), out);
      started = startLoops(std::move(*recv));
    }
    // A device that lacks one of its threads cannot work: it closes, which
    // ends and joins the ones that did start.
    if (!started) {
      // close() takes mu_ itself, so it can only be called after the block above has released it.
      close();
      return wrapErr(started, "wg: up");
    }
    flush(out);
    return {};
  }

  // Must not be called from the log callback on a loop's thread, which would then join itself.
  void close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      machine_.down();
    }
    cv_.notify_all();
    // Closing the bind and the TUN ends the blocking reads; the joins below would otherwise wait
    // for traffic.
    if (auto r = bind_.close(); !r) log(fmt::format("close bind: {}", r.error().message));
    tun_.close();
    for (std::jthread* t : {&receiver_, &tunReader_, &timer_}) {
      if (t->joinable()) t->join();
    }
  }

 private:
  void log(std::string_view line) {
    if (log_) log_(line);
  }

  // Under mu_.
  Result<void> startLoops(ReceiveFn recv) {
    auto r = startThread([this, fn = std::move(recv)] { receiveLoop(fn); });
    if (!r) return std::unexpected(r.error());
    receiver_ = std::move(*r);
    auto t = startThread([this] { tunLoop(); });
    if (!t) return std::unexpected(t.error());
    tunReader_ = std::move(*t);
    auto timer = startThread([this] { timerLoop(); });
    if (!timer) return std::unexpected(timer.error());
    timer_ = std::move(*timer);
    return {};
  }

  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Sends and delivers what the machine produced, outside the lock.
  void flush(Output& out) {
    for (auto& d : out.datagrams) {
      // Each datagram is its own send, so a failure is logged with its endpoint and the rest still
      // go out.
      const std::span<const uint8_t> one[1] = {d.bytes};
      if (auto r = bind_.send(one, d.to); !r) {
        log(fmt::format("send to {}: {}", d.to.text, r.error().message));
      }
    }
    for (auto& p : out.packets) {
      if (auto r = tun_.write(p); !r) log(fmt::format("write to TUN: {}", r.error().message));
    }
  }

  template <class Step>
  void step(Step&& s) {
    Output out;
    bool sooner = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      s(steadyNow(), out);
      // The timer thread is woken only when it would sleep past the machine's
      // next deadline: waking it for every packet cost a context switch each.
      const auto next = machine_.nextDeadline();
      // If the timer sleeps until second 10, a deadline at 5 wakes it and one at 12 does not.
      // While it is awake timerWakesAt_ is Time::min(), so nothing compares as sooner.
      sooner = next && *next < timerWakesAt_;
    }
    if (sooner) cv_.notify_all();
    flush(out);
  }

  void receiveLoop(const ReceiveFn& fn) {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (!closed()) {
      Endpoint from;
      auto n = fn(buf, &from);
      if (!n) {
        if (isClosedConn(n.error()) || closed()) return;
        log(fmt::format("receive: {}", n.error().message));
        // A failing socket must not spin a core.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // A view into buf, valid until the next receive overwrites it.
      const Bytes d(buf.data(), *n);
      step([&](Time now, Output& out) { machine_.receive(now, d, from, out); });
    }
  }

  void tunLoop() {
    // An MTU of 1420 gives 1484 bytes; an MTU below 1280 still gives 1344.
    std::vector<uint8_t> buf(size_t(std::max(tun_.mtu(), 1280)) + 64);
    while (!closed()) {
      auto n = tun_.read(buf);
      if (!n) {
        if (!closed()) log(fmt::format("read from TUN: {}", n.error().message));
        return;
      }
      const Bytes packet(buf.data(), *n);
      step([&](Time now, Output& out) { machine_.send(now, packet, out); });
    }
  }

  void timerLoop() {
    std::unique_lock lk(mu_);
    while (!closed_) {
      const auto deadline = machine_.nextDeadline();
      const Time now = steadyNow();
      if (deadline && *deadline <= now) {
        Output out;
        machine_.tick(now, out);
        // The state may change while the lock is released for I/O, so the loop starts over and
        // reads closed_ and the deadline afresh.
        lk.unlock();
        flush(out);
        lk.lock();
        continue;
      }
      // Set under the same lock that the wait releases, so step() cannot miss a sleeping timer.
      // With no deadline it is Time::max(), and any earlier deadline wakes the thread.
      timerWakesAt_ = deadline ? *deadline : Time::max();
      if (deadline) {
        cv_.wait_until(lk, *deadline);
      } else {
        cv_.wait(lk);
      }
      timerWakesAt_ = Time::min();  // awake: it looks at the deadlines again before sleeping
    }
  }

  Tun& tun_;
  Bind& bind_;
  ErrorLog log_;
  std::mutex mu_;
  std::condition_variable cv_;
  Machine machine_;
  Time timerWakesAt_ = Time::min();  // under mu_: when the timer thread wakes next
  uint16_t listenPort_ = 0;
  bool running_ = false;
  bool closed_ = false;
  std::jthread receiver_, tunReader_, timer_;
};

}  // namespace

std::unique_ptr<Device> Device::create(Tun& tun, Bind& bind, ErrorLog log) {
  return std::make_unique<DeviceImpl>(tun, bind, std::move(log));
}

}  // namespace vorby::mesh::wg
