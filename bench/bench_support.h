// What the service benchmarks share: timing and percentiles, arguments, and a
// real `vorby serve` on a free port in the current (sandboxed) environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/testing/http_test_client.h"

extern char** environ;

namespace vorby::bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99, max;
};
inline Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.50), at(0.99), v.back()};
}
inline void report(const char* what, const std::vector<double>& v) {
  if (v.empty()) return (void)std::printf("%-58s no samples\n", what);
  Stats s = stats(v);
  std::printf("%-58s n=%-5zu p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what, v.size(), s.p50,
              s.p99, s.max);
}

inline int arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

inline int freePort() {
  http::Server s([](http::Exchange&) {});
  (void)s.listen("127.0.0.1:0");
  return s.port();
}

// `vorby serve` on a free port, its standard error discarded; stopped (SIGTERM)
// when this goes out of scope.
class ServeProcess {
 public:
  explicit ServeProcess(const char* binary) : port_(freePort()) {
    std::string portText = std::to_string(port_);
    std::vector<std::string> argv = {binary, "serve", "--port", portText};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn(&pid_, binary, &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500; ++i) {
      try {
        if (http::testing::request(port_, "GET", "/healthz").body == "ok") break;
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServeProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace vorby::bench
