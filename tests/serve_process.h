// `vorby serve` as a child process of a test, in the test's own environment (the sandbox sets
// HOME, PATH and the rest before it starts); SIGTERM and a wait when it goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace vorby::testing {

class ServeProcess {
 public:
  explicit ServeProcess(int port) {
    std::vector<std::string> argv = {VORBY_BINARY, "serve", "--port", std::to_string(port)};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::posix_spawn(&pid_, VORBY_BINARY, nullptr, nullptr, cargv.data(), environ);
  }
  ~ServeProcess() {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace vorby::testing
