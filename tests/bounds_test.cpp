// `vorby serve` under clients that try to make it hold memory: many searches
// at once over transcripts with lines of tens of megabytes, many pages of a
// line too long to hold, event streams and a terminal that are never read.
// Each attack runs against a real service while the test watches its peak
// resident memory (VmHWM); the limits are generous, far below what the same
// attacks once cost.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/testing/http_test_client.h"
#include "sys/fs.h"
#include "sys/testing/eventually.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorby::http::testing::dial;
using vorby::http::testing::freePort;
using vorby::http::testing::request;

constexpr size_t kMiB = 1 << 20;

// A home of its own with a projects directory, and `vorby serve` on it.
class Bounds : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory and its quarantine of freed blocks are in the resident
    // figure: it says nothing then of what the service itself holds.
    GTEST_SKIP() << "resident memory is measured in the normal build";
#endif
  }
  Bounds() {
    std::string tmpl = (fs::temp_directory_path() / "vorby-bounds-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    fs::create_directories(projects() + "/-w");
    fs::create_directories(home_ + "/tmux");
  }
  ~Bounds() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The terminal test's tmux server, if it started one.
    std::string sock = home_ + "/tmux/tmux-" + std::to_string(::getuid()) + "/default";
    if (fs::exists(sock)) {
      pid_t t = -1;
      std::vector<std::string> argv = {"tmux", "-S", sock, "kill-server"};
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      if (posix_spawnp(&t, "tmux", nullptr, nullptr, cargv.data(), environ) == 0)
        ::waitpid(t, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  std::string projects() const { return home_ + "/.claude/projects"; }

  // A transcript of prompts `sizes` bytes long each (a needle in the last).
  std::string writeTranscript(const std::string& name, const std::vector<size_t>& sizes) {
    std::string path = projects() + "/-w/" + name + ".jsonl";
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string head = R"({"type":"user","cwd":"/w","timestamp":"2026-03-01T10:00:00Z",)"
                         R"("message":{"role":"user","content":")";
      std::string tail = std::string(i + 1 == sizes.size() ? " needle" : "") + "\"}}\n";
      size_t fill = sizes[i] > head.size() + tail.size() ? sizes[i] - head.size() - tail.size() : 0;
      out << head << std::string(fill, 'a' + static_cast<char>(i % 26)) << tail;
    }
    return path;
  }

  void serve() {
    port_ = freePort();
    std::vector<std::string> argv = {VORBY_BINARY, "serve", "--port", std::to_string(port_)};
    std::vector<std::string> env = {"HOME=" + home_,
                                    "VORBY_CLAUDE_DIR=" + projects(),
                                    "TMUX_TMPDIR=" + home_ + "/tmux",
                                    "PATH=/usr/bin:/bin",
                                    "SHELL=/bin/sh",
                                    "VORBY_NO_HOOK=1"};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = home_ + "/serve.log";
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, VORBY_BINARY, &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    auto up = [&] {
      try {
        return request(port_, "GET", "/healthz").body == "ok";
      } catch (...) {
        return false;
      }
    };
    ASSERT_TRUE(vorby::sys::testing::eventually(up)) << "vorby serve did not come up";
  }

  // A figure of /proc/<pid>/status in bytes (VmRSS, VmHWM).
  size_t status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
  }

  // Sends a GET and returns the connection, its receive buffer small, never read.
  int openUnread(const std::string& target) {
    int fd = dial(port_);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    return fd;
  }

  // Reads a whole answer (the connection closed after it); its status line.
  static std::string readAll(int fd) {
    std::string in;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, n);
    return in.substr(0, in.find("\r\n"));
  }

  std::string home_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// 40 searches at once over transcripts whose lines are 12 MiB long: they
// take turns and share the line memory instead of each holding its lines.
TEST_F(Bounds, ManySearchesAtOnceOverLongLines) {
  for (int f = 0; f < 3; ++f) writeTranscript("s" + std::to_string(f), {12 * kMiB, 12 * kMiB});
  serve();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0}, busy{0};
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&, i] {
      int fd = dial(port_);
      std::string req = "GET /search?q=needle" + std::string(i % 2 ? "" : "&case=1") +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      std::string status = readAll(fd);
      ::close(fd);
      if (status == "HTTP/1.1 200 OK") ok++;
      if (status == "HTTP/1.1 503 Service Unavailable") busy++;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok + busy, 40);
  EXPECT_GT(ok, 0);
  size_t peak = status("VmHWM");
  EXPECT_LT(peak, 600 * kMiB) << "peak resident memory " << peak / kMiB << " MiB";
}

// 32 pages at once that end in a line too long to hold (40 MiB): each reader
// reads through it, and together they stay within the shared line memory.
TEST_F(Bounds, ManyPagesOfALineTooLongToHold) {
  std::string path = writeTranscript("big", {1000, 40 * kMiB});
  serve();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&] {
      auto r = request(port_, "GET", "/jsonl/before?path=" + path + "&before=99999999999");
      if (r.status == 200 || r.status == 503) answered++;
      if (r.status == 200) {
        EXPECT_TRUE(r.body.starts_with(R"({"firstStart":1000,"hasMore":true,"lines":[],)"))
            << r.body.substr(0, 200);
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 32);
  size_t peak = status("VmHWM");
  EXPECT_LT(peak, 450 * kMiB) << "peak resident memory " << peak / kMiB << " MiB";
}

// Twenty event streams of a transcript with 12 MiB lines, none of them read:
// what they hold stays bounded, and a stream that makes no progress ends.
TEST_F(Bounds, EventStreamsThatAreNeverRead) {
  std::string path = writeTranscript("wide", {12 * kMiB, 12 * kMiB, 12 * kMiB, 12 * kMiB});
  serve();
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(openUnread("/sse/jsonl?path=" + path));
  // Every stream gets as far as it can: the streams that got their share of the line memory
  // write their first line out to a client whose buffer holds part of it, the others wait for
  // it. Seen from here: how many clients hold event data, and the service's memory, have both
  // stopped changing (for 20 readings in a row).
  int streaming = -1, steady = 0;
  size_t rss = 0;
  EXPECT_TRUE(vorby::sys::testing::eventually(
      [&] {
        int n = 0;
        for (int fd : fds) {
          int waiting = 0;
          if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= 1024) ++n;
        }
        size_t now = status("VmRSS");
        steady = n > 0 && n == streaming && now <= rss ? steady + 1 : 0;
        streaming = n;
        rss = std::max(rss, now);
        return steady >= 20;
      },
      20000));
  size_t peak = status("VmHWM");
  EXPECT_LT(peak, 450 * kMiB) << "peak resident memory " << peak / kMiB << " MiB";
  EXPECT_EQ(request(port_, "GET", "/healthz").body, "ok");
  for (int fd : fds) ::close(fd);
}

// A terminal client that sends 8 MiB keep-alives and never reads the echoes
// is cut off before the service holds more than a few of them.
TEST_F(Bounds, ATerminalThatIsNeverRead) {
  serve();
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
  ws.next_layer().connect(ep);
  // A small receive buffer, so that the echoes back up at once, but not smaller than two of
  // loopback's 64 KiB segments: below that the service's segments are dropped, its
  // retransmissions back off for minutes, and the window updates they carry with them, so
  // the keep-alives that get it to cut the client off crawl in.
  int small = 256 << 10;
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A service that stops taking the keep-alives must not hang the test.
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ws.handshake("127.0.0.1", "/term?session=bounds-" + std::to_string(::getpid()) + "&cmd=cat");
  ws.text(true);
  ws.write(net::buffer(std::string(R"({"columns": 80, "rows": 24})")));
  // The terminal runs: it echoes a keep-alive.
  ws.binary(true);
  ws.write(net::buffer(std::string("9")));
  for (std::string got; got != "9";) {
    boost::beast::flat_buffer in;
    ws.read(in);
    got = boost::beast::buffers_to_string(in.data());
  }
  const std::string ping = "9" + std::string(8 * kMiB - 1, 'p');
  boost::system::error_code ec;
  int sent = 0;
  for (; sent < 40 && !ec; ++sent) ws.write(net::buffer(ping), ec);
  // Cut off by the service, not stalled.
  EXPECT_TRUE(ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset)
      << "after " << sent << " keep-alives: " << ec.message();
  size_t peak = status("VmHWM");
  EXPECT_LT(peak, 150 * kMiB) << "peak resident memory " << peak / kMiB << " MiB";
}

}  // namespace
