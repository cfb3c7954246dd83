/*
 * Turns a hangup on a socket into a stop request. watch() adds the fd to an epoll set under a
 * fresh id, and the thread in run() looks that id up in watched_ and fires its source. Under mu_,
 * either run() or forget() removes an entry and the other then finds nothing; ids are not reused,
 * so a late event cannot hit a newer watch.
 */
#include "http/hangup_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace vorby::http {

// The eventfd's key in the epoll set; registrations count up from 1.
constexpr uint64_t kWakeKey = 0;

HangupWatch::HangupWatch() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return;
  // Started last, so a joinable thread_ tells watch() that the whole setup worked.
  thread_ = std::thread([this] { run(); });
}

HangupWatch::~HangupWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

HangupWatch::Registration HangupWatch::watch(int fd, std::stop_source source) {
  if (!thread_.joinable()) return {};
  // Held over both steps: the event may come before the emplace, and run() must then wait for the
  // entry, as EPOLLONESHOT reports it once.
  std::lock_guard lock(mu_);
  uint64_t id = ++next_;
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return {};
  watched_.emplace(id, Watched{fd, std::move(source)});
  return Registration(this, id);
}

void HangupWatch::forget(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;  // already fired
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  watched_.erase(it);
}

void HangupWatch::run() {
  epoll_event events[64];
  while (true) {
    int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeKey) return;
      std::stop_source fired;
      {
        // forget() takes this lock too, so the fd cannot be closed between lookup and removal.
        std::lock_guard lock(mu_);
        auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) continue;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        fired = std::move(it->second.source);
        watched_.erase(it);
      }
      // Outside the lock: the stop callbacks run here and may take their time.
      fired.request_stop();
    }
  }
}

HangupWatch::Registration& HangupWatch::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    watch_ = o.watch_;
    id_ = o.id_;
    // Leaves the moved-from destructor nothing to forget.
    o.watch_ = nullptr;
  }
  return *this;
}

void HangupWatch::Registration::reset() {
  if (watch_) watch_->forget(id_);
  watch_ = nullptr;
}

}  // namespace vorby::http
