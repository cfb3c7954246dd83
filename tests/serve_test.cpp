// `vorby serve` as a process: it listens where its flags and environment say,
// answers, and ends promptly on SIGTERM.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/testing/http_test_client.h"
#include "sys/fs.h"
#include "sys/testing/eventually.h"

// Runs the built binary as a child process and judges it from outside: by its answers on a port,
// by the stderr it leaves in a file and by its exit status. Each test takes a free port,
// constructs a ServeProcess and waits until that port answers before it reads the log or sends a
// signal. term() measures an orderly end, and a child that was not ended that way is killed by the
// destructor.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using vorby::http::testing::freePort;

struct ServeProcess {
  pid_t pid = -1;
  std::string errFile;
  explicit ServeProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    errFile =
        std::filesystem::temp_directory_path() / ("vorby-serve-" + std::to_string(::getpid()));
    std::vector<std::string> argv = {VORBY_BINARY, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The service's background scanner must touch neither the real settings file
    // nor a real tmux server.
    std::vector<std::string> envs = {"SHELL=/bin/false", "PATH=/usr/bin:/bin", "HOME=/tmp",
                                     "VORBY_NO_HOOK=1", "TMUX_TMPDIR=/nonexistent/vorby-test"};
    // A variable given by the test replaces the default of the same name.
    std::erase_if(envs, [&](const std::string& d) {
      auto name = d.substr(0, d.find('=') + 1);
      return std::any_of(env.begin(), env.end(), [&](auto& e) { return e.starts_with(name); });
    });
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid, VORBY_BINARY, &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  bool waitHealthy(int port) {
    return vorby::sys::testing::eventually(
        [&] {
          try {
            return vorby::http::testing::request(port, "GET", "/healthz").body == "ok";
          } catch (...) {
            return false;
          }
        },
        3000);
  }
  // Sends SIGTERM and returns how long the process took to exit, and its status.
  std::pair<std::chrono::milliseconds, int> term() {
    auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start),
            WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  std::string err() { return vorby::sys::readRegularFile(errFile).value_or(""); }
  ~ServeProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove(errFile);
  }
};

TEST(Serve, PortFromEnvironmentAndFlagWins) {
  int envPort = freePort();
  {
    // A grace period far beyond the bound below: an idle service ends at once, not after it.
    ServeProcess p({}, {"VORBY_PORT=" + std::to_string(envPort), "VORBY_SHUTDOWN_GRACE_MS=60000"});
    ASSERT_TRUE(p.waitHealthy(envPort)) << p.err();
    auto [took, status] = p.term();
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 2s);  // idle: ends at once
    EXPECT_NE(p.err().find("vorby control: listening on 127.0.0.1:" + std::to_string(envPort) +
                           " (claude dir=/tmp/.claude/projects)"),
              std::string::npos)
        << p.err();
  }
  int flagPort = freePort();
  ServeProcess p({"--port", std::to_string(flagPort)}, {"VORBY_PORT=" + std::to_string(envPort)});
  ASSERT_TRUE(p.waitHealthy(flagPort));
}

TEST(Serve, IPv6BindAndWarning) {
  int port = freePort();
  ServeProcess p({"--bind", "::1", "--port", std::to_string(port)});
  // Reach it over IPv6 with a plain socket.
  bool up = vorby::sys::testing::eventually(
      [&] {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return connected;
      },
      3000);
  EXPECT_TRUE(up) << p.err();
  // The kernel takes connections once the socket listens, a moment before the line is written.
  EXPECT_TRUE(vorby::sys::testing::eventually(
      [&] {
        return p.err().find("listening on [::1]:" + std::to_string(port)) != std::string::npos;
      },
      3000))
      << p.err();
  EXPECT_EQ(p.err().find("WARNING"), std::string::npos);

  int port2 = freePort();
  ServeProcess pub({"--bind", "0.0.0.0", "--port", std::to_string(port2)});
  ASSERT_TRUE(pub.waitHealthy(port2));
  EXPECT_NE(pub.err().find("vorby control: WARNING bind 0.0.0.0:" + std::to_string(port2) +
                           " is non-loopback and this service does NOT authenticate"),
            std::string::npos);
}

// Whether the server's end of the connection from local port `client` to
// `server` has taken every byte sent to it (/proc/net/tcp: its receive queue
// is empty).
bool serverHasRead(int server, int client) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  const std::string local = fmt::format("0100007F:{:04X}", server);
  const std::string remote = fmt::format("0100007F:{:04X}", client);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues;
    fields >> slot >> l >> r >> state >> queues;
    if (l == local && r == remote) return queues.ends_with(":00000000");
  }
  return false;
}

TEST(Serve, BusyServerEndsWithinTheGracePeriod) {
  int port = freePort();
  ServeProcess p({"--port", std::to_string(port)}, {"VORBY_SHUTDOWN_GRACE_MS=300"});
  ASSERT_TRUE(p.waitHealthy(port));
  // A request whose body never arrives keeps a handler... here: a connection
  // that sent half a header counts as in progress.
  int fd = vorby::http::testing::dial(port);
  ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
  EXPECT_TRUE(vorby::sys::testing::eventually(
      [&] { return serverHasRead(port, ntohs(self.sin_port)); }, 2000));
  auto [took, status] = p.term();
  ::close(fd);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 5s);
}

// FIFOs and a link to /dev/zero where the service reads its files: named as
// transcripts, as the Claude settings file (read by the background scan's
// hook check) and as the price file. None is read: every route answers at
// once, and SIGTERM still ends the service.
TEST(Serve, ReadsOnlyRegularFiles) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-serve-files-XXXXXX").string();
  std::string home = ::mkdtemp(tmpl.data());
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{home};
  std::string folder = home + "/.claude/projects/-w";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(home + "/.vorby");
  ASSERT_EQ(::mkfifo((folder + "/fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", folder + "/zero.jsonl");
  ASSERT_EQ(::mkfifo((home + "/.claude/settings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home + "/.vorby/prices.json").c_str(), 0600), 0);
  {
    std::ofstream(folder + "/s.jsonl")
        << R"({"type":"user","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T10:00:00Z",)"
           R"("message":{"role":"user","content":"hello there"}})"
        << "\n";
  }

  int port = freePort();
  ServeProcess p({"--port", std::to_string(port)}, {"HOME=" + home, "VORBY_NO_HOOK="});
  ASSERT_TRUE(p.waitHealthy(port)) << p.err();
  auto get = [&](const std::string& target) {
    return vorby::http::testing::request(port, "GET", target);
  };
  auto sessions = get("/sessions");
  EXPECT_EQ(sessions.status, 200);
  EXPECT_NE(sessions.body.find("\"session_id\":\"s\""), std::string::npos) << sessions.body;
  EXPECT_EQ(sessions.body.find("fifo"), std::string::npos) << sessions.body;
  EXPECT_EQ(sessions.body.find("zero"), std::string::npos) << sessions.body;
  auto search = get("/search?q=hello");
  EXPECT_EQ(search.status, 200);
  EXPECT_NE(search.body.find(R"("match":"hello","after":" there")"), std::string::npos)
      << search.body;
  for (const char* sid : {"fifo", "zero"}) {
    auto info = get(std::string("/info?sid=") + sid);
    EXPECT_EQ(info.status, 404) << sid << " " << info.body;
  }
  auto usage = get("/usage");
  EXPECT_EQ(usage.status, 500);
  EXPECT_NE(usage.body.find("not a regular file: " + home + "/.vorby/prices.json"),
            std::string::npos)
      << usage.body;
  // The background scan met the settings FIFO at start and passed it over.
  vorby::sys::testing::eventually(
      [&] { return p.err().find("settings.json") != std::string::npos; }, 3000);
  EXPECT_NE(p.err().find("not a regular file: " + home + "/.claude/settings.json"),
            std::string::npos)
      << p.err();
  auto [took, status] = p.term();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 5s);
}

}  // namespace
