#include "tmux/testing/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "sys/testing/leftover_processes.h"

namespace vorby::tmux::testing {
namespace {

// A program started under the sandbox's home that neither the end of its tmux
// server nor a hang-up ends (as a Claude Code need not end with its pane) is
// ended with the sandbox, so that no test leaves one running.
TEST(Sandbox, EndsTheProcessesStartedUnderItsHome) {
  std::string root;
  pid_t orphan = -1;
  {
    Sandbox sb;
    root = sb.root();
    ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "w", "cat"}), "");
    std::vector<std::string> env = sb.childEnv();
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<std::string> args = {"/bin/sh", "-c", "trap '' HUP TERM; exec sleep 300"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&orphan, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  }
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(orphan, &status, WNOHANG) == orphan; }, 2000);
  if (!ended) {
    ::kill(orphan, SIGKILL);
    ::waitpid(orphan, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status));
  auto rest = sys::testing::processesWithHome(root);
  for (pid_t pid : rest) ::kill(pid, SIGKILL);
  EXPECT_TRUE(rest.empty()) << rest.size() << " processes outlived the sandbox";
}

}  // namespace
}  // namespace vorby::tmux::testing
