#include "sys/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "sys/testing/blocked.h"

namespace vorby::sys {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesStdoutOnlyOrCombined) {
  ProcessRequest req{.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}};
  auto r = systemRunner().run(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "out\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->ok());
  req.capture = Capture::kCombined;
  r = systemRunner().run(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "out\nerr\n");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  auto r = systemRunner().run({.argv = {"printf", "%s|", "a b", "$(echo x)", "*"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a b|$(echo x)|*|");
}

TEST(Process, StdinEnvAndDir) {
  auto r = systemRunner().run({.argv = {"sh", "-c", "cat; echo \"$VORBY_X\"; pwd"},
                               .stdinData = "input\n",
                               .env = {"VORBY_X=yes"},
                               .dir = "/"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "input\nyes\n/\n");
}

// A descriptor left without close-on-exec (as a library may hold one for a
// moment) does not reach the child: it has its standard three only.
TEST(Process, TheChildGetsOnlyItsStandardDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto r = systemRunner().run({.argv = {"sh", "-c", "ls /proc/$$/fd; true"}});
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "0\n1\n2\n");
}

TEST(Process, NotFoundIsAnError) {
  auto r = systemRunner().run({.argv = {"vorby-no-such-program"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("executable file not found"), std::string::npos);
}

TEST(Process, DeadlineKillsTheProgramAndItsChildren) {
  auto start = std::chrono::steady_clock::now();
  auto r = systemRunner().run({.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .timeout = 200ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, StopTokenCancels) {
  std::stop_source src;
  testing::WatchedThread waiter;
  waiter.enter();
  std::jthread stopper([&] {
    EXPECT_TRUE(waiter.blocked());  // the stop comes while the program runs
    src.request_stop();
  });
  auto r = systemRunner().run({.argv = {"sleep", "30"}, .stop = src.get_token()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
}

// A request's runner: every call it makes ends at the request's stop.
TEST(Process, CancellableRunnerGivesEveryCallItsStop) {
  std::stop_source src;
  CancellableRunner runner(systemRunner(), src.get_token());
  testing::WatchedThread waiter;
  waiter.enter();
  std::jthread stopper([&] {
    EXPECT_TRUE(waiter.blocked());  // the stop comes while the program runs
    src.request_stop();
  });
  auto r = runner.run({.argv = {"sleep", "30"}, .capture = Capture::kNone});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  // A call with its own token keeps it.
  std::stop_source own;
  own.request_stop();
  r = runner.run({.argv = {"sleep", "30"}, .stop = own.get_token()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
}

// The deadline and the stop token hold while nothing is left to read: output
// discarded, or closed by a child that keeps running.
TEST(Process, DeadlineAndStopHoldWithoutOutputToRead) {
  struct Case {
    const char* name;
    Capture capture;
    std::vector<std::string> argv;
  } cases[] = {
      {"output discarded", Capture::kNone, {"sleep", "30"}},
      {"stdout closed early", Capture::kStdout, {"sh", "-c", "exec >&-; sleep 30"}},
      {"both closed early", Capture::kCombined, {"sh", "-c", "exec >&- 2>&-; sleep 30"}},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = systemRunner().run({.argv = c.argv, .capture = c.capture, .timeout = 200ms});
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->timedOut) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;

    std::stop_source src;
    testing::WatchedThread waiter;
    waiter.enter();
    std::jthread stopper([&] {
      EXPECT_TRUE(waiter.blocked()) << c.name;
      src.request_stop();
    });
    start = std::chrono::steady_clock::now();
    r = systemRunner().run({.argv = c.argv, .capture = c.capture, .stop = src.get_token()});
    ASSERT_TRUE(r) << c.name;
    EXPECT_TRUE(r->cancelled) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(Process, GrandchildHoldingThePipeDoesNotBlock) {
  auto start = std::chrono::steady_clock::now();
  auto r = systemRunner().run({.argv = {"sh", "-c", "echo hi; (sleep 5 &)"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace vorby::sys
