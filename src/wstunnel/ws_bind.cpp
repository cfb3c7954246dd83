// The bind between the WireGuard device and the tunnel WebSocket.
//
// mu_ guards only the attached connection and the current closed signal; the
// datagrams travel through a bounded queue under its own mutex, which is also
// where the closed signals are fired, so a receiver or the pump waiting on the
// queue's condition variable sees a close at once. Lock order: mu_, then qmu_.
#include "wstunnel/ws_bind.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"

namespace vorby::mesh {

namespace {

// A WireGuard datagram is written under its own deadline, not the tunnel's:
// a hub that stops reading must not hold the device's sender for long.
constexpr auto kWriteDeadline = std::chrono::seconds(10);

// One Open's closed signal; fired under the queue's mutex.
struct ClosedSignal {
  bool fired = false;
};

class WsBind final : public clientWSBind {
 public:
  explicit WsBind(WsConn& conn) : conn_(&conn), closed_(std::make_shared<ClosedSignal>()) {}

  size_t batchSize() const override { return 1; }

  Result<void> close() override {
    std::unique_lock lock(mu_);
    {
      std::lock_guard q(qmu_);
      closed_->fired = true;
    }
    cv_.notify_all();
    return {};
  }

  Result<wg::ReceiveFn> open(uint16_t) override {
    std::shared_ptr<ClosedSignal> closed;
    {
      std::unique_lock lock(mu_);
      closed_ = std::make_shared<ClosedSignal>();
      closed = closed_;
    }
    return wg::ReceiveFn([this, closed](std::span<uint8_t> buf, wg::Endpoint* from) {
      return receive(*closed, buf, from);
    });
  }

  Result<wg::Endpoint> parseEndpoint(std::string_view text) override {
    if (!text.starts_with("ws-")) {
      return failAs(ErrorKind::invalid, "mesh: bad endpoint {} (want ws-cloud)", goQuote(text));
    }
    return wsCloudEndpoint();
  }

  Result<void> send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint&) override {
    WsConn* conn;
    {
      std::shared_lock lock(mu_);
      conn = conn_;
    }
    if (!conn) return {};
    for (auto buf : bufs) {
      if (auto ok = conn->writeBinary(buf, kWriteDeadline); !ok) {
        // The stream may hold half a frame: nothing more can go through it.
        conn->closeNow();
        return ok;
      }
    }
    return {};
  }

  Result<void> setMark(uint32_t) override { return {}; }

  Result<void> pump(std::stop_token stop) override {
    WsConn* conn;
    std::shared_ptr<ClosedSignal> closed;
    {
      std::shared_lock lock(mu_);
      conn = conn_;
      closed = closed_;
    }
    if (!conn) return fail("mesh: bind has no websocket");
    // A read cannot watch the stop token: closing the connection ends it.
    std::stop_callback onStop(stop, [conn] { conn->closeNow(); });
    for (;;) {
      auto msg = conn->read(kMaxTunnelMessage);
      if (stop.stop_requested()) return stopped();
      if (!msg) return std::unexpected(msg.error());
      std::unique_lock q(qmu_);
      cv_.wait(q, stop, [&] { return closed->fired || queue_.size() < kBindQueue; });
      if (closed->fired) return std::unexpected(wg::closedConnError());
      if (stop.stop_requested()) return stopped();
      queue_.push_back(std::move(*msg));
      q.unlock();
      cv_.notify_all();
    }
  }

  void detach(const WsConn* conn) override {
    std::unique_lock lock(mu_);
    if (conn_ == conn) conn_ = nullptr;
  }

 private:
  static std::unexpected<Error> stopped() {
    return std::unexpected(Error{"stopped", ErrorKind::unavailable});
  }

  Result<size_t> receive(const ClosedSignal& closed, std::span<uint8_t> buf, wg::Endpoint* from) {
    std::vector<uint8_t> datagram;
    {
      std::unique_lock q(qmu_);
      cv_.wait(q, [&] { return closed.fired || !queue_.empty(); });
      if (closed.fired) return std::unexpected(wg::closedConnError());
      datagram = std::move(queue_.front());
      queue_.pop_front();
    }
    cv_.notify_all();  // room for the pump
    size_t n = std::min(buf.size(), datagram.size());
    if (n) std::memcpy(buf.data(), datagram.data(), n);
    if (from) *from = wsCloudEndpoint();
    return n;
  }

  std::shared_mutex mu_;
  WsConn* conn_;                          // under mu_
  std::shared_ptr<ClosedSignal> closed_;  // under mu_; its `fired` under qmu_
  std::mutex qmu_;
  std::condition_variable_any cv_;  // the queue changed or a signal fired
  std::deque<std::vector<uint8_t>> queue_;
};

}  // namespace

wg::Endpoint wsCloudEndpoint() { return {"ws-cloud", {'c', 'l', 'o', 'u', 'd'}}; }

std::unique_ptr<clientWSBind> newClientWSBind(WsConn& conn) {
  return std::make_unique<WsBind>(conn);
}

}  // namespace vorby::mesh
