#include "mesh/testing/test_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "sys/testing/eventually.h"

extern char** environ;

namespace vorby::mesh::testing {

namespace {

// Cert generation and a cold Python start take well under a second; this only
// bounds a hub that never comes up.
constexpr int kStartTimeoutMs = 30000;

std::string readLine(int fd, int timeoutMs) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("test hub: no start line");
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("test hub exited before it listened: " + line);
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

TestHub::TestHub() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-hub-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("test hub: mkdtemp failed");
  dir_ = tmpl;

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("test hub: pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {VORBY_PYTHON3, VORBY_TEST_HUB, "--dir", dir_, "--watch-stdin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("test hub: cannot start " + args[0]);
  }
  std::string line;
  try {
    line = readLine(out[0], kStartTimeoutMs);
  } catch (...) {
    ::close(out[0]);
    throw;
  }
  ::close(out[0]);
  auto info = nlohmann::json::parse(line);
  ports_[0] = info.at("http").get<int>();
  ports_[1] = info.at("https").get<int>();
  ports_[2] = info.at("https_wrong_name").get<int>();
  ports_[3] = info.at("https6").is_number() ? info.at("https6").get<int>() : 0;
  caFile_ = info.at("ca").get<std::string>();
}

TestHub::~TestHub() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int TestHub::port(Listener l) const { return ports_[static_cast<int>(l)]; }

std::string TestHub::url(std::string_view path, Listener l) const {
  return std::string(l == Listener::http ? "http" : "https") +
         (l == Listener::https6 ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port(l)) +
         std::string(path);
}

nlohmann::json TestHub::control(std::string_view method, std::string_view path,
                                const nlohmann::json& body) const {
  std::string payload = body.is_null() ? "" : body.dump();
  std::string req = std::string(method) + " /_hub/" + std::string(path) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(payload.size()) + "\r\n\r\n" + payload;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ports_[0]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    throw std::runtime_error("test hub: control call failed");
  }
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) {
    throw std::runtime_error("test hub: no answer to " + std::string(path));
  }
  if (in.compare(9, 3, "200") != 0) {
    throw std::runtime_error("test hub: " + std::string(path) + ": " + in.substr(end + 4));
  }
  return nlohmann::json::parse(in.substr(end + 4));
}

nlohmann::json TestHub::closedTunnel(const nlohmann::json& id) const {
  nlohmann::json found;
  sys::testing::eventually([&] {
    nlohmann::json state = control("GET", "state");
    for (const auto& t : state["closed_tunnels"]) {
      if (t["id"] == id) found = t;
    }
    return !found.is_null();
  });
  return found;
}

}  // namespace vorby::mesh::testing
