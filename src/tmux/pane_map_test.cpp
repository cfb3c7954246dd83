#include "tmux/pane_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

#include "sys/fs.h"
#include "sys/testing/fakes.h"
#include "tmux/testing/sandbox.h"

namespace vorby::tmux {
namespace {

using sys::testing::FakeClock;
using sys::testing::FakeProcessRunner;
using testing::Sandbox;
using testing::writeTestFile;

constexpr int64_t kNow = 1765000000;

// A runner standing in for tmux: pane %3 belongs to session "work"; `live`
// lists the panes that exist.
struct FakeTmux {
  FakeProcessRunner runner;
  FakeClock clock{kNow * 1000000000};
  explicit FakeTmux(std::string live = "%3\n") {
    runner.on({"tmux", "display-message"}, "work\n" + live);
  }
  Result<void> hook(const std::string& input) {
    std::istringstream in(input);
    return RunPaneMapHook(in, sys::readConfig(), runner, clock);
  }
};

std::string hookInput(const std::string& sid, const std::string& cwd = "") {
  std::string s = R"({"session_id":")" + sid + R"(","hook_event_name":"SessionStart")";
  if (!cwd.empty()) s += R"(,"cwd":")" + cwd + R"(")";
  return s + "}";
}

TEST(NextPrev, KeepsEightFormerIdsNewestFirst) {
  paneMapEntry e;
  for (int i = 1; i <= 9; ++i) {
    std::string sid = "s" + std::to_string(i);
    e.Prev = nextPrev(e, sid);
    e.Sid = sid;
  }
  EXPECT_EQ(e.Prev, (std::vector<std::string>{"s8", "s7", "s6", "s5", "s4", "s3", "s2", "s1"}));
  // The same id again changes nothing; a former id coming back moves to the front once.
  EXPECT_EQ(nextPrev(e, "s9"), e.Prev);
  paneMapEntry back{.Sid = "s9", .Prev = {"s8", "s7", "s6"}};
  EXPECT_EQ(nextPrev(back, "s7"), (std::vector<std::string>{"s9", "s8", "s6"}));
}

TEST(PaneMapFile, WrittenFormAndStrictReading) {
  PaneMap m;
  m["%3"] = {.Sid = "B", .Name = "work", .Prev = {"A"}, .UpdatedAt = 7};
  m["%10"] = {.Sid = "C", .Name = "x", .Cwd = "/w", .UpdatedAt = 8};
  EXPECT_EQ(serializePaneMap(m),
            "{\n"
            "  \"%10\": {\n"
            "    \"sid\": \"C\",\n"
            "    \"name\": \"x\",\n"
            "    \"cwd\": \"/w\",\n"
            "    \"updated_at\": 8\n"
            "  },\n"
            "  \"%3\": {\n"
            "    \"sid\": \"B\",\n"
            "    \"name\": \"work\",\n"
            "    \"prev\": [\n"
            "      \"A\"\n"
            "    ],\n"
            "    \"updated_at\": 7\n"
            "  }\n"
            "}");
  EXPECT_EQ(parsePaneMap(serializePaneMap(m)), m);
  EXPECT_EQ(parsePaneMap(R"({"%1":{"sid":"a","name":"n","extra":[1]}})")->at("%1").Sid, "a");
  for (const char* bad :
       {"", "[]", "null", "{", R"({"%1":"x"})", R"({"%1":{"sid":5}})", R"({"%1":{"prev":"a"}})",
        R"({"%1":{"updated_at":"1"}})", R"({"%1":{"prev":[1]}})"})
    EXPECT_FALSE(parsePaneMap(bad)) << bad;
}

TEST(RunPaneMapHook, RecordsTheSessionAndItsPredecessor) {
  Sandbox sb;
  sb.setEnv("TMUX_PANE", "%3");
  FakeTmux t;
  ASSERT_TRUE(t.hook(hookInput("A", "/w")));
  t.clock.set((kNow + 5) * 1000000000);
  ASSERT_TRUE(t.hook(hookInput("B")));
  auto m = loadPaneMap(sb.paneMapPath());
  ASSERT_TRUE(m);
  EXPECT_EQ(*m,
            (PaneMap{{"%3", {.Sid = "B", .Name = "work", .Prev = {"A"}, .UpdatedAt = kNow + 5}}}));
  // One tmux client per hook run.
  ASSERT_EQ(t.runner.calls().size(), 2u);
  EXPECT_EQ(
      t.runner.calls().at(0).argv,
      (std::vector<std::string>{"tmux", "display-message", "-p", "-t", "%3", "#{session_name}", ";",
                                "list-panes", "-a", "-F", "#{pane_id}"}));

  struct stat st {};
  ASSERT_EQ(::stat(sb.paneMapPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((sb.root() + "/.vorby").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(sb.paneMapPath() + ".tmp"));
  EXPECT_TRUE(std::filesystem::exists(sb.paneMapPath() + ".lock"));
}

// The command ends once the hook holds the lock, and a background copy does
// the rest: the hand-off comes after the lock (so hooks still record in the
// order they ran) and before the tmux client, which has a time limit.
TEST(RunPaneMapHook, HandsOffHoldingTheLockBeforeItsTmuxClient) {
  Sandbox sb;
  sb.setEnv("TMUX_PANE", "%3");
  FakeTmux t;
  int handOffs = 0;
  std::istringstream in(hookInput("A"));
  ASSERT_TRUE(RunPaneMapHook(in, sys::readConfig(), t.runner, t.clock, [&] {
    ++handOffs;
    int fd = ::open((sb.paneMapPath() + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is not held";
    ::close(fd);
    EXPECT_TRUE(t.runner.calls().empty());
  }));
  EXPECT_EQ(handOffs, 1);
  EXPECT_EQ(loadPaneMap(sb.paneMapPath())->at("%3").Sid, "A");
  // Out of Claude Code's reach, a hung tmux must not keep the lock for ever.
  ASSERT_EQ(t.runner.calls().size(), 1u);
  EXPECT_EQ(t.runner.calls().at(0).timeout, kTmuxTimeout);
}

TEST(RunPaneMapHook, DoesNothingWithoutSessionOrPane) {
  Sandbox sb;
  FakeTmux t;
  sb.setEnv("TMUX_PANE", "%3");
  for (std::string bad :
       {std::string(R"({"cwd":"/w"})"), std::string(R"({"session_id":""})"),
        std::string(R"({"session_id":5})"), std::string("not json"), std::string("[1]"),
        std::string(""), std::string(R"("text")"),
        // Nested past the depth limit: refused before it is parsed.
        "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"session_id\":\"A\"}",
        // The limit: a valid object after 1 MiB of blanks is never reached.
        std::string(kHookInputLimit, ' ') + hookInput("A")}) {
    EXPECT_FALSE(t.hook(bad)) << bad.substr(0, 40);
  }
  sb.setEnv("TMUX_PANE", std::nullopt);
  EXPECT_FALSE(t.hook(hookInput("A")));
  EXPECT_FALSE(std::filesystem::exists(sb.paneMapPath()));
  EXPECT_TRUE(t.runner.calls().empty());
}

TEST(RunPaneMapHook, TakesTheFirstValueAndIgnoresExtraKeys) {
  Sandbox sb;
  sb.setEnv("TMUX_PANE", "%3");
  FakeTmux t;
  std::string fixture = *sys::readRegularFile(std::string(VORBY_FIXTURES_DIR) +
                                              "/claude-live/hook-inputs/hook-resume.json");
  ASSERT_TRUE(t.hook(fixture + "\n{trailing garbage"));
  EXPECT_EQ(loadPaneMap(sb.paneMapPath())->at("%3").Sid, "7c560201-9e57-4e10-875f-8cc7afa3f63a");
  EXPECT_EQ(loadPaneMap(sb.paneMapPath())->at("%3").Cwd, "/home/alice/proj");
}

TEST(RunPaneMapHook, PrunesDeadPanesAndRebuildsADamagedMap) {
  Sandbox sb;
  sb.setEnv("TMUX_PANE", "%3");
  PaneMap old = {{"%1", {.Sid = "one", .Name = "a"}}, {"%9", {.Sid = "nine", .Name = "b"}}};
  writeTestFile(sb.paneMapPath(), serializePaneMap(old));
  FakeTmux t("%1\n%3\n%4\n");
  ASSERT_TRUE(t.hook(hookInput("A")));
  auto m = loadPaneMap(sb.paneMapPath());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->contains("%1"));
  EXPECT_TRUE(m->contains("%3"));

  // A listing that misses the hook's own pane is not trusted: nothing is pruned.
  FakeTmux odd("%4\n");
  ASSERT_TRUE(odd.hook(hookInput("B")));
  EXPECT_EQ(loadPaneMap(sb.paneMapPath())->size(), 2u);

  writeTestFile(sb.paneMapPath(), "{not json");
  EXPECT_FALSE(loadPaneMap(sb.paneMapPath()));
  ASSERT_TRUE(t.hook(hookInput("C")));
  EXPECT_EQ(loadPaneMap(sb.paneMapPath())->at("%3").Sid, "C");
  EXPECT_TRUE(loadPaneMap(sb.paneMapPath())->at("%3").Prev.empty());
}

// A pane map that is no file of ours (a FIFO, a link to /dev/zero, nested
// without end) is read as none, at once, and the next hook writes a fresh map
// in its place.
TEST(RunPaneMapHook, ReadsOnlyARegularPaneMap) {
  const std::function<void(const std::string&)> makers[] = {
      [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
      [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
      [](const std::string& p) {
        writeTestFile(p, std::string(20000, '[') + std::string(20000, ']'));
      },
  };
  for (const auto& make : makers) {
    Sandbox sb;
    sb.setEnv("TMUX_PANE", "%3");
    std::filesystem::create_directories(sb.root() + "/.vorby");
    make(sb.paneMapPath());
    EXPECT_FALSE(loadPaneMap(sb.paneMapPath()));
    FakeTmux t;
    ASSERT_TRUE(t.hook(hookInput("A")));
    EXPECT_EQ(loadPaneMap(sb.paneMapPath())->at("%3").Sid, "A");
  }
}

// Sessions started together run their hooks at once, all on one map: none of
// them may lose another's record. Each hook is a thread here (the lock is an
// flock on its own descriptor, which excludes threads as it does processes),
// and its tmux client takes a moment, so unlocked read-modify-writes overlap.
TEST(RunPaneMapHook, ConcurrentHooksLoseNoSession) {
  Sandbox sb;
  sb.setEnv("TMUX_PANE", "%3");
  FakeProcessRunner runner;
  FakeClock clock{kNow * 1000000000};
  runner.onCall({"tmux", "display-message"}, [](const auto&) -> Result<sys::ProcessResult> {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sys::ProcessResult{.exitCode = 0, .output = "work\n%3\n"};
  });
  // One current id and kMaxPrev former ones: every hook fits in the entry.
  const int hooks = kMaxPrev + 1;
  const sys::Config config = sys::readConfig();
  std::latch start(hooks);
  std::vector<std::jthread> threads;
  for (int i = 0; i < hooks; ++i)
    threads.emplace_back([&, i] {
      std::istringstream in(hookInput("s" + std::to_string(i)));
      start.arrive_and_wait();
      EXPECT_TRUE(RunPaneMapHook(in, config, runner, clock));
    });
  threads.clear();
  auto m = loadPaneMap(sb.paneMapPath());
  ASSERT_TRUE(m);
  const paneMapEntry& e = m->at("%3");
  std::vector<std::string> seen = e.Prev;
  seen.push_back(e.Sid);
  std::ranges::sort(seen);
  std::vector<std::string> want;
  for (int i = 0; i < hooks; ++i) want.push_back("s" + std::to_string(i));
  std::ranges::sort(want);
  EXPECT_EQ(seen, want);
}

TEST(RunPaneMapHook, TmuxFailureChangesNothing) {
  Sandbox sb;
  sb.setEnv("TMUX_PANE", "%3");
  for (auto [out, code] : {std::pair<std::string, int>{"", 1}, {"  \n", 0}}) {
    FakeProcessRunner r;
    r.on({"tmux", "display-message"}, out, code);
    FakeClock c;
    std::istringstream in(hookInput("A"));
    EXPECT_FALSE(RunPaneMapHook(in, sys::readConfig(), r, c));
  }
  EXPECT_FALSE(std::filesystem::exists(sb.paneMapPath()));
}

TEST(PaneByFormerSid, FindsTheLivePaneThatMovedOn) {
  std::vector<tmuxPane> panes = {{.Name = "other", .PaneID = "%1"},
                                 {.Name = "work", .PaneID = "%3"}};
  PaneMap m = {
      {"%1", {.Sid = "x", .Name = "renamed", .Prev = {"aaaa1111-old"}}},  // name differs
      {"%3", {.Sid = "bbbb2222-new", .Name = "work", .Prev = {"cccc", "aaaa1111-old"}}},
  };
  EXPECT_EQ(paneByFormerSid(panes, m, "aaaa1111"),
            (std::pair<std::string, std::string>{"work", "bbbb2222-new"}));
  EXPECT_EQ(paneByFormerSid(panes, m, "bbbb2222"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(paneByFormerSid(panes, m, ""), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(paneByFormerSid(panes, std::nullopt, "a"), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace vorby::tmux
