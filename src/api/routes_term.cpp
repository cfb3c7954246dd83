#include "api/routes_term.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstring>
#include <deque>

#include "api/routes_pane.h"
#include "api/term_protocol.h"
#include "base/log.h"
#include "base/text.h"
#include "http/answer.h"
#include "sessions/resolve.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/terminal.h"
#include "tmux/adapter.h"

namespace vorby::api {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr size_t kMaxMessage = 8 << 20;
constexpr size_t kReadBuffer = 32768;
// What may wait to be sent to one client: output waits for its send before
// the next read of the terminal, but every keep-alive is echoed, so a client
// that sends and never reads would otherwise have the service hold each of
// its messages. Room for one echo of the largest message and some output.
constexpr size_t kMaxQueued = kMaxMessage + (1 << 20);
// A send that makes no progress for this long means a client that does not
// read (or a dead link): the terminal ends.
constexpr std::chrono::seconds kSendStall{30};

bool offersTty(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    if (trimSpace(header.substr(0, comma)) == "tty") return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// One running terminal. Everything runs on one thread's io_context: the
// output pump (pty read → send) and the input pump (read → pty write, resize,
// echo). Sends go through one queue so they never overlap.
class Terminal {
 public:
  Terminal(net::io_context& ioc, websocket::stream<tcp::socket>& ws, int shutdownFd)
      : ioc_(ioc), ws_(ws), pty_(ioc), stopWatch_(ioc), sendTimer_(ioc) {
    if (int fd = ::fcntl(shutdownFd, F_DUPFD_CLOEXEC, 0); fd >= 0) stopWatch_.assign(fd);
  }

  // Starts the tmux client in a pseudo-terminal of that size; an error when
  // it cannot start.
  Result<void> start(const std::vector<std::string>& argv, TermSize size) {
    // The pair is close-on-exec from the start: a tmux that another request
    // starts at this moment must not keep the terminal open.
    auto pty = sys::PtyPair::open({.cols = size.columns, .rows = size.rows});
    if (!pty) return std::unexpected(pty.error());
    // Without TMUX too: a service started from inside tmux would otherwise
    // have its client refuse to nest.
    auto pid = sys::startOnTerminal(argv, {"TERM=screen-256color"}, {"TMUX"}, pty->slavePath());
    if (!pid) return std::unexpected(pid.error());
    child_ = *pid;
    pty->closeSlave();
    pty_.assign(pty->releaseMaster());
    return {};
  }

  // Runs both pumps until either ends, then tears down.
  void run() {
    if (stopWatch_.is_open())
      stopWatch_.async_wait(net::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (!ec) stop();
      });
    readPty();
    readClient();
    ioc_.run();
    // The pumps have stopped: end the tmux client (the session lives on).
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

 private:
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    error_code ec;
    pty_.close(ec);
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
    stopWatch_.close(ec);
    sendTimer_.cancel();
  }

  void readPty() {
    pty_.async_read_some(net::buffer(buf_), [this](error_code ec, size_t n) {
      if (ec || stopped_) return stop();
      send(termOutputMessage(std::string_view(buf_.data(), n)), true);
    });
  }

  // Queues one binary message; a pty message resumes the pty read once sent.
  // A client that lets more than kMaxQueued pile up is not reading: it is cut off.
  void send(std::string msg, bool fromPty) {
    if (queued_ + msg.size() > kMaxQueued) return stop();
    queued_ += msg.size();
    queue_.push_back({std::move(msg), fromPty});
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty() || stopped_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.binary(true);
    sendTimer_.expires_after(kSendStall);
    sendTimer_.async_wait([this](error_code ec) {
      if (!ec) stop();
    });
    ws_.async_write(net::buffer(queue_.front().first), [this](error_code ec, size_t) {
      sendTimer_.cancel();
      bool fromPty = queue_.front().second;
      queued_ -= queue_.front().first.size();
      queue_.pop_front();
      if (ec || stopped_) return stop();
      if (fromPty) readPty();
      writeNext();
    });
  }

  void readClient() {
    ws_.async_read(in_, [this](error_code ec, size_t) {
      if (ec || stopped_) return stop();
      std::string msg = boost::beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      switch (termCommandOf(msg)) {
        case TermCommand::kInput:
          if (msg.size() > 1) {
            pending_ = msg.substr(1);
            net::async_write(pty_, net::buffer(pending_), [this](error_code ec2, size_t) {
              if (ec2 || stopped_) return stop();
              readClient();
            });
            return;
          }
          break;
        case TermCommand::kResize:
          if (auto size = parseTermResize(std::string_view(msg).substr(1))) {
            struct winsize w {};
            w.ws_col = size->columns;
            w.ws_row = size->rows;
            ::ioctl(pty_.native_handle(), TIOCSWINSZ, &w);
          }
          break;
        case TermCommand::kPing:
          send(std::move(msg), false);
          break;
        case TermCommand::kIgnore:
          break;
      }
      readClient();
    });
  }

  net::io_context& ioc_;
  websocket::stream<tcp::socket>& ws_;
  net::posix::stream_descriptor pty_;
  net::posix::stream_descriptor stopWatch_;
  std::array<char, kReadBuffer> buf_{};
  boost::beast::flat_buffer in_;
  std::string pending_;
  std::deque<std::pair<std::string, bool>> queue_;
  size_t queued_ = 0;  // bytes in queue_
  net::steady_timer sendTimer_;
  bool writing_ = false;
  bool stopped_ = false;
  pid_t child_ = -1;
};

// Waits for the first message, at most wait; nullopt when it does not come.
std::optional<std::pair<std::string, bool>> firstMessage(net::io_context& ioc,
                                                         websocket::stream<tcp::socket>& ws,
                                                         std::chrono::milliseconds wait) {
  boost::beast::flat_buffer buf;
  net::steady_timer timer(ioc, wait);
  std::optional<std::pair<std::string, bool>> got;
  ws.async_read(buf, [&](error_code ec, size_t) {
    timer.cancel();
    if (!ec) got = {boost::beast::buffers_to_string(buf.data()), ws.got_text()};
  });
  timer.async_wait([&](error_code ec) {
    if (ec) return;
    error_code ignored;
    ws.next_layer().cancel(ignored);
  });
  ioc.run();
  ioc.restart();
  return got;
}

}  // namespace

void handleTerm(Exchange& ex, const Services& svc) {
  // Not cancellable: the tmux calls here are quick, and the terminal itself
  // ends with the service through its shutdown descriptor.
  sys::ProcessRunner& runner = *svc.runner;
  std::string session(trimSpace(ex.query("session")));
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  std::string cwd = ex.query("cwd"), cmd = ex.query("cmd");
  if (refuseNul(ex, "session", session) || refuseNul(ex, "cmd", cmd)) return;
  std::string target = sessions::resolveSessionTarget(session, svc.sources(runner)).target;
  // tmux would start in the directory named by the text before a NUL.
  if (!sys::checkPathText(cwd)) return ctrlErr(ex, http::status::bad_request, "bad path");
  // Why the session cannot come back, when it is offline and known: the
  // terminal then says so instead of starting a shell that passes for it.
  std::optional<Error> refused;
  if (cmd.empty()) {
    auto snaps = svc.scan();
    if (snaps) {
      auto resume = sessions::claudeResumeFor(target, *snaps);
      if (!resume) {
        if (!tmux::tmuxSessionLive(target, runner)) refused = resume.error();
      } else if (resume->ok) {
        cmd = resume->command;
        if (cwd.empty()) cwd = resume->dir;
      }
    }
  }

  bool tty = offersTty(ex.header("Sec-WebSocket-Protocol"));
  int fd = ex.detach();
  net::io_context ioc(1);
  tcp::socket sock(ioc);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  error_code ec;
  sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.set_option(websocket::stream_base::decorator([tty](websocket::response_type& res) {
    if (tty) res.set(http::field::sec_websocket_protocol, "tty");
    res.set("X-Content-Type-Options", "nosniff");
  }));
  ws.read_message_max(kMaxMessage);
  ws.accept(ex.req(), ec);
  if (ec) return;  // Beast has answered the failed upgrade; the socket closes with ws

  auto first = firstMessage(ioc, ws, svc.termFirstMessageWait);
  if (!first) return;  // no handshake: drop the connection, nothing started
  TermSize size = parseTermHandshake(first->first, first->second);
  if (refused) {
    std::string text = "\r\nvorby: cannot resume " + target + ": " + refused->message + "\r\n";
    ws.binary(true);
    ws.write(net::buffer(termOutputMessage(text)), ec);
    ws.close(websocket::close_reason(websocket::close_code::normal, "cannot resume"), ec);
    return;
  }

  (void)tmux::runTmux(runner, tmux::cmd::setWindowSizeLargest());
  Terminal t(ioc, ws, ex.shutdownFd());
  auto argv =
      tmux::cmd::attachOrCreate(target, cwd, cmd, tmux::tmuxProxyEnvArgs(svc.tmuxProxy->get()));
  if (auto started = t.start(argv, size); !started) {
    logf(kLogControl, "term {}: {}", target, started.error().message);
    ws.close(websocket::close_reason(websocket::close_code::going_away, "term closed"), ec);
    return;
  }
  t.run();
  // The client is gone: the window must not stay at this browser's size
  // (a phone's) for everyone else. Fails harmlessly when the session ended.
  (void)tmux::runTmux(runner, tmux::cmd::restoreWindowSize(target));
}

}  // namespace vorby::api
