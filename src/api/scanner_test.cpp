#include "api/scanner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "api/testing/test_services.h"
#include "base/log.h"
#include "sessions/reaper.h"
#include "sys/testing/blocked.h"
#include "sys/testing/fakes.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

using namespace std::chrono_literals;

// The system clock, counting the scanner's pauses between cycles: those begun,
// those slept out (a cycle more) and those a stop cut short.
class CountingClock : public sys::Clock {
 public:
  int64_t nowUnixNanos() override { return sys::systemClock().nowUnixNanos(); }
  int64_t monotonicMillis() override { return sys::systemClock().monotonicMillis(); }
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    ++begun;
    const bool whole = sys::systemClock().sleepFor(stop, d);
    ++(whole ? slept : cut);
    return whole;
  }
  std::atomic<int> begun{0}, slept{0}, cut{0};
};

TEST(RunScanner, InstallsTheHookAtOnceAndStopsPromptly) {
  tmux::testing::Sandbox sb;
  CountingClock clock;
  testing::TestServices svc({.clock = &clock});
  std::stop_source src;
  std::jthread t([&] { RunScanner(src.get_token(), svc.services(), 25s); });
  EXPECT_TRUE(
      tmux::testing::eventually([&] { return std::filesystem::exists(sb.settingsPath()); }));
  // The stop comes in the pause after the first cycle, and cuts it short.
  EXPECT_TRUE(tmux::testing::eventually([&] { return clock.begun > 0; }));
  src.request_stop();
  t.join();
  EXPECT_EQ(clock.slept, 0);
  EXPECT_EQ(clock.cut, 1);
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
  sys::testing::WatchedThread scanner;
  std::jthread t([&] {
    scanner.enter();
    RunScanner(src.get_token(), svc.services(), 25s);
    done = true;
  });
  struct Resume {  // before the join, so that a failing test still ends
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server};
  EXPECT_TRUE(scanner.blocked());  // the first cycle, in its tmux call
  src.request_stop();
  EXPECT_TRUE(tmux::testing::eventually([&] { return done.load(); }, 2000));
}

TEST(RunScanner, BusySessionSurvivesManyCyclesAndNoHookIsHonoured) {
  tmux::testing::Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-orphan1", "sleep 600"}), "");
  // Reaping itself is tested with a set clock (sessions/reaper_test.cpp); here a
  // session that runs a program must outlive many real cycles.
  CountingClock clock;
  testing::TestServices svc({.clock = &clock});
  std::stop_source src;
  std::jthread t([&] { RunScanner(src.get_token(), svc.services(), 50ms); });
  EXPECT_TRUE(tmux::testing::eventually([&] { return clock.slept >= 6; }));
  src.request_stop();
  t.join();
  EXPECT_EQ(sb.tmux({"has-session", "-t", "=cc-orphan1"}), "");
  EXPECT_FALSE(std::filesystem::exists(sb.settingsPath()));
}

// A tmux listing that fails is not "no panes": the round is skipped, so an
// orphan seen before and after a stopped tmux is still reaped on schedule, and
// the failure is logged once however often it repeats.
TEST(ScanOnce, FailingTmuxSkipsTheRoundAndIsLoggedOnce) {
  tmux::testing::Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  sys::testing::FakeProcessRunner runner;
  std::atomic<bool> failing = false;
  runner.onCall({"tmux", "list-panes"}, [&](const sys::ProcessRequest&) {
    sys::ProcessResult r;
    if (failing) {
      r.timedOut = true;
    } else {
      r.exitCode = 0;
      r.output = "cc-0rphan00\t/w\tbash\t\t1000\t0\t80\t24\t%1\ton\n";
    }
    return Result<sys::ProcessResult>(r);
  });
  runner.on({"tmux", "kill-session"}, "");
  sys::testing::FakeClock clock(int64_t{2000000} * 1000000000);
  testing::TestServices svc({.runner = &runner, .clock = &clock});
  sessions::Reaper reaper(runner, clock);
  std::vector<std::string> lines;
  LogCapture cap([&](std::string_view l) { lines.emplace_back(l); });
  auto kills = [&] {
    int n = 0;
    for (const auto& c : runner.calls()) n += c.argv.size() > 1 && c.argv[1] == "kill-session";
    return n;
  };

  scanOnce({}, svc.services(), reaper);  // first strike
  failing = true;
  scanOnce({}, svc.services(), reaper);
  scanOnce({}, svc.services(), reaper);
  EXPECT_EQ(kills(), 0);
  failing = false;
  scanOnce({}, svc.services(), reaper);  // second strike: reaped
  EXPECT_EQ(kills(), 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("tmux list-panes: timed out"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("tmux list-panes: working again"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vorby::api
