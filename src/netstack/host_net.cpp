#include "netstack/host_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/fs.h"

namespace vorby::mesh {
namespace {

constexpr std::string_view kClosedText = "use of closed network connection";

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// "ip:port", with brackets around an IPv6 address.
std::string hostPort(const std::string& ip, uint16_t port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

Result<SockAddr> makeAddr(const std::string& ip, uint16_t port) {
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return fail("no suitable address found");
}

std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(v4->sin_port));
}

void signal(int eventFd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
}

// Waits until fd is ready for `events` or wakeFd is signalled; false when
// woken.
bool waitFor(int fd, short events, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !(fds[1].revents & POLLIN);
  }
}

class HostConn : public Conn {
 public:
  HostConn(int fd, int wakeFd, std::string remote)
      : fd_(fd), wakeFd_(wakeFd), remote_(std::move(remote)) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HostConn() override {
    ::close(fd_);
    ::close(wakeFd_);
  }
  HostConn(const HostConn&) = delete;
  HostConn& operator=(const HostConn&) = delete;

  Result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return fail("read tcp {}: {}", remote_, kClosedText);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        // A shutdown by our own close() also reads as the end of the stream.
        if (closed_.load()) return fail("read tcp {}: {}", remote_, kClosedText);
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return fail("read tcp {}: {}", remote_, sys::errnoText(errno));
      waitFor(fd_, POLLIN, wakeFd_);
    }
  }

  Result<void> writeAll(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (closed_.load()) return fail("write tcp {}: {}", remote_, kClosedText);
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return fail("write tcp {}: {}", remote_, sys::errnoText(errno));
      waitFor(fd_, POLLOUT, wakeFd_);
    }
    return {};
  }

  void closeWrite() override { ::shutdown(fd_, SHUT_WR); }

  void close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    signal(wakeFd_);
  }

  std::string remoteAddr() const override { return remote_; }

 private:
  int fd_;
  int wakeFd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace

HostListener::HostListener(int fd, int wakeFd, std::string addr, uint16_t port)
    : fd_(fd), wakeFd_(wakeFd), addr_(std::move(addr)), port_(port) {}

HostListener::~HostListener() {
  ::close(fd_);
  ::close(wakeFd_);
}

Result<std::unique_ptr<Conn>> HostListener::accept() {
  for (;;) {
    if (closed_.load()) return fail("accept tcp {}: {}", addr_, kClosedText);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        int e = errno;
        ::close(fd);
        return fail("accept tcp {}: eventfd: {}", addr_, sys::errnoText(e));
      }
      return std::make_unique<HostConn>(fd, wake, addrText(ss));
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) continue;
      return fail("accept tcp {}: {}", addr_, sys::errnoText(errno));
    }
    waitFor(fd_, POLLIN, wakeFd_);
  }
}

void HostListener::close() {
  if (closed_.exchange(true)) return;
  // Shutting a listening socket down stops it listening, so callers that
  // arrive from now on are refused rather than queued.
  ::shutdown(fd_, SHUT_RDWR);
  signal(wakeFd_);
}

Result<std::unique_ptr<HostListener>> HostNetwork::listen(const std::string& ip, uint16_t port) {
  std::string where = hostPort(ip, port);
  auto addr = makeAddr(ip, port);
  if (!addr) return fail("listen tcp {}: {}", where, addr.error().message);
  int fd = ::socket(addr->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("listen tcp {}: socket: {}", where, sys::errnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto failClose = [&](std::string_view step) {
    int e = errno;
    ::close(fd);
    return fail("listen tcp {}: {}{}", where, step, sys::errnoText(e));
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr->ss), addr->len) != 0)
    return failClose("bind: ");
  if (::listen(fd, SOMAXCONN) != 0) return failClose("");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return failClose("getsockname: ");
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return failClose("eventfd: ");
  return std::make_unique<HostListener>(fd, wake, hostPort(ip, bound), bound);
}

Result<std::unique_ptr<Listener>> HostNetwork::listenTCP(const std::string& ip, uint16_t port) {
  auto l = listen(ip, port);
  if (!l) return std::unexpected(l.error());
  return std::unique_ptr<Listener>(std::move(*l));
}

Result<std::unique_ptr<Conn>> HostNetwork::dialTCP(const std::string& ip, uint16_t port,
                                                   std::stop_token stop) {
  std::string where = hostPort(ip, port);
  auto addr = makeAddr(ip, port);
  if (!addr) return fail("dial tcp {}: {}", where, addr.error().message);
  if (stop.stop_requested()) return fail("dial tcp {}: operation was canceled", where);
  int fd = ::socket(addr->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("dial tcp {}: socket: {}", where, sys::errnoText(errno));
  // Two eventfds: one wakes this dial when stop is requested, the other is the
  // connection's own; a cancel that races a successful connect must not leave
  // the connection looking closed.
  int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto failClose = [&](std::string text) {
    ::close(fd);
    if (cancelFd >= 0) ::close(cancelFd);
    if (wakeFd >= 0) ::close(wakeFd);
    return std::unexpected(Error{std::move(text)});
  };
  if (cancelFd < 0 || wakeFd < 0)
    return failClose(fmt::format("dial tcp {}: eventfd: {}", where, sys::errnoText(errno)));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr->ss), addr->len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS)
    return failClose(fmt::format("dial tcp {}: connect: {}", where, sys::errnoText(errno)));
  if (rc != 0) {
    bool ready;
    {
      std::stop_callback onStop(stop, [cancelFd] { signal(cancelFd); });
      ready = waitFor(fd, POLLOUT, cancelFd);
    }
    if (!ready) return failClose(fmt::format("dial tcp {}: operation was canceled", where));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0)
      return failClose(fmt::format("dial tcp {}: connect: {}", where, sys::errnoText(err)));
  }
  ::close(cancelFd);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string remote =
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? addrText(peer) : where;
  return std::make_unique<HostConn>(fd, wakeFd, std::move(remote));
}

}  // namespace vorby::mesh
