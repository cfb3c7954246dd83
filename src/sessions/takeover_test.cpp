#include "sessions/takeover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "tmux/testing/sandbox.h"

namespace vorby::sessions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using transcript::claudeSnapshot;

// Processes and time as a test scripts them. A process dies on SIGTERM (after
// termDelayMs of fake time) unless it ignores it, and on SIGKILL unless it is
// unkillable. Sleeping advances the clock.
class FakeProcs : public ProcessControl, public sys::Clock {
 public:
  struct Proc {
    bool alive = true;
    bool ignoresTerm = false;
    bool unkillable = false;
    int64_t termDelayMs = 0;
    std::string lstart;
    int64_t diesAt = -1;
  };
  std::map<int, Proc> procs;
  std::string listing;  // what ps -axo pid=,command= prints
  bool psFails = false;
  std::vector<std::pair<int, int>> signals;
  std::vector<std::vector<std::string>> psCalls;
  int64_t now = 0;
  int self = 31337;

  bool signal(int pid, int sig) override {
    signals.push_back({pid, sig});
    auto it = procs.find(pid);
    if (it == procs.end() || !alive(pid)) return false;
    Proc& p = it->second;
    if (sig == SIGTERM && !p.ignoresTerm && p.diesAt < 0) p.diesAt = now + p.termDelayMs;
    if (sig == SIGKILL && !p.unkillable) p.alive = false;
    return true;
  }
  bool alive(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return false;
    Proc& p = it->second;
    if (p.diesAt >= 0 && now >= p.diesAt) p.alive = false;
    return p.alive;
  }
  Result<std::string> ps(const std::vector<std::string>& args) override {
    psCalls.push_back(args);
    if (psFails) return fail("exec: \"ps\": executable file not found in $PATH");
    if (args.size() == 2 && args[0] == "-axo") return listing;
    if (args.size() == 4 && args[0] == "-o" && args[1] == "lstart=" && args[2] == "-p") {
      auto it = procs.find(std::stoi(args[3]));
      if (it == procs.end() || it->second.lstart.empty()) return fail("ps: exit status 1");
      return "  " + it->second.lstart + "\n";
    }
    return fail("unexpected ps call");
  }
  sys::Clock& clock() override { return *this; }
  // The fake's own time, in milliseconds: process deaths are scheduled on it.
  int64_t nowUnixNanos() override { return now * 1000000; }
  int64_t monotonicMillis() override { return now; }
  bool sleepFor(std::stop_token, std::chrono::milliseconds d) override {
    if (stopped) return false;
    now += d.count();
    return true;
  }
  bool stopped = false;  // pauses end at once, as at the service's shutdown
  int selfPid() override { return self; }

  std::vector<int> signalled(int sig) const {
    std::vector<int> out;
    for (auto [pid, s] : signals)
      if (s == sig) out.push_back(pid);
    return out;
  }
};

// Sets TZ for one test (local time matters to startMatches).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

claudeSnapshot snap(std::string sid, std::string state = "idle", int64_t age = 500) {
  claudeSnapshot s;
  s.SessionID = std::move(sid);
  s.Cwd = "/home/alice/proj";
  s.LastTs = "2026-12-15T03:38:08.000Z";
  s.State = std::move(state);
  s.AgeSec = age;
  return s;
}

SessionSources sourcesOf(std::vector<claudeSnapshot> snaps,
                         std::vector<tmux::tmuxPane> panes = {}) {
  return {.paths = claude::claudePathsFor(sys::readConfig()),
          .scan = [snaps] { return Result<std::vector<claudeSnapshot>>(snaps); },
          .panes = [panes] { return panes; },
          .paneMap = [] { return std::optional<tmux::PaneMap>(); }};
}

TEST(ResolveSid, PrefixesAndAmbiguity) {
  std::vector<claudeSnapshot> snaps = {snap("abcd1111-x"), snap("abc"), snap("abcd2222-y"),
                                       snap("ef01-z"), snap("ef01-z")};
  struct Case {
    std::string text, want;
  } cases[] = {
      {"abcd1111-x", "abcd1111-x"},  // the whole id
      {"abcd1", "abcd1111-x"},       // a unique prefix
      {"cc-abcd2", "abcd2222-y"},    // "cc-" and a prefix
      {"cc-abcd", ""},               // two sessions begin with abcd
      {"abcd", ""},
      {"abc", "abc"},      // an exact id met before a second match wins
      {"ef01", "ef01-z"},  // the same id twice is one session
      {"cc-ef01-z", "ef01-z"},
      {"zz", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveSid(c.text, snaps), c.want) << c.text;
  // "cc" alone is not a prefix form: nothing begins with it here.
  std::vector<claudeSnapshot> cc = {snap("ccd")};
  EXPECT_EQ(resolveSid("cc", cc), "ccd");
}

TEST(StartMatches, LocalTimeWithinFiveSeconds) {
  ScopedTZ tz("UTC0");
  const int64_t started = 1797305888328;  // Tue Dec 15 03:38:08.328 2026 UTC
  struct Case {
    const char* lstart;
    int64_t startedAt;
    bool want;
  } cases[] = {
      {"Tue Dec 15 03:38:08 2026", started, true},
      {"Tue Dec 15 03:38:13 2026", started, true},   // 4.7 s later
      {"Tue Dec 15 03:38:04 2026", started, true},   // 4.3 s earlier
      {"Tue Dec 15 03:38:03 2026", started, false},  // 5.3 s earlier
      {"Tue Dec 15 03:38:14 2026", started, false},  // 5.7 s later
      {"Tue Dec 15 03:38:38 2026", started, false},  // the pid was reused 30 s later
      {"Tue  Dec\t15   03:38:08   2026", started, true},
      {"Thu Jan  1 00:00:10 1970", 10000, true},
      {"Thu Jan 1 00:00:10 1970", 15000, true},
      {"Thu Jan 01 00:00:10 1970", 10000, true},
      {"Tue Dec 15 3:38:08 2026", started, false},   // hours need two digits
      {"Tue Dez 15 03:38:08 2026", started, false},  // not an English month
      {"Die Dec 15 03:38:08 2026", started, false},
      {"Tue Dec 15 03:38:08", started, false},
      {"Tue Feb 30 03:38:08 2026", started, false},
      {"", started, false},
      {"garbage", started, false},
  };
  for (const auto& c : cases) EXPECT_EQ(startMatches(c.startedAt, c.lstart), c.want) << c.lstart;
}

TEST(StartMatches, ReadsTheLocalZone) {
  ScopedTZ tz("XST-8");  // eight hours east of UTC, no tz database needed
  EXPECT_TRUE(startMatches(1797305888328, "Tue Dec 15 11:38:08 2026"));
  EXPECT_FALSE(startMatches(1797305888328, "Tue Dec 15 03:38:08 2026"));
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = sb.root() + "/.claude/sessions";
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(VORBY_FIXTURES_DIR "/claude-live/registry"))
      fs::copy_file(e.path(), dir + "/" + e.path().filename().string());
  }
  void add(const std::string& name, const std::string& body) {
    tmux::testing::writeTestFile(dir + "/" + name, body);
  }
  tmux::testing::Sandbox sb;
  std::string dir;
  FakeProcs pc;
  ScopedTZ tz{"UTC0"};
};

TEST_F(RegistryTest, RealRecordsAndPidReuse) {
  // resumed-session-idle.json: pid 13221 started at 1797305888328.
  pc.procs[13221] = {.lstart = "Tue Dec 15 03:38:08 2026"};
  EXPECT_THAT(registryPids(dir, "7c560201-9e57-4e10-875f-8cc7afa3f63a", pc), ElementsAre(13221));

  // offline-session-after-api-error.json: pid 22104 now belongs to a process
  // that started 30 s after the record's startedAt.
  pc.procs[22104] = {.lstart = "Tue Dec 15 03:34:32 2026"};
  EXPECT_THAT(registryPids(dir, "b7ccdbb4-e18f-433e-a3de-9c25dac1acb0", pc), IsEmpty());

  // The start time cannot be read: not proven, not taken.
  pc.procs[22104] = {};
  EXPECT_THAT(registryPids(dir, "b7ccdbb4-e18f-433e-a3de-9c25dac1acb0", pc), IsEmpty());

  // A recorded process that is gone.
  EXPECT_THAT(registryPids(dir, "50b3b22a-73e8-4946-a012-fbe9e7632e24", pc), IsEmpty());
  EXPECT_THAT(registryPids(dir, "no-such-session", pc), IsEmpty());
  EXPECT_THAT(registryPids(dir, "", pc), IsEmpty());
}

TEST_F(RegistryTest, RecordsWithoutStartTimeAndDamagedOnes) {
  const std::string sid = "11111111-2222-3333-4444-555555555555";
  add("b-nostart.json", R"({"pid":700,"sessionId":")" + sid + R"("})");
  add("a-zero.json", R"({"pid":701,"sessionId":")" + sid + R"(","startedAt":0})");
  add("c-pidstring.json", R"({"pid":"702","sessionId":")" + sid + R"("})");
  add("d-broken.json", R"({"pid":703,"sessionId":")" + sid);
  add("e-init.json", R"({"pid":1,"sessionId":")" + sid + R"("})");
  add("f-self.json", R"({"pid":31337,"sessionId":")" + sid + R"("})");
  add("g-notjson.txt", R"({"pid":704,"sessionId":")" + sid + R"("})");
  add("h-array.json", "[1,2]");
  add("i-huge.json", R"({"pid":99999999999,"sessionId":")" + sid + R"("})");
  add("j-dup.json", R"({"pid":700,"sessionId":")" + sid + R"(","startedAt":null})");
  fs::create_directories(dir + "/k-dir.json");
  for (int pid : {700, 701, 702, 703, 1, 31337, 704}) pc.procs[pid] = {};
  // Records in name order; the trusted ones exist, so they are taken; each pid once.
  EXPECT_THAT(registryPids(dir, sid, pc), ElementsAre(701, 700));
  EXPECT_THAT(pc.psCalls, IsEmpty());  // no start time to check
}

TEST(RegistryPids, MissingDirectoryFindsNothing) {
  FakeProcs pc;
  EXPECT_THAT(registryPids("/nonexistent/sessions", "x", pc), IsEmpty());
}

TEST(ArgvPids, OnlyExecutablesNamedClaude) {
  const std::string sid = "7c560201-9e57-4e10-875f-8cc7afa3f63a";
  std::string fixture;
  {
    std::ifstream in(VORBY_FIXTURES_DIR "/claude-live/registry/ps.txt");
    fixture.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_NE(fixture.find("13221 claude --resume " + sid), std::string::npos);
  FakeProcs pc;
  pc.listing = fixture +  // a shell running claude (13215) is not claude itself
               "  4242 node /usr/lib/cli.js --resume " + sid + "\n" +
               "4243   /opt/tools/claude   --resume " + sid + "  --verbose\n" +
               "1 claude --resume " + sid + "\n" + "x12 claude " + sid + "\n" +
               "31337 claude --resume " + sid + "\n" + "4244 claude-wrapper " + sid + "\n" +
               "4245 claude\n" + "13221 claude --resume " + sid + "\n";
  EXPECT_THAT(argvPids(sid, pc), ElementsAre(13221, 4243));
  EXPECT_THAT(pc.psCalls, ElementsAre(ElementsAre("-axo", "pid=,command=")));
  EXPECT_THAT(argvPids("", pc), IsEmpty());
  pc.psFails = true;
  EXPECT_THAT(argvPids(sid, pc), IsEmpty());
}

TEST_F(RegistryTest, LocateListsEachPidOnceRegistryFirst) {
  const std::string sid = "7c560201-9e57-4e10-875f-8cc7afa3f63a";
  pc.procs[13221] = {.lstart = "Tue Dec 15 03:38:08 2026"};
  pc.listing = "500 claude --resume " + sid + "\n13221 claude --resume " + sid + "\n";
  EXPECT_THAT(locateClaudePids(dir, sid, pc), ElementsAre(13221, 500));
}

TEST(KillWithGrace, PoliteThenForced) {
  FakeProcs pc;
  pc.procs[10] = {};                     // ends on SIGTERM
  pc.procs[11] = {.termDelayMs = 1500};  // ends 1.5 s after SIGTERM
  pc.procs[12] = {.ignoresTerm = true};  // needs SIGKILL
  auto out = killWithGrace({12, 10, 11}, 3000, 2000, pc);
  EXPECT_THAT(out.stopped, ElementsAre(12, 10, 11));
  EXPECT_FALSE(out.err);
  EXPECT_THAT(pc.signalled(SIGTERM), ElementsAre(12, 10, 11));
  EXPECT_THAT(pc.signalled(SIGKILL), ElementsAre(12));
  EXPECT_GE(pc.now, 3000);  // the grace period ran out before SIGKILL
  EXPECT_LT(pc.now, 3300);
}

TEST(KillWithGrace, QuickExitsNeedNoWaitAndNoKill) {
  FakeProcs pc;
  pc.procs[10] = {};
  auto out = killWithGrace({10, 99}, 3000, 2000, pc);  // 99 was already gone
  EXPECT_THAT(out.stopped, ElementsAre(10, 99));
  EXPECT_EQ(pc.now, 0);
  EXPECT_THAT(pc.signalled(SIGKILL), IsEmpty());
}

TEST(KillWithGrace, SurvivorsAreTheError) {
  FakeProcs pc;
  pc.procs[4242] = {.ignoresTerm = true, .unkillable = true};
  pc.procs[4243] = {.ignoresTerm = true, .unkillable = true};
  pc.procs[5] = {};
  auto out = killWithGrace({4242, 5, 4243}, 3000, 2000, pc);
  EXPECT_THAT(out.stopped, ElementsAre(5));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message, "process(es) survived SIGKILL: [4242 4243]");
  EXPECT_GE(pc.now, 5000);
  EXPECT_LT(pc.now, 5300);
}

TEST(WaitGone, EndsWhenItsPauseIsCutShort) {
  FakeProcs pc;
  pc.procs[1] = {.ignoresTerm = true};
  pc.stopped = true;
  EXPECT_THAT(waitGone({1}, 1000, pc), ElementsAre(1));
  EXPECT_EQ(pc.now, 0);
}

TEST(WaitGone, PollsUntilTheLimit) {
  FakeProcs pc;
  pc.procs[1] = {.termDelayMs = 250};
  pc.procs[2] = {.ignoresTerm = true};
  pc.signal(1, SIGTERM);
  EXPECT_THAT(waitGone({1, 2}, 1000, pc), ElementsAre(2));
  EXPECT_GE(pc.now, 1000);
  pc.now = 0;
  pc.procs[2].alive = false;
  EXPECT_THAT(waitGone({1, 2}, 1000, pc), IsEmpty());
  EXPECT_EQ(pc.now, 0);
}

class TakeoverTest : public ::testing::Test {
 protected:
  tmux::testing::Sandbox sb;  // the registry directory is the sandbox's (and empty)
  FakeProcs pc;
};

TEST_F(TakeoverTest, StopsTheSessionsProcesses) {
  const std::string sid = "abcd1234-0000-0000-0000-000000000001";
  pc.procs[600] = {};
  pc.procs[601] = {.ignoresTerm = true};
  pc.listing = "600 claude --resume " + sid + "\n601 /usr/bin/claude -r " + sid + "\n" +
               "602 node cli.js --resume " + sid + "\n";
  auto out = Takeover("cc-abcd1234", sourcesOf({snap(sid), snap("ffff0000-1")}), pc);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.sid, sid);
  EXPECT_THAT(out.killed, ElementsAre(600, 601));
  EXPECT_EQ(encodeJSON(toJSON(TakeoverResult{out.sid, out.killed})),
            R"({"sid":")" + sid + R"(","killed":[600,601]})");
  for (auto [pid, sig] : pc.signals) EXPECT_NE(pid, 602);
}

TEST_F(TakeoverTest, RefusalsAndFailures) {
  const std::string sid = "abcd1234-0000-0000-0000-000000000001";
  struct Case {
    std::string name, text;
    SessionSources src;
    ErrorKind kind;
    std::string msg;
  };
  tmux::tmuxPane live;
  live.Name = "cc-abcd1234";
  live.CurCmd = "claude";
  live.PaneID = "%1";
  Case cases[] = {
      {"ambiguous", "cc-abcd", sourcesOf({snap(sid), snap("abcd9999-1")}), ErrorKind::notFound,
       "unknown session: cc-abcd"},
      {"unknown", "zzz", sourcesOf({snap(sid)}), ErrorKind::notFound, "unknown session: zzz"},
      {"live in tmux", sid, sourcesOf({snap(sid)}, {live}), ErrorKind::conflict,
       "session already has a live tmux pane"},
      {"working, no process", sid, sourcesOf({snap(sid, "working", 30)}), ErrorKind::conflict,
       "session appears active but its process cannot be located; quit it manually first"},
      {"working, age unknown", sid, sourcesOf({snap(sid, "working", -1)}), ErrorKind::conflict,
       "session appears active but its process cannot be located; quit it manually first"},
      {"scan fails",
       sid,
       {.scan = [] { return Result<std::vector<claudeSnapshot>>(fail("read projects: gone")); }},
       ErrorKind::internal,
       "read projects: gone"},
  };
  pc.procs[600] = {};
  for (auto& c : cases) {
    // A live pane is never taken over, even when a claude process names the id.
    pc.listing = c.name == "live in tmux" ? "600 claude --resume " + sid : "";
    auto out = Takeover(c.text, c.src, pc);
    ASSERT_TRUE(out.err) << c.name;
    EXPECT_EQ(out.err->kind, c.kind) << c.name;
    EXPECT_EQ(out.err->message, c.msg) << c.name;
    EXPECT_THAT(out.killed, IsEmpty()) << c.name;
  }
  EXPECT_THAT(pc.signals, IsEmpty());
}

TEST_F(TakeoverTest, QuietOldSessionNeedsNothing) {
  const std::string sid = "abcd1234-0000-0000-0000-000000000001";
  auto out = Takeover(sid, sourcesOf({snap(sid, "working", 200)}), pc);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.sid, sid);
  EXPECT_EQ(encodeJSON(toJSON(TakeoverResult{out.sid, out.killed})),
            R"({"sid":")" + sid + R"(","killed":[]})");
}

TEST_F(TakeoverTest, SurvivorsAnswer500WithWhatWasStopped) {
  const std::string sid = "abcd1234-0000-0000-0000-000000000001";
  pc.procs[600] = {};
  pc.procs[601] = {.ignoresTerm = true, .unkillable = true};
  pc.listing = "600 claude " + sid + "\n601 claude " + sid + "\n";
  auto out = Takeover(sid, sourcesOf({snap(sid)}), pc);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->kind, ErrorKind::internal);
  EXPECT_EQ(out.err->message, "process(es) survived SIGKILL: [601]");
  EXPECT_EQ(out.sid, sid);
  EXPECT_THAT(out.killed, ElementsAre(600));
}

}  // namespace
}  // namespace vorby::sessions
