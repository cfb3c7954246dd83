// Takeover against real processes: shells started under the names "claude",
// "node" and "worker" stand for Claude Code and for bystanders, with the
// session id in their argument vectors and records in a real registry folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "sessions/takeover.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

extern char** environ;

namespace vorby::sessions {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using transcript::claudeSnapshot;

constexpr const char* kLoop = "while :; do sleep 0.1; done";
constexpr const char* kStubbornLoop = "trap '' TERM; while :; do sleep 0.1; done";

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Child processes of one test: started by posix_spawn, each ended and reaped
// when the test ends.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }
  // How the child ended: the signal number, or -1 when it has not ended by a signal.
  int reap(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    std::erase(pids_, pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  std::vector<pid_t> pids_;
};

// True once the process ignores SIGTERM (its shell has run the trap).
bool ignoresTerm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SigIgn:")) continue;
    return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  }
  return false;
}

// The system's processes, each signal recorded at the time of the clock the
// waits run on. That clock counts the time slept (really slept, so that the
// processes have it to end in), so the record says where in the waits a
// signal came, however slowly the machine runs.
class RecordedSignals : public ProcessControl {
 public:
  struct Sent {
    int pid;
    int sig;
    int64_t atMs;
  };
  bool signal(int pid, int sig) override {
    sent.push_back({pid, sig, clock_.monotonicMillis()});
    return sys_.signal(pid, sig);
  }
  bool alive(int pid) override { return sys_.alive(pid); }
  Result<ProcessFacts> facts(int pid) override { return sys_.facts(pid); }
  uint32_t selfUid() override { return sys_.selfUid(); }
  Result<std::string> ps(const std::vector<std::string>& args) override { return sys_.ps(args); }
  sys::Clock& clock() override { return clock_; }
  int selfPid() override { return sys_.selfPid(); }

  std::vector<Sent> sent;

 private:
  class SleptClock : public sys::Clock {
   public:
    int64_t nowUnixNanos() override { return sys::systemClock().nowUnixNanos(); }
    int64_t monotonicMillis() override { return slept_; }
    bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
      slept_ += d.count();
      return sys::systemClock().sleepFor(stop, d);
    }

   private:
    int64_t slept_ = 0;
  };
  ProcessControl& sys_ = systemProcessControl();
  SleptClock clock_;
};

class TakeoverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = sb.root() + "/bin";
    registry = sb.root() + "/.claude/sessions";
    fs::create_directories(bin);
    fs::create_directories(registry);
    for (const char* name : {"claude", "node", "worker"})
      fs::create_symlink("/bin/sh", bin + "/" + name);
    // Unique per run, so that processes of tests running in parallel never match.
    sid = "5f0c1e2a-7b3d-4c8e-9a10-" + std::to_string(::getpid()) + "-" +
          std::to_string(wallMs() % 100000);
  }
  void record(const std::string& file, pid_t pid, int64_t startedAt) {
    tmux::testing::writeTestFile(registry + "/" + file,
                                 R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + sid +
                                     R"(","cwd":"/home/alice/proj","startedAt":)" +
                                     std::to_string(startedAt) + R"(,"kind":"interactive"})");
  }
  SessionSources sources(std::vector<tmux::tmuxPane> (*panes)() = nullptr) {
    claudeSnapshot s;
    s.SessionID = sid;
    s.Cwd = "/home/alice/proj";
    s.State = "idle";
    s.AgeSec = 30;
    return {.paths = claude::claudePathsFor(sys::readConfig()),
            .scan = [s] { return Result<std::vector<claudeSnapshot>>({s}); },
            .panes = [panes] { return panes ? panes() : std::vector<tmux::tmuxPane>{}; },
            .paneMap = [this] { return tmux::loadPaneMap(sb.paneMapPath()); }};
  }

  tmux::testing::Sandbox sb;
  Children kids;
  std::string bin, registry, sid;
};

TEST_F(TakeoverProcessTest, StopsClaudeProcessesAndNothingElse) {
  int64_t startedAt = wallMs();
  pid_t quiet = kids.spawn({bin + "/claude", "-c", kLoop});  // in the registry only
  pid_t polite = kids.spawn({bin + "/claude", "-c", kLoop, "claude", "--resume", sid});
  pid_t stubborn = kids.spawn({bin + "/claude", "-c", kStubbornLoop, "claude", "--resume", sid});
  pid_t bystander = kids.spawn({bin + "/node", "-c", kLoop, "node", "cli.js", "--resume", sid});
  pid_t worker = kids.spawn({bin + "/worker", "-c", kLoop});
  pid_t sleeper = kids.spawn({"/bin/sleep", "300"});
  ASSERT_GT(quiet, 0);
  ASSERT_GT(bystander, 0);
  ASSERT_GT(worker, 0);
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(tmux::testing::eventually([&] { return ignoresTerm(stubborn); }));
  record("a.json", quiet, startedAt);
  // The bystander's pid with a start time 30 s off: a reused pid, not the recorded process.
  record("b.json", bystander, startedAt - 30000);
  // Records of the right start time that name processes other than Claude Code.
  record("c.json", worker, startedAt);
  tmux::testing::writeTestFile(registry + "/d.json", R"({"pid":)" + std::to_string(sleeper) +
                                                         R"(,"sessionId":")" + sid + R"("})");

  RecordedSignals pc;
  const TakeoverWaits waits{.graceMs = 1000, .killWaitMs = 2000};
  TakeoverOutcome out = Takeover("cc-5f0c1e2a", sources(), pc, {}, waits);

  ASSERT_FALSE(out.err) << out.err->message;
  EXPECT_EQ(out.sid, sid);
  ASSERT_EQ(out.killed.size(), 3u);
  EXPECT_EQ(out.killed[0], quiet);  // the registry's finds come first
  EXPECT_THAT(out.killed, UnorderedElementsAre(quiet, polite, stubborn));
  EXPECT_EQ(kids.reap(quiet), SIGTERM);
  EXPECT_EQ(kids.reap(polite), SIGTERM);
  EXPECT_EQ(kids.reap(stubborn), SIGKILL);
  // SIGTERM to each at once; SIGKILL only to the one that stayed, once the grace period was over.
  std::vector<int> termed, killed;
  for (const auto& s : pc.sent) {
    if (s.sig == SIGTERM) {
      EXPECT_EQ(s.atMs, 0) << s.pid;
      termed.push_back(s.pid);
    } else if (s.sig == SIGKILL) {
      EXPECT_GE(s.atMs, waits.graceMs) << s.pid;
      EXPECT_LT(s.atMs, waits.graceMs + waits.killWaitMs) << s.pid;
      killed.push_back(s.pid);
    }
  }
  EXPECT_THAT(termed, UnorderedElementsAre(quiet, polite, stubborn));
  EXPECT_THAT(killed, ::testing::ElementsAre(stubborn));
  for (pid_t p : {bystander, worker, sleeper}) EXPECT_TRUE(systemProcessControl().alive(p)) << p;
}

// What the kernel says about a real process: its owner, names and start time.
TEST_F(TakeoverProcessTest, FactsOfARealProcess) {
  int64_t before = wallMs();
  pid_t p = kids.spawn({bin + "/claude", "-c", kLoop});
  ASSERT_GT(p, 0);
  auto f = systemProcessControl().facts(p);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->uid, ::getuid());
  EXPECT_EQ(f->euid, ::geteuid());
  EXPECT_EQ(f->argv0, bin + "/claude");
  EXPECT_EQ(f->exe, fs::canonical("/bin/sh").string());
  // Boot time and ticks are whole seconds and hundredths.
  EXPECT_GE(f->startedAtMs, before - 2000);
  EXPECT_LE(f->startedAtMs, wallMs() + 2000);
  EXPECT_TRUE(isOwnClaudeCode(*f, systemProcessControl().selfUid()));
  EXPECT_FALSE(systemProcessControl().facts(999999999));
}

TEST_F(TakeoverProcessTest, LiveTmuxSessionIsRefusedAndNothingSignalled) {
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-5f0c1e2a", "sleep 60"}), "");
  pid_t claude = kids.spawn({bin + "/claude", "-c", kLoop, "claude", "--resume", sid});
  TakeoverOutcome out =
      Takeover(sid, sources([] { return tmux::listTmuxPanes(sys::systemRunner()).value(); }),
               systemProcessControl());
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->kind, ErrorKind::conflict);
  EXPECT_EQ(out.err->message, "session already has a live tmux pane");
  EXPECT_THAT(out.killed, IsEmpty());
  EXPECT_TRUE(systemProcessControl().alive(claude));
}

}  // namespace
}  // namespace vorby::sessions
