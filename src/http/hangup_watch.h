// Notices when the client of a request in progress hangs up, so that work
// done for nobody stops: a page that starts searches and drops each at once
// would otherwise keep every one of them reading the whole corpus.
//
// One thread per server waits (epoll) on the sockets of the requests that
// asked to be told; a peer that closes or resets its side (EPOLLRDHUP,
// EPOLLHUP, EPOLLERR) fires the request's stop source once. Bytes the client
// sends meanwhile (a pipelined request) are left alone: only the end of its
// side counts. A client that half-closes its side after sending a request
// counts as gone too, as it does for most servers and proxies.
#pragma once

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

namespace vorby::http {

class HangupWatch {
 public:
  HangupWatch();
  // Stops the thread; registrations must be gone by then.
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Watching one socket for as long as it lives; moving it moves the watch.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class HangupWatch;
    Registration(HangupWatch* w, uint64_t id) : watch_(w), id_(id) {}
    HangupWatch* watch_ = nullptr;
    uint64_t id_ = 0;
  };

  // Fires `source` when the peer of `fd` hangs up (at once when it already
  // has). The fd must stay open while the registration lives. Without a
  // working epoll (out of descriptors) nothing is watched.
  Registration watch(int fd, std::stop_source source);

 private:
  void run();
  void forget(uint64_t id);

  struct Watched {
    int fd;
    std::stop_source source;
  };
  int epoll_ = -1;
  int wake_ = -1;  // eventfd that ends the thread
  std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, Watched> watched_;
  std::thread thread_;
};

}  // namespace vorby::http
