// Benchmarks of driving a pane, against a real `vorby serve` and a real private
// tmux server:
//   (a) GET /state end to end, for a pane showing a permission prompt;
//   (b) terminal throughput: a pane prints --mb MB; the time until the end of it
//       shows at a /term client, against the same for a plain tmux client in a
//       pseudo-terminal;
//   (c) keystroke echo round trip through /term (and through a plain tmux
//       client), the pane echoing each typed character itself.
//
//   term_bench [--mb 200] [--runs 2] [--states 300] [--keys 500]
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/testing/term_test_client.h"
#include "bench_support.h"
#include "tmux/testing/sandbox.h"

namespace {

using namespace vorby;
using namespace vorby::bench;

constexpr int kCols = 120, kRows = 40;

// A plain tmux client attached in a pseudo-terminal of its own.
class PlainClient {
 public:
  explicit PlainClient(const std::string& session) {
    winsize ws{.ws_row = kRows, .ws_col = kCols};
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("TERM", "screen-256color", 1);
      ::execlp("tmux", "tmux", "-u", "attach", "-t", session.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~PlainClient() {
    ::close(fd_);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  void type(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }
  // Reads until `needle` has appeared in what was read since the call.
  bool readUntil(const std::string& needle, size_t* bytes = nullptr) {
    std::string tail;
    char buf[65536];
    while (true) {
      pollfd p{.fd = fd_, .events = POLLIN};
      if (::poll(&p, 1, 60000) <= 0) return false;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      if (bytes) *bytes += static_cast<size_t>(n);
      tail.append(buf, static_cast<size_t>(n));
      if (tail.find(needle) != std::string::npos) return true;
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

// A /term client with its handshake done.
struct WebClient : api::testing::TermClient {
  WebClient(int port, const std::string& session) {
    open(port, "/term?session=" + session);
    sendText(R"({"columns": )" + std::to_string(kCols) + R"(, "rows": )" + std::to_string(kRows) +
             "}");
  }
  bool readUntil(const std::string& needle, size_t* bytes = nullptr) {
    std::string tail;
    return TermClient::readUntil([&](const std::string& m) {
      if (m.empty() || m[0] != '0') return false;
      if (bytes) *bytes += m.size() - 1;
      tail.append(m, 1);
      if (tail.find(needle) != std::string::npos) return true;
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
      return false;
    });
  }
};

void newSession(tmux::testing::Sandbox& sb, const std::string& name, const std::string& cmd) {
  sb.tmux({"new-session", "-d", "-s", name, "-x", std::to_string(kCols), "-y",
           std::to_string(kRows), cmd});
}

// Waits until the pane shows text (the client has attached and drawn).
void settle(tmux::testing::Sandbox& sb, const std::string& session, int clients) {
  tmux::testing::eventually(
      [&] {
        std::string l = sb.tmux({"list-clients", "-t", session});
        return static_cast<int>(std::count(l.begin(), l.end(), '\n')) >= clients;
      },
      10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

int main(int argc, char** argv) {
  const int mb = arg(argc, argv, "--mb", 200);
  const int runs = arg(argc, argv, "--runs", 2);
  const int states = arg(argc, argv, "--states", 300);
  const int keys = arg(argc, argv, "--keys", 500);

  tmux::testing::Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  sb.setEnv("LANG", "C.UTF-8");
  ServeProcess serve(VORBY_BINARY);
  const int port = serve.port();

  // (a) GET /state.
  {
    newSession(sb, "state",
               std::string("cat ") + VORBY_SCREENS_DIR +
                   "/58-fake-permission-prompt.txt; exec sleep 3600");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> t;
    std::string kind;
    for (int i = 0; i < states; ++i) {
      auto s = Clock::now();
      auto r = http::testing::request(port, "GET", "/state?session=state");
      t.push_back(ms(Clock::now() - s));
      kind = r.body.substr(0, 40);
    }
    std::printf("GET /state answers %s...\n", kind.c_str());
    report("(a) GET /state end to end", t);
  }

  // (b) throughput: `mb` MB of 100-character lines.
  {
    std::string big = sb.root() + "/big.txt";
    {
      std::ofstream out(big);
      std::string line;
      for (long long i = 0; i < static_cast<long long>(mb) * 10000; ++i) {
        char buf[112];
        std::snprintf(buf, sizeof buf, "%08lld %090d\n", i, 0);
        out << buf;
      }
    }
    double bytes = static_cast<double>(std::filesystem::file_size(big));
    // The pane waits for a line, prints the file and a marker, then idles.
    std::string script = "while read x; do cat " + big + "; echo \"DONE-$x\"; done";
    std::vector<double> web, plain;
    size_t webBytes = 0, plainBytes = 0;
    for (int r = 0; r < runs; ++r) {
      std::string tag = "r" + std::to_string(r);
      {
        newSession(sb, "tp-web-" + tag, script);
        WebClient c(port, "tp-web-" + tag);
        settle(sb, "tp-web-" + tag, 1);
        auto s = Clock::now();
        sb.tmux({"send-keys", "-t", "tp-web-" + tag, "-l", "--", "w\n"});
        if (!c.readUntil("DONE-w", &webBytes)) std::printf("web client lost the marker\n");
        web.push_back(ms(Clock::now() - s));
      }
      {
        newSession(sb, "tp-plain-" + tag, script);
        PlainClient c("tp-plain-" + tag);
        settle(sb, "tp-plain-" + tag, 1);
        auto s = Clock::now();
        sb.tmux({"send-keys", "-t", "tp-plain-" + tag, "-l", "--", "p\n"});
        if (!c.readUntil("DONE-p", &plainBytes)) std::printf("plain client lost the marker\n");
        plain.push_back(ms(Clock::now() - s));
      }
    }
    double bw = *std::min_element(web.begin(), web.end());
    double bp = *std::min_element(plain.begin(), plain.end());
    std::printf(
        "(b) %.0f MB through the pane, best of %d: /term %.0f ms (%.1f MB/s, %zu bytes "
        "sent), plain tmux client %.0f ms (%.1f MB/s, %zu bytes read): /term at %.0f%%\n",
        bytes / 1e6, runs, bw, bytes / 1e3 / bw, webBytes / runs, bp, bytes / 1e3 / bp,
        plainBytes / runs, 100.0 * bp / bw);
  }

  // (c) echo round trip: the pane echoes each byte itself, in raw mode.
  {
    static const char* kGlyphs[] = {"α", "β", "γ", "δ", "ε", "ζ", "η", "θ"};
    auto rounds = [&](auto& client) {
      std::vector<double> t;
      for (int i = 0; i < keys; ++i) {
        std::string g = kGlyphs[i % 8];
        auto s = Clock::now();
        client.type(g);
        if (!client.readUntil(g)) break;
        t.push_back(ms(Clock::now() - s));
      }
      return t;
    };
    newSession(sb, "echo-web", "stty raw -echo; exec cat");
    newSession(sb, "echo-plain", "stty raw -echo; exec cat");
    std::vector<double> web, plain;
    {
      WebClient c(port, "echo-web");
      settle(sb, "echo-web", 1);
      web = rounds(c);
    }
    {
      PlainClient c("echo-plain");
      settle(sb, "echo-plain", 1);
      plain = rounds(c);
    }
    report("(c) keystroke echo through /term", web);
    report("(c) keystroke echo through a plain tmux client", plain);
  }
  return 0;
}
