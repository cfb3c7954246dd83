// Ends what a test started under a home of its own: every process whose
// environment says HOME=<home>. A tmux server outlives the client that started
// it, a program in a pane need not end with the pane, and a client launched in
// the background may start a new server after the test's kill-server: none of
// them may outlive the test and go on writing into a folder being removed.
#pragma once

#include "sys/testing/eventually.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vorby::sys::testing {

// Pids of the processes (this one excepted) started with HOME=home.
inline std::vector<pid_t> processesWithHome(const std::string& home) {
  const std::string want = std::string("\0HOME=", 6) + home + '\0';
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string env = '\0' + std::string(std::istreambuf_iterator<char>(in), {});
    if (env.find(want) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

// SIGKILLs them until none is left (for up to 5 s); true when none is left.
inline bool killProcessesWithHome(const std::string& home) {
  return eventually([&] {
    auto pids = processesWithHome(home);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    return pids.empty();
  });
}

}  // namespace vorby::sys::testing
