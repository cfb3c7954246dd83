// A blocking socket as a Beast stream whose reads wait with poll(2), so a read
// can have a deadline and can be cut short by the server's shutdown, without
// an event loop. One connection thread owns it; it is not shared.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>

namespace vorby::http {

class PollStream {
 public:
  using Clock = std::chrono::steady_clock;

  PollStream(int fd, int shutdownFd) : fd_(fd), shutdownFd_(shutdownFd) {}

  int fd() const { return fd_; }

  // Reads fail with timed_out after `deadline`; Clock::time_point::max() means never.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // While set, a shutdown of the server fails a read that is waiting (with
  // operation_aborted). Used for connections that are idle between requests.
  void setInterruptible(bool on) { interruptible_ = on; }
  // A write fails with timed_out when the peer takes no byte for this long (a
  // client that stopped reading); zero waits for ever.
  void setWriteStall(std::chrono::milliseconds stall) { writeStall_ = stall; }
  // Bytes received so far on this connection.
  size_t bytesRead() const { return bytesRead_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!waitReadable(ec)) return 0;
      while (true) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          bytesRead_ += static_cast<size_t>(n);
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      // Never blocked in send(): what the socket takes now goes, and the
      // wait for room has a limit.
      while (true) {
        ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!waitWritable(ec)) return 0;
          continue;
        }
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool waitWritable(boost::beast::error_code& ec) {
    const int timeout = writeStall_.count() > 0
                            ? static_cast<int>(std::min<long long>(writeStall_.count(), 1 << 30))
                            : -1;
    while (true) {
      pollfd p{fd_, POLLOUT, 0};
      int n = ::poll(&p, 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return false;
      }
      if (n == 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      return true;  // room, or an error that the next send reports
    }
  }

  bool waitReadable(boost::beast::error_code& ec) {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {shutdownFd_, POLLIN, 0}};
      int timeout = -1;
      if (deadline_ != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return false;
        }
        timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      }
      int n = ::poll(fds, interruptible_ && shutdownFd_ >= 0 ? 2 : 1, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return false;
      }
      if (n == 0) continue;  // re-check the deadline
      if (interruptible_ && (fds[1].revents & POLLIN)) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      return true;
    }
  }

  int fd_;
  int shutdownFd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool interruptible_ = false;
  std::chrono::milliseconds writeStall_{0};
  size_t bytesRead_ = 0;
};

}  // namespace vorby::http
