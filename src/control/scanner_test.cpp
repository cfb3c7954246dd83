#include "control/scanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tmux/testing/sandbox.h"

namespace vorby::control {
namespace {

using namespace std::chrono_literals;

TEST(RunScanner, InstallsTheHookAtOnceAndStopsPromptly) {
  tmux::testing::Sandbox sb;
  std::stop_source src;
  std::jthread t([&] { RunScanner(src.get_token(), 25s); });
  EXPECT_TRUE(
      tmux::testing::eventually([&] { return std::filesystem::exists(sb.settingsPath()); }));
  auto start = std::chrono::steady_clock::now();
  src.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(RunScanner, BusySessionSurvivesManyCyclesAndNoHookIsHonoured) {
  tmux::testing::Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-orphan1", "sleep 600"}), "");
  // Reaping itself is tested with a set clock (tmux/reaper_test.cpp); here a
  // session that runs a program must outlive many real cycles.
  std::stop_source src;
  std::jthread t([&] { RunScanner(src.get_token(), 50ms); });
  std::this_thread::sleep_for(300ms);
  src.request_stop();
  t.join();
  EXPECT_EQ(sb.tmux({"has-session", "-t", "=cc-orphan1"}), "");
  EXPECT_FALSE(std::filesystem::exists(sb.settingsPath()));
}

}  // namespace
}  // namespace vorby::control
