/*
 * Tests the permission flags, the tmux session names, the sandbox marker and the wait for a new
 * session id. The first three are checked through plain calls, with the random source or the root
 * flag passed in where the result would otherwise vary. The wait runs on ScriptedClock, which lets
 * a test rewrite the pane map or request a stop at a chosen pause.
 */
#include "sessions/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/json_text.h"
#include "base/text.h"
#include "sys/fs.h"
#include "sys/testing/fakes.h"
#include "tmux/testing/sandbox.h"

namespace vorby::sessions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty err marks a row that must succeed with want. The "nonsense" row passes because skip
// makes the mode irrelevant, and the last row shows that quotes and newlines are escaped in the
// message.
TEST(ClaudePermSuffix, Table) {
  struct Case {
    bool skip;
    std::string mode, want, err;
  } cases[] = {
      {false, "", "", ""},
      {false, "default", "", ""},
      {false, "acceptEdits", " --permission-mode acceptEdits", ""},
      {false, "plan", " --permission-mode plan", ""},
      {false, "bypassPermissions", " --permission-mode bypassPermissions", ""},
      {true, "plan", " --dangerously-skip-permissions", ""},
      {true, "nonsense", " --dangerously-skip-permissions", ""},
      {false, "Plan", "",
       R"(invalid permission_mode "Plan" (want default|acceptEdits|plan|bypassPermissions))"},
      {false, "plan; rm -rf ~", "",
       R"(invalid permission_mode "plan; rm -rf ~" (want default|acceptEdits|plan|bypassPermissions))"},
      {false, "a\"b\n", "",
       R"(invalid permission_mode "a\"b\n" (want default|acceptEdits|plan|bypassPermissions))"},
  };
  for (const auto& c : cases) {
    auto r = claudePermSuffix(c.skip, c.mode);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.mode;
      EXPECT_EQ(*r, c.want) << c.mode;
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

TEST(NewTmuxName, RandomHexOrTheCounter) {
  // The zero byte and 0x0f check that each byte keeps two digits, leading zeros included.
  EXPECT_EQ(newTmuxNameWith([](std::span<uint8_t> b) {
              b[0] = 0xde, b[1] = 0xad, b[2] = 0x00, b[3] = 0x0f;
              return true;
            }),
            "cc-dead000f");
  auto broken = [](std::span<uint8_t>) { return false; };
  std::string a = newTmuxNameWith(broken), b = newTmuxNameWith(broken);
  std::regex counterForm("cc-[0-9a-f]{8,}");
  EXPECT_TRUE(std::regex_match(a, counterForm)) << a;
  EXPECT_NE(a, b);
  // The counter is shared by the whole process, so its start is unknown and only the step of one
  // between the two names is checked; substr(3) drops "cc-".
  EXPECT_EQ(std::stoull(b.substr(3), nullptr, 16), std::stoull(a.substr(3), nullptr, 16) + 1);
  std::string n = newTmuxName();
  EXPECT_TRUE(std::regex_match(n, std::regex("cc-[0-9a-f]{8}"))) << n;
  EXPECT_NE(n, newTmuxName());
}

TEST(SandboxEnvArgs, OnlyForRootSkippingPermissions) {
  EXPECT_THAT(sandboxEnvArgsFor(true, true), ElementsAre("-e", "IS_SANDBOX=1"));
  EXPECT_THAT(sandboxEnvArgsFor(true, false), IsEmpty());
  EXPECT_THAT(sandboxEnvArgsFor(false, true), IsEmpty());
  EXPECT_THAT(sandboxEnvArgs(false), IsEmpty());
  EXPECT_EQ(sandboxEnvArgs(true).empty(), ::geteuid() != 0);
}

// A set clock that calls atSleep(n) before its n-th pause (from 1): what the
// hook or a stop does while the wait sleeps, at a known point of the wait.
class ScriptedClock : public sys::testing::FakeClock {
 public:
  std::function<void(int)> atSleep;
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    // The script runs before the pause, so its change is in place at the next look. Pauses are
    // counted only while a script is set.
    if (atSleep) atSleep(++sleeps_);
    return FakeClock::sleepFor(stop, d);
  }

 private:
  int sleeps_ = 0;
};

class WaitNewSessionIdTest : public ::testing::Test {
 protected:
  void writeMap(const std::string& text) { tmux::testing::writeTestFile(sb.paneMapPath(), text); }
  tmux::testing::Sandbox sb;
  ScriptedClock clock;
};

TEST_F(WaitNewSessionIdTest, SeesTheHooksRecord) {
  // Neither entry may end the wait: the first has the right name but no id, the second an id under
  // another name.
  writeMap(R"({"%1": {"sid": "", "name": "cc-0000beef"}, "%2": {"sid": "other", "name": "cc-1"}})");
  clock.atSleep = [&](int n) {
    if (n == 3) writeMap(R"({"%1": {"sid": "the-new-id", "name": "cc-0000beef"}})");
  };
  EXPECT_EQ(waitNewSessionId(sb.paneMapPath(), "cc-0000beef", std::chrono::seconds(10), clock),
            "the-new-id");
}

TEST_F(WaitNewSessionIdTest, GivesUpAtTheLimitOrOnStop) {
  writeMap(R"({"%1": {"sid": "x", "name": "cc-other"}})");
  int64_t start = clock.monotonicMillis();
  EXPECT_EQ(
      waitNewSessionId(sb.paneMapPath(), "cc-0000beef", std::chrono::milliseconds(600), clock), "");
  EXPECT_GE(clock.monotonicMillis() - start, 600);

  std::stop_source stop;
  clock.atSleep = [&](int) { stop.request_stop(); };
  // The clock has already moved in the first half, so the start is read again.
  start = clock.monotonicMillis();
  EXPECT_EQ(waitNewSessionId(sb.paneMapPath(), "cc-0000beef", std::chrono::seconds(10), clock,
                             stop.get_token()),
            "");
  // The stop arrives at the first pause, so the wait must end before its ten-second limit.
  EXPECT_LT(clock.monotonicMillis() - start, 10000);
}

}  // namespace
}  // namespace vorby::sessions
