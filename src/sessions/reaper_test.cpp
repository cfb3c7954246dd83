/*
 * Checks when an idle tmux session may be killed: first the protection rule on its own, then the
 * counting of strikes across scans, and last the whole path against real tmux sessions in a
 * sandbox. The middle tests share a Fixture type that joins a recording fake runner to a fake
 * clock, so the number of recorded commands stands for the number of kills and time moves only
 * when a test advances it.
 */
#include "sessions/reaper.h"

#include <gtest/gtest.h>

#include "sys/testing/fakes.h"
#include "tmux/testing/sandbox.h"

namespace vorby::sessions {
namespace {

constexpr int64_t kNow = 1765000000;

// A session that nothing protects: a "cc-" name, a shell in front, nobody attached and 120 seconds
// old. Each case below changes a single field, so a failure points at one condition.
tmux::tmuxPane orphan(std::string name = "cc-ab12") {
  return {.Name = std::move(name), .CurCmd = "bash", .Created = kNow - 120};
}

TEST(ReapProtected, EveryConditionProtects) {
  EXPECT_FALSE(reapProtected(kNow, orphan()));
  struct Case {
    const char* why;
    tmux::tmuxPane p;
  } cases[] = {
      {"not ours", orphan("work")},
      {"claude runs",
       [] {
         auto p = orphan();
         p.CurCmd = "claude";
         return p;
       }()},
      {"attached",
       [] {
         auto p = orphan();
         p.Attached = 1;
         return p;
       }()},
      {"started as claude",
       [] {
         auto p = orphan();
         p.StartCmd = "\"claude --resume abc\"";
         return p;
       }()},
      {"unknown age",
       [] {
         auto p = orphan();
         p.Created = 0;
         return p;
       }()},
      {"59 seconds old",
       [] {
         auto p = orphan();
         p.Created = kNow - 59;
         return p;
       }()},
  };
  for (const auto& c : cases) EXPECT_TRUE(reapProtected(kNow, c.p)) << c.why;
  // The age limit is exclusive: 59 seconds still protects, exactly 60 does not.
  auto sixty = orphan();
  sixty.Created = kNow - 60;
  EXPECT_FALSE(reapProtected(kNow, sixty));
  for (const char* sh : {"", "sh", "zsh", "dash", "fish", "tmux", "login"}) {
    auto p = orphan();
    p.CurCmd = sh;
    EXPECT_FALSE(reapProtected(kNow, p)) << sh;
  }
}

struct Fixture {
  sys::testing::FakeProcessRunner runner;
  // The fake clock counts Unix nanoseconds, while kNow and Created are in seconds.
  sys::testing::FakeClock clock{kNow * 1000000000};
  Reaper reaper{runner, clock};
  Fixture() { runner.on({"tmux"}, ""); }
  int kills() { return static_cast<int>(runner.calls().size()); }
  void scan(std::vector<tmux::tmuxPane> panes) {
    reaper.reapOrphans({}, panes);
    // Time moves after the scan, so the first scan sees kNow itself.
    clock.advanceMillis(25000);
  }
};

TEST(Reaper, KillsAtTheSecondConsecutiveScan) {
  Fixture f;
  f.scan({orphan()});
  EXPECT_EQ(f.kills(), 0);
  f.scan({orphan()});
  ASSERT_EQ(f.kills(), 1);
  // The "=" makes tmux match the whole name; without it "cc-ab12" could also select a session
  // whose name merely begins that way.
  EXPECT_EQ(f.runner.calls()[0].argv,
            (std::vector<std::string>{"tmux", "kill-session", "-t", "=cc-ab12"}));
  EXPECT_TRUE(f.reaper.strikes().empty());
}

TEST(Reaper, AnAttachmentOrAbsenceClearsTheStrike) {
  Fixture f;
  auto attached = orphan();
  attached.Attached = 1;
  f.scan({orphan()});
  f.scan({attached});
  f.scan({orphan()});
  EXPECT_EQ(f.kills(), 0);  // needs two more unattended scans
  f.scan({});               // gone for one scan (no tmux server): strikes dropped
  f.scan({orphan()});
  EXPECT_EQ(f.kills(), 0);
  f.scan({orphan()});
  EXPECT_EQ(f.kills(), 1);
}

TEST(Reaper, YoungSessionQualifiesOnlyOnceOldEnough) {
  Fixture f;
  auto young = orphan();
  young.Created = kNow - 59;
  f.reaper.reapOrphans({}, {young});
  f.reaper.reapOrphans({}, {young});  // still 59 s old: same clock
  EXPECT_EQ(f.kills(), 0);
  // The age is now 60 seconds. The two earlier scans left no strike, so two more are needed: the
  // next one only counts, the one after it kills.
  f.clock.advanceMillis(1000);
  f.reaper.reapOrphans({}, {young});
  EXPECT_EQ(f.kills(), 0);
  f.reaper.reapOrphans({}, {young});
  EXPECT_EQ(f.kills(), 1);
}

TEST(Reaper, RealTmuxOrphanIsKilledOthersSurvive) {
  tmux::testing::Sandbox sb;
  for (const char* name : {"cc-0rphan00", "work"})
    ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", name, "-c", sb.root()}), "");
  // Its pane runs a program rather than a shell, which protects it despite its "cc-" name.
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-running", "sleep 600"}), "");
  // The real clock would need a minute; look from two minutes ahead instead.
  sys::testing::FakeClock later(sys::systemClock().nowUnixNanos() + 120 * 1000000000LL);
  Reaper reaper(sys::systemRunner(), later);
  // A new pane may not show its shell at once, and a scan before that would find the orphan
  // protected.
  ASSERT_TRUE(tmux::testing::eventually([&] {
    auto panes = tmux::listTmuxPanes(sys::systemRunner()).value();
    return panes.size() == 3 &&
           std::all_of(panes.begin(), panes.end(), [](const tmux::tmuxPane& p) {
             return p.Name != "cc-0rphan00" || tmux::isShellLike(p.CurCmd);
           });
  }));
  reaper.reapOrphans({}, tmux::listTmuxPanes(sys::systemRunner()).value());
  reaper.reapOrphans({}, tmux::listTmuxPanes(sys::systemRunner()).value());
  std::vector<std::string> names;
  auto left = tmux::listTmuxPanes(sys::systemRunner()).value();
  for (const auto& p : left) names.push_back(p.Name);
  // Sorting keeps the comparison independent of the order in which tmux lists sessions.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cc-running", "work"}));
}

}  // namespace
}  // namespace vorby::sessions
