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
    int64_t startedAtMs = 0;
    uint32_t uid = 1000, euid = 1000;
    std::string argv0 = "claude";
    std::string exe = "/home/alice/.local/bin/claude";
    bool hidden = false;  // its /proc entries cannot be read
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
    return fail("unexpected ps call");
  }
  Result<ProcessFacts> facts(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end() || !alive(pid) || it->second.hidden) return fail("no process {}", pid);
    const Proc& p = it->second;
    return ProcessFacts{
        .uid = p.uid, .euid = p.euid, .startedAtMs = p.startedAtMs, .argv0 = p.argv0, .exe = p.exe};
  }
  uint32_t selfUid() override { return 1000; }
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

TEST(IsOwnClaudeCode, NamesAndOwner) {
  struct Case {
    ProcessFacts f;
    bool want;
  } cases[] = {
      {{.uid = 1000, .euid = 1000, .argv0 = "claude", .exe = "/usr/bin/dash"}, true},
      {{.uid = 1000, .euid = 1000, .argv0 = "/opt/npm/.bin/claude"}, true},
      {{.uid = 1000, .euid = 1000, .argv0 = "x", .exe = "/opt/claude-code/bin/claude.exe"}, true},
      {{.uid = 1000, .euid = 1000, .argv0 = "x", .exe = "/home/a/.local/bin/claude"}, true},
      {{.uid = 1000, .euid = 1000, .argv0 = "sleep", .exe = "/usr/bin/sleep"}, false},
      {{.uid = 1000, .euid = 1000, .argv0 = "node", .exe = "/usr/bin/node"}, false},
      {{.uid = 1000, .euid = 1000, .argv0 = "claude-wrapper", .exe = "/bin/claudex"}, false},
      {{.uid = 1000, .euid = 1000, .argv0 = "claude/x", .exe = "/usr/bin/claude.exe.old"}, false},
      {{.uid = 1001, .euid = 1001, .argv0 = "claude", .exe = ""}, false},          // another user's
      {{.uid = 1000, .euid = 0, .argv0 = "claude", .exe = "/bin/claude"}, false},  // set-uid
      {{.uid = 0, .euid = 1000, .argv0 = "claude", .exe = "/bin/claude"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isOwnClaudeCode(c.f, 1000), c.want) << c.f.argv0 << " " << c.f.exe << " " << c.f.uid;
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
};

TEST_F(RegistryTest, RealRecordsAndPidReuse) {
  // resumed-session-idle.json: pid 13221 started at 1797305888328.
  pc.procs[13221] = {.startedAtMs = 1797305888000};
  EXPECT_THAT(registryPids(dir, "7c560201-9e57-4e10-875f-8cc7afa3f63a", pc), ElementsAre(13221));

  // offline-session-after-api-error.json: pid 22104 now belongs to a process
  // that started 30 s after the record's startedAt.
  const std::string offline = "b7ccdbb4-e18f-433e-a3de-9c25dac1acb0";
  pc.procs[22104] = {.startedAtMs = 1797305642000 + 30000};
  EXPECT_THAT(registryPids(dir, offline, pc), IsEmpty());

  // The process cannot be inspected: not proven, not taken.
  pc.procs[22104] = {.startedAtMs = 1797305642000, .hidden = true};
  EXPECT_THAT(registryPids(dir, offline, pc), IsEmpty());

  // A recorded process that is gone.
  EXPECT_THAT(registryPids(dir, "50b3b22a-73e8-4946-a012-fbe9e7632e24", pc), IsEmpty());
  EXPECT_THAT(registryPids(dir, "no-such-session", pc), IsEmpty());
  EXPECT_THAT(registryPids(dir, "", pc), IsEmpty());
  EXPECT_THAT(pc.signals, IsEmpty());
}

// The start time a record gives must agree with the kernel's within 5 s, and
// the process must be a Claude Code of this user.
TEST_F(RegistryTest, StartTimeNamesAndOwner) {
  const std::string sid = "11111111-2222-3333-4444-555555555555";
  const int64_t at = 1797305888328;
  add("r.json",
      R"({"pid":800,"sessionId":")" + sid + R"(","startedAt":)" + std::to_string(at) + "}");
  struct Case {
    const char* what;
    FakeProcs::Proc proc;
    bool taken;
  } cases[] = {
      {"same second", {.startedAtMs = at - 328}, true},
      {"4.7 s later", {.startedAtMs = at + 4700}, true},
      {"4.3 s earlier", {.startedAtMs = at - 4300}, true},
      {"5.3 s earlier", {.startedAtMs = at - 5300}, false},
      {"5.7 s later", {.startedAtMs = at + 5700}, false},
      {"a sleep", {.startedAtMs = at, .argv0 = "sleep", .exe = "/usr/bin/sleep"}, false},
      {"another user's", {.startedAtMs = at, .uid = 0, .euid = 0}, false},
      {"the native build", {.startedAtMs = at, .argv0 = "x", .exe = "/n/bin/claude.exe"}, true},
  };
  for (const auto& c : cases) {
    pc.procs[800] = c.proc;
    EXPECT_EQ(registryPids(dir, sid, pc).size(), c.taken ? 1u : 0u) << c.what;
  }
}

TEST_F(RegistryTest, RecordsWithoutStartTimeAndDamagedOnes) {
  const std::string sid = "11111111-2222-3333-4444-555555555555";
  add("b-nostart.json", R"({"pid":700,"sessionId":")" + sid + R"("})");
  add("a-zero.json", R"({"pid":701,"sessionId":")" + sid + R"(","startedAt":0})");
  add("c-pidstring.json", R"({"pid":"702","sessionId":")" + sid + R"(","startedAt":5000})");
  add("d-broken.json", R"({"pid":703,"sessionId":")" + sid);
  add("e-init.json", R"({"pid":1,"sessionId":")" + sid + R"(","startedAt":5000})");
  add("f-self.json", R"({"pid":31337,"sessionId":")" + sid + R"(","startedAt":5000})");
  add("g-notjson.txt", R"({"pid":704,"sessionId":")" + sid + R"(","startedAt":5000})");
  add("h-array.json", "[1,2]");
  add("i-huge.json", R"({"pid":99999999999,"sessionId":")" + sid + R"(","startedAt":5000})");
  add("j-null.json", R"({"pid":705,"sessionId":")" + sid + R"(","startedAt":null})");
  add("k-good.json", R"({"pid":706,"sessionId":")" + sid + R"(","startedAt":5000})");
  add("l-dup.json", R"({"pid":706,"sessionId":")" + sid + R"(","startedAt":5000})");
  fs::create_directories(dir + "/m-dir.json");
  for (int pid : {700, 701, 702, 703, 1, 31337, 704, 705, 706})
    pc.procs[pid] = {.startedAtMs = 5000};
  // A record without a start time proves nothing about its pid; each pid once.
  EXPECT_THAT(registryPids(dir, sid, pc), ElementsAre(706));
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
  for (int pid : {13215, 13221, 4242, 4243, 4244, 4245, 1, 31337}) pc.procs[pid] = {};
  pc.procs[4242].argv0 = "node";
  pc.procs[4242].exe = "/usr/bin/node";
  pc.procs[4244].argv0 = "claude-wrapper";
  pc.procs[4244].exe = "/usr/bin/claude-wrapper";
  pc.procs[13215].argv0 = "bash";
  pc.procs[13215].exe = "/usr/bin/bash";
  pc.listing = fixture +  // a shell running claude (13215) is not claude itself
               "  4242 node /usr/lib/cli.js --resume " + sid + "\n" +
               "4243   /opt/tools/claude   --resume " + sid + "  --verbose\n" +
               "1 claude --resume " + sid + "\n" + "x12 claude " + sid + "\n" +
               "31337 claude --resume " + sid + "\n" + "4244 claude-wrapper " + sid + "\n" +
               "4245 claude\n" + "13221 claude --resume " + sid + "\n";
  EXPECT_THAT(argvPids(sid, pc), ElementsAre(13221, 4243));
  EXPECT_THAT(pc.psCalls, ElementsAre(ElementsAre("-axo", "pid=,command=")));
  // What ps prints is the process's own to write: the kernel has the last word.
  pc.procs[4243].uid = pc.procs[4243].euid = 0;  // root's
  pc.procs[13221].argv0 = "sleep";               // renamed its command line afterwards
  pc.procs[13221].exe = "/usr/bin/sleep";
  EXPECT_THAT(argvPids(sid, pc), IsEmpty());
  EXPECT_THAT(argvPids("", pc), IsEmpty());
  pc.psFails = true;
  EXPECT_THAT(argvPids(sid, pc), IsEmpty());
}

TEST_F(RegistryTest, LocateListsEachPidOnceRegistryFirst) {
  const std::string sid = "7c560201-9e57-4e10-875f-8cc7afa3f63a";
  pc.procs[13221] = {.startedAtMs = 1797305888000};
  pc.procs[500] = {};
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
