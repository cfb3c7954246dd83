#include "sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "sys/terminal.h"
#include "sys/testing/blocked.h"
#include "sys/testing/eventually.h"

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
  // printf repeats its format for each remaining argument, so three arguments give three pieces
  // ending in "|". A shell would have split "a b", run the substitution and expanded the star.
  auto r = systemRunner().run({.argv = {"printf", "%s|", "a b", "$(echo x)", "*"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "a b|$(echo x)|*|");
}

TEST(Process, StdinEnvAndDir) {
  // cat reads until end of input, so echo and pwd are reached only if the runner closes stdin
  // after writing the data.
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
  // Both sleeps inherit the stdout pipe. Killing sh alone would leave them holding it, which is
  // why the default process group matters here.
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
  // sh exits at once, but the orphaned sleep keeps a copy of the stdout pipe for 5 seconds.
  // Finishing under 4 seconds shows that run() does not wait for end of file once the program
  // itself is gone.
  auto r = systemRunner().run({.argv = {"sh", "-c", "echo hi; (sleep 5 &)"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A program that lives in a terminal leads a session of its own, with that
// terminal as its controlling one (so that a resize reaches it) and as its
// standard descriptors, its signals at their defaults whatever ours are.
TEST(Process, StartOnTerminalGivesTheChildItsOwnSessionAndTerminal) {
  auto pty = PtyPair::open({.cols = 80, .rows = 24});
  ASSERT_TRUE(pty) << pty.error().message;
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe, &old), 0);
  auto pid = startOnTerminal(
      {"sh", "-c",
       "echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$ tty=$(ps -o tty= -p $$) in=$(tty)\"; "
       "echo \"T=$TERM H=${HOME-unset} blocked=$(grep SigBlk /proc/$$/status | tr -d '\\t')\"; "
       "echo done"},
      {"TERM=screen-256color"}, {"HOME"}, pty->slavePath());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid) << pid.error().message;
  pty->closeSlave();
  std::string out;
  ::fcntl(pty->master(), F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(testing::eventually([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(pty->master(), buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out.find("done") != std::string::npos;
  })) << out;
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  const std::string tty = pty->slavePath().substr(5);  // without "/dev/"
  EXPECT_NE(out.find(fmt::format("sid={0} pid={0} tty={1} in=/dev/{1}\r\n", *pid, tty)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("T=screen-256color H=unset blocked=SigBlk:0000000000000000\r\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace vorby::sys
