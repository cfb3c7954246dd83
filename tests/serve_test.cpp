// `vorby serve` as a process: it listens where its flags and environment say,
// answers, and ends promptly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "http/testing/http_test_client.h"
#include "sys/fs.h"

// Runs the built binary as a child process and judges it from outside: by its answers on a port,
// by the stderr it leaves in a file and by its exit status. Each test takes a free port,
// constructs a ServeProcess and waits until that port answers before it reads the log or sends a
// signal. term() measures an orderly end, and a child that was not ended that way is killed by the
// destructor.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using vorby::control::testing::freePort;

// Owns the child: a pid above 0 means it still has to be reaped. term() resets pid to -1 after
// reaping, so the destructor cannot signal a number the kernel may have given to another process.
struct ServeProcess {
  pid_t pid = -1;
  std::string errFile;
  explicit ServeProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    errFile = std::filesystem::temp_directory_path() / ("vorby-serve-" + std::to_string(::getpid()));
    std::vector<std::string> argv = {VORBY_BINARY, "serve"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers borrow the strings' own buffers, so argv must stay unchanged until the spawn.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The service's background scanner must touch neither the real settings file
    // nor a real tmux server.
    std::vector<std::string> envs = {"SHELL=/bin/false", "PATH=/usr/bin:/bin", "HOME=/tmp",
                                     "VORBY_NO_HOOK=1", "TMUX_TMPDIR=/nonexistent/vorby-test"};
    // The child gets this list and nothing from the test's own environment, so a VORBY_PORT set in
    // the developer's shell cannot decide a result. HOME=/tmp is also why the log is expected to
    // name /tmp/.claude/projects.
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
    // Up to 300 tries with 10 ms between them, so about 3 s plus the requests' own time. An
    // exception from request() counts as "not up yet".
    for (int i = 0; i < 300; ++i) {
      try {
        if (vorby::control::testing::request(port, "GET", "/healthz").body == "ok") return true;
      } catch (...) {
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Sends SIGTERM and returns how long the process took to exit, and its status.
  std::pair<std::chrono::milliseconds, int> term() {
    auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    // A child killed by the signal itself yields -1, so a status of 0 shows that the service
    // handled SIGTERM and exited by itself.
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
            WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  std::string err() { return vorby::sys::readFile(errFile).value_or(""); }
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
    ServeProcess p({}, {"VORBY_PORT=" + std::to_string(envPort)});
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
  // Both ports are given here and only the flag's is polled, so the wait succeeds only if the flag
  // beats the environment.
  ServeProcess p({"--port", std::to_string(flagPort)}, {"VORBY_PORT=" + std::to_string(envPort)});
  ASSERT_TRUE(p.waitHealthy(flagPort));
}

TEST(Serve, IPv6BindAndWarning) {
  int port = freePort();
  ServeProcess p({"--bind", "::1", "--port", std::to_string(port)});
  // Reach it over IPv6 with a plain socket.
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    // Every try needs a new socket, because one whose connect failed cannot portably be used
    // again.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(up) << p.err();
  EXPECT_NE(p.err().find("listening on [::1]:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(p.err().find("WARNING"), std::string::npos);

  int port2 = freePort();
  ServeProcess pub({"--bind", "0.0.0.0", "--port", std::to_string(port2)});
  ASSERT_TRUE(pub.waitHealthy(port2));
  EXPECT_NE(pub.err().find("vorby control: WARNING bind 0.0.0.0:" + std::to_string(port2) +
                           " is non-loopback and this service does NOT authenticate"),
            std::string::npos);
}

TEST(Serve, BusyServerEndsWithinTheGracePeriod) {
  int port = freePort();
  ServeProcess p({"--port", std::to_string(port)});
  ASSERT_TRUE(p.waitHealthy(port));
  // A request whose body never arrives keeps a handler... here: a connection
  // that sent half a header counts as in progress.
  int fd = vorby::control::testing::dial(port);
  ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
  // Gives the server time to accept the connection and read the 16 bytes, a request line without
  // the blank line that would end the header. The socket stays open until term() returns, so the
  // client's close cannot be what lets the server finish.
  std::this_thread::sleep_for(100ms);
  auto [took, status] = p.term();
  ::close(fd);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 5s);
}

}  // namespace
