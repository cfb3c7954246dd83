#include "api/scanner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "api/testing/test_services.h"
#include "tmux/testing/sandbox.h"

namespace vorby::control {
namespace {

using namespace std::chrono_literals;

TEST(RunScanner, InstallsTheHookAtOnceAndStopsPromptly) {
  tmux::testing::Sandbox sb;
  testing::TestServices svc;
  std::stop_source src;
  std::jthread t([&] { RunScanner(src.get_token(), svc.services(), 25s); });
  EXPECT_TRUE(
      tmux::testing::eventually([&] { return std::filesystem::exists(sb.settingsPath()); }));
  auto start = std::chrono::steady_clock::now();
  src.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A stopped tmux server holds the scanner's tmux call until its deadline, but
// a stop request ends that call at once.
TEST(RunScanner, StopsPromptlyWhileTmuxHangs) {
  tmux::testing::Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "work", "sleep 600"}), "");
  const pid_t server = std::stoi(sb.tmux({"display-message", "-p", "#{pid}"}));
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  testing::TestServices svc;
  std::stop_source src;
  std::atomic<bool> done = false;
  std::jthread t([&] {
    RunScanner(src.get_token(), svc.services(), 25s);
    done = true;
  });
  struct Resume {  // before the join, so that a failing test still ends
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};
  std::this_thread::sleep_for(300ms);  // the first cycle is in its tmux call by now
  src.request_stop();
  EXPECT_TRUE(tmux::testing::eventually([&] { return done.load(); }, 2000));
}

TEST(RunScanner, BusySessionSurvivesManyCyclesAndNoHookIsHonoured) {
  tmux::testing::Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-orphan1", "sleep 600"}), "");
  // Reaping itself is tested with a set clock (sessions/reaper_test.cpp); here a
  // session that runs a program must outlive many real cycles.
  testing::TestServices svc;
  std::stop_source src;
  std::jthread t([&] { RunScanner(src.get_token(), svc.services(), 50ms); });
  std::this_thread::sleep_for(300ms);
  src.request_stop();
  t.join();
  EXPECT_EQ(sb.tmux({"has-session", "-t", "=cc-orphan1"}), "");
  EXPECT_FALSE(std::filesystem::exists(sb.settingsPath()));
}

}  // namespace
}  // namespace vorby::control
